// Edits of references and collections on a real library folder.
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace {

using namespace store_test;

class StoreEdit : public LibraryTest {
 protected:
  // Each call stores a new image and gives back its id, so cases do not share a record.
  std::string ref(const std::string& title = "Original words") { return image(title)["id"]; }
  // Gives the matching ids in the order in which list_refs returns them.
  std::vector<std::string> found(const std::string& q) {
    std::vector<std::string> out;
    auto listed = lib->list_refs({.q = q});
    for (const auto& r : (*listed)["refs"]) out.push_back(r["id"]);
    return out;
  }
};

TEST_F(StoreEdit, PatchRules) {
  // Written by SQL to get the fixed id "col", which the patches below can name.
  exec(db(), "INSERT INTO collections (id, name, created_at) VALUES ('col', 'C', 'now')");
  // For a title, null or a missing key keeps the old text, while an empty string clears it.
  // Categories are matched without regard to case and stored in their known spelling, with repeats
  // and unknown entries dropped: hover, HOVER, Sliders, 3, drag gives Hover, Drag. Tags lose only
  // what is not a string, so "a" may appear twice. A list field that is not an array becomes
  // empty, and a patch that is not an object changes nothing.
  struct Case {
    const char* what;
    Json patch;
    const char* key;  // the record key to look at
    Json want;
  } cases[] = {
      {"title set", {{"title", "New"}}, "title", "New"},
      {"title null keeps", {{"title", nullptr}}, "title", "Original words"},
      {"title absent keeps", {{"notes", "n"}}, "title", "Original words"},
      {"title empty clears", {{"title", ""}}, "title", ""},
      {"title untrimmed", {{"title", "  x  "}}, "title", "  x  "},
      {"title of 500 characters", {{"title", std::string(500, 'y')}}, "title", std::string(500, 'y')},
      {"description of 5000 characters", {{"description", std::string(5000, 'd')}}, "description", std::string(5000, 'd')},
      {"notes of 5000 characters", {{"notes", std::string(5000, 'n')}}, "notes", std::string(5000, 'n')},
      {"categories normalised", {{"categories", {"hover", "HOVER", "Sliders", 3, "drag"}}}, "categories", {"Hover", "Drag"}},
      {"categories emptied", {{"categories", Json::array()}}, "categories", Json::array()},
      {"categories not an array", {{"categories", "Hover"}}, "categories", Json::array()},
      {"tags", {{"tags", {"a", 3, "a", nullptr}}}, "tags", {"a", "a"}},
      {"tags not an array", {{"tags", {{"a", 1}}}}, "tags", Json::array()},
      {"cloudId set", {{"cloudId", "abc_123"}}, "cloudId", "abc_123"},
      {"collectionId set", {{"collectionId", "col"}}, "collectionId", "col"},
      {"not an object", Json::array({1, 2}), "title", "Original words"},
  };
  for (const auto& c : cases) {
    auto id = ref();
    auto r = lib->update_ref(id, c.patch);
    ASSERT_TRUE(r) << c.what << ": " << r.error().error;
    EXPECT_EQ((*r)[c.key], c.want) << c.what;
  }
  // Stored compactly.
  auto id = ref();
  ASSERT_TRUE(lib->update_ref(id, {{"categories", {"scroll", "hover"}}, {"tags", {"x y", "z"}}}));
  // Joins both columns to compare the exact stored text: no blanks between the elements, while the
  // one inside "x y" stays.
  EXPECT_EQ(text_of(db(), "SELECT categories || tags FROM refs WHERE id = '" + id + "'"), R"(["Scroll","Hover"]["x y","z"])");
}

TEST_F(StoreEdit, CloudIdAndCollectionIdRules) {
  exec(db(), "INSERT INTO collections (id, name, created_at) VALUES ('col', 'C', 'now')");
  auto id = ref();
  ASSERT_TRUE(lib->update_ref(id, {{"cloudId", "keep-me"}, {"collectionId", "col"}}));
  // A cloudId that breaks the id rules, the empty string included, is passed over without an error
  // and the old value stays. Only null clears it, as the next step shows.
  for (const auto& bad : {Json("a.b"), Json(std::string(65, 'a')), Json(5), Json(""), Json("a/b")}) {
    auto r = lib->update_ref(id, {{"cloudId", bad}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["cloudId"], "keep-me") << bad;
  }
  EXPECT_EQ((*lib->update_ref(id, {{"cloudId", nullptr}}))["cloudId"], nullptr);
  EXPECT_EQ(text_of(db(), "SELECT cloud_id FROM refs WHERE id = '" + id + "'"), "");

  for (const auto& unsorted : {Json(""), Json(nullptr), Json(7)}) {
    // Sorted into "col" again each time, so that every value has something to undo.
    ASSERT_TRUE(lib->update_ref(id, {{"collectionId", "col"}}));
    auto r = lib->update_ref(id, {{"collectionId", unsorted}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["collectionId"], nullptr) << unsorted;
  }
  ASSERT_TRUE(lib->update_ref(id, {{"collectionId", "col"}}));
  // An unknown collection rejects the patch as a whole. The title sent along is valid and still
  // must not be written.
  auto missing = lib->update_ref(id, {{"collectionId", "nope"}, {"title", "changed"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (Error{404, "Not found"}));
  auto now = *lib->get_ref(id);
  EXPECT_EQ(now["collectionId"], "col");
  EXPECT_EQ(now["title"], "Original words");
}

// All fields are checked before anything is written, so one bad field also holds back the valid
// ones in the same patch.
TEST_F(StoreEdit, InvalidFieldChangesNothing) {
  auto id = ref();
  // The limits are 500 characters for a title and 5000 for a description or notes, so 501 and 5001
  // are the first lengths refused. Where two fields are wrong, only one is reported.
  struct Case {
    Json patch;
    std::string error;
  } cases[] = {
      {{{"title", std::string(501, 'x')}, {"notes", "valid"}}, "title: not valid"},
      {{{"title", 5}}, "title: not valid"},
      {{{"description", std::string(5001, 'x')}}, "description: not valid"},
      {{{"notes", Json::array()}}, "notes: not valid"},
      {{{"notes", std::string(5001, 'x')}, {"title", 3}}, "title: not valid"},  // first in table order
  };
  // The same reference serves all cases: each patch is refused, so it must still have its first
  // values every time.
  for (const auto& c : cases) {
    auto r = lib->update_ref(id, c.patch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Error{400, c.error}));
    auto now = *lib->get_ref(id);
    EXPECT_EQ(now["notes"], "");
    EXPECT_EQ(now["title"], "Original words");
  }
  EXPECT_EQ(lib->update_ref("missing", {{"title", "x"}}).error(), (Error{404, "Not found"}));
  // Characters, not bytes: 500 two-byte characters fit.
  std::string wide;
  for (int i = 0; i < 500; ++i) wide += "é";
  EXPECT_TRUE(lib->update_ref(id, {{"title", wide}}));
}

TEST_F(StoreEdit, SearchFollowsTheTitle) {
  auto id = ref("Original words");
  EXPECT_EQ(found("original"), std::vector<std::string>{id});
  ASSERT_TRUE(lib->update_ref(id, {{"title", "Replacement"}, {"tags", {"glossy"}}}));
  // The beginning of a word is enough to find it: "replace" matches "Replacement".
  EXPECT_EQ(found("replace"), std::vector<std::string>{id});
  EXPECT_EQ(found("glossy"), std::vector<std::string>{id});
  EXPECT_TRUE(found("original").empty());
  // An edit replaces the search row. If it added one, the old title would still be found and the
  // count would be 2.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM refs_fts"), 1);
  // An empty patch still rewrites the search row and answers the record.
  auto same = lib->update_ref(id, Json::object());
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["title"], "Replacement");
}

// Deleting removes the record, its search row and its media folder, so a second delete finds
// nothing and answers 404.
TEST_F(StoreEdit, DeleteRef) {
  auto id = ref();
  ASSERT_TRUE(fs::exists(root() / "media" / id));
  auto r = lib->delete_ref(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"ok", true}}));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM refs"), 0);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM refs_fts"), 0);
  EXPECT_FALSE(fs::exists(root() / "media" / id));
  EXPECT_EQ(lib->delete_ref(id).error(), (Error{404, "Not found"}));
}

TEST_F(StoreEdit, CollectionLifecycle) {
  std::vector<std::string> made;
  for (auto name : {"One", "Two", "Three"}) {
    auto c = lib->create_collection({{"name", name}});
    ASSERT_TRUE(c) << c.error().error;
    EXPECT_EQ((*c)["name"], name);
    EXPECT_EQ((*c)["description"], "");
    EXPECT_EQ((*c)["workspaceId"], "local");
    EXPECT_TRUE(is_id((*c)["id"].get<std::string>()));
    made.push_back((*c)["id"]);
  }
  // Read from the table, because the position is what the checks below are about.
  auto position = [&](const std::string& id) {
    return scalar(db(), "SELECT position FROM collections WHERE id = '" + id + "'");
  };
  EXPECT_EQ(position(made[0]), 1);
  EXPECT_EQ(position(made[1]), 2);
  EXPECT_EQ(position(made[2]), 3);
  auto in_two = image("In two", made[1]);
  EXPECT_EQ(*lib->delete_collection(made[1]), (Json{{"ok", true}}));
  auto four = lib->create_collection({{"name", "Four"}, {"description", "desc"}});
  // One and Three remain with positions 1 and 3. The new collection goes behind the highest one,
  // at 4; counting the rows would give 3, which is already taken.
  EXPECT_EQ(position((*four)["id"]), 4);
  // The reference stays, unsorted, with its media.
  auto kept = lib->get_ref(in_two["id"].get<std::string>());
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["collectionId"], nullptr);
  EXPECT_TRUE(fs::exists(root() / "media" / in_two["id"].get<std::string>()));
  EXPECT_EQ(lib->delete_collection(made[1]).error(), (Error{404, "Not found"}));

  // Created at time: ISO-8601 with milliseconds and Z.
  const std::string at = (*four)["createdAt"];
  // Ten characters of date, the T, eight of time, the dot, three digits and the Z make 24.
  // Stopping here on failure protects the positions read below.
  ASSERT_EQ(at.size(), 24u) << at;
  EXPECT_EQ(at[10], 'T');
  EXPECT_EQ(at[19], '.');
  EXPECT_EQ(at.back(), 'Z');
}

TEST_F(StoreEdit, CollectionBodyRules) {
  // With one blank on each side this makes exactly 80 characters, the most a name may have.
  const std::string name78(78, 'n');
  // The length is checked before trimming: 80 letters and a blank are 81 characters and refused,
  // though 80 would remain. Whether a name is present is decided after trimming, so blanks alone
  // count as no name. A body that is not an object has no keys and gets the same answer, whereas a
  // number is reported as not valid. Trimming also removes the ideographic and the no-break space.
  struct Case {
    const char* what;
    Json body;
    std::optional<Error> error;
    std::string name;
  } cases[] = {
      {"blanks only", {{"name", "   "}}, Error{400, "Name is required"}, ""},
      {"absent", Json::object(), Error{400, "Name is required"}, ""},
      {"null", {{"name", nullptr}}, Error{400, "Name is required"}, ""},
      {"not an object", Json("x"), Error{400, "Name is required"}, ""},
      {"framed 78", {{"name", " " + name78 + " "}}, std::nullopt, name78},
      {"80 plus a blank", {{"name", std::string(80, 'n') + " "}}, Error{400, "name: not valid"}, ""},
      {"exactly 80", {{"name", std::string(80, 'n')}}, std::nullopt, std::string(80, 'n')},
      {"description of 1000", {{"name", "x"}, {"description", std::string(1000, 'd')}}, std::nullopt, "x"},
      {"number", {{"name", 5}}, Error{400, "name: not valid"}, ""},
      {"unicode blanks trimmed", {{"name", "\xE3\x80\x80Kana\xC2\xA0"}}, std::nullopt, "Kana"},
      {"long description", {{"name", "x"}, {"description", std::string(1001, 'd')}}, Error{400, "description: not valid"}, ""},
  };
  for (const auto& c : cases) {
    auto r = lib->create_collection(c.body);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().error;
      EXPECT_EQ((*r)["name"], c.name) << c.what;
    }
  }

  // Only the name is trimmed; the description keeps its blanks.
  auto c = *lib->create_collection({{"name", "Name"}, {"description", " Desc "}});
  const std::string id = c["id"];
  EXPECT_EQ(c["description"], " Desc ");
  // An empty patch answers the record unchanged, down to its creation time.
  EXPECT_EQ(*lib->update_collection(id, Json::object()), c);
  auto renamed = lib->update_collection(id, {{"name", "  Renamed "}});
  ASSERT_TRUE(renamed);
  EXPECT_EQ((*renamed)["name"], "Renamed");
  EXPECT_EQ((*renamed)["description"], " Desc ");
  // In an update null keeps the name, while an empty description is a value and clears the old
  // one.
  auto described = lib->update_collection(id, {{"description", ""}, {"name", nullptr}});
  EXPECT_EQ((*described)["description"], "");
  EXPECT_EQ((*described)["name"], "Renamed");
  // Blanks are not the same as null: a name that is given must still have something left after
  // trimming.
  EXPECT_EQ(lib->update_collection(id, {{"name", " "}}).error(), (Error{400, "Name is required"}));
  EXPECT_EQ(lib->update_collection(id, {{"description", 1}}).error(), (Error{400, "description: not valid"}));
  EXPECT_EQ(lib->update_collection("nope", {{"name", "x"}}).error(), (Error{404, "Not found"}));
  // The refused updates above have left the last good name in place.
  EXPECT_EQ((*lib->collection(id))["name"], "Renamed");
}

}  // namespace
