// The store's write operations on existing references and on collections.
#include "library/categories.h"
#include "library/internal.h"
#include "library/sqlite.h"
#include "library/store.h"
#include "library/unicode.h"

namespace library::store {

namespace fs = std::filesystem;
using util::Json;

namespace {


// Null means the key is absent or the body is not an object. A key holding JSON null still gives a
// pointer, which lets update_ref treat "not sent" and "sent as null" differently. The pointer
// refers into body and lives no longer than it.
const Json* member(const Json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// Indent -1 keeps the JSON on one line. The replace handler writes U+FFFD for invalid UTF-8, where
// the default handler would throw.
std::string compact(const Json& array) { return array.dump(-1, ' ', false, Json::error_handler_t::replace); }

Result<void> run(sqlite3* c, std::string_view q, const std::vector<sql::Value>& params) {
  if (auto r = sql::run(c, q, params); !r) return db_fail(r.error());
  return {};
}

// The rowid of the reference with the id, if there is one.
Result<std::optional<std::int64_t>> rowid_of(sqlite3* c, std::string_view id) {
  auto rowid = sql::integer(c, "SELECT rowid FROM refs WHERE id = ?", {std::string(id)});
  if (!rowid) return db_fail(rowid.error());
  return *rowid;
}

}  // namespace

// Has three outcomes: a 400 error for a wrong type or an overlong string, an empty optional for an
// absent or null key, and otherwise the string. An empty string counts as given. The limit is
// inclusive and measured by unicode::length, not in bytes, so a title of length 500 passes and 501
// fails.
Result<std::optional<std::string>> text(const Json& body, std::string_view key, std::size_t limit) {
  const auto* v = member(body, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (unicode::length(s) <= limit) return std::optional<std::string>(s);
  }
  return fail(400, std::string(key) + ": not valid");
}

// Checks the whole patch and collects the changes before the transaction begins, so a refused
// field leaves the row untouched.
Result<Json> Library::update_ref(std::string_view id, const Json& patch) {
  if (auto r = get_ref(id); !r) return tl::unexpected(r.error());

  // Column names come from this fixed list only.
  std::vector<std::pair<const char*, sql::Value>> changes;
  // An absent or null field leaves its column alone, while an empty string overwrites it.
  for (auto [key, limit] : {std::pair{"title", 500}, std::pair{"description", 5000}, std::pair{"notes", 5000}}) {
    auto t = text(patch, key, static_cast<std::size_t>(limit));
    if (!t) return tl::unexpected(t.error());
    if (*t) changes.emplace_back(key, std::move(**t));
  }
  // A value that is not an array is ignored, and so are elements that are not strings. An empty
  // array is a change and empties the list.
  if (const auto* v = member(patch, "categories"); v && v->is_array()) {
    std::vector<std::string> given;
    for (const auto& e : *v) {
      if (e.is_string()) given.push_back(e.get<std::string>());
    }
    changes.emplace_back("categories", compact(Json(library::categories::normalize(given))));
  }
  // Unlike categories, tags are not normalized: order, spelling and duplicates stay as sent.
  if (const auto* v = member(patch, "tags"); v && v->is_array()) {
    Json tags = Json::array();
    for (const auto& e : *v) {
      if (e.is_string()) tags.push_back(e);
    }
    changes.emplace_back("tags", compact(tags));
  }
  // Null stores an empty string, not SQL NULL. Any other value that is not id-shaped is ignored
  // without an error.
  if (const auto* v = member(patch, "cloudId")) {
    if (v->is_null()) {
      changes.emplace_back("cloud_id", std::string());
    } else if (v->is_string() && is_id(v->get_ref<const std::string&>())) {
      changes.emplace_back("cloud_id", v->get<std::string>());
    }
  }
  // Only a missing key leaves the collection alone. An empty string, null or any other type sets
  // the column to SQL NULL, and a named collection must exist or its error is returned.
  if (const auto* v = member(patch, "collectionId")) {
    if (v->is_string() && !v->get_ref<const std::string&>().empty()) {
      if (auto c = collection(v->get_ref<const std::string&>()); !c) return tl::unexpected(c.error());
      changes.emplace_back("collection_id", v->get<std::string>());
    } else {
      changes.emplace_back("collection_id", nullptr);
    }
  }

  // Taken before the first write, because reindex and kept_aligned both need the state from before
  // the change.
  auto before = alignment();
  if (!before) return tl::unexpected(before.error());
  auto tx = sql::Transaction::begin(m_db);
  if (!tx) return db_fail(tx.error());
  // SQL cannot bind a column name as a parameter, so it is spliced in, while value and id are
  // bound. With no changes the loop does nothing, yet the reindex and commit still run.
  for (auto& [column, value] : changes) {
    std::string q = "UPDATE refs SET ";
    q.append(column).append(" = ? WHERE id = ?");
    if (auto r = run(m_db, q, {std::move(value), std::string(id)}); !r) return tl::unexpected(r.error());
  }
  // Runs inside the transaction, so the column changes and the reindex are committed together.
  auto by_rowid = reindex(id, std::nullopt, *before);
  if (!by_rowid) return tl::unexpected(by_rowid.error());
  if (auto r = tx->commit(); !r) return db_fail(r.error());
  // Reached only after a successful commit; a failed one returns above.
  kept_aligned(*before, *by_rowid);
  return get_ref(id);
}

Result<Json> Library::delete_ref(std::string_view id) {
  if (auto r = get_ref(id); !r) return tl::unexpected(r.error());
  {
    auto before = alignment();
    if (!before) return tl::unexpected(before.error());
    auto tx = sql::Transaction::begin(m_db);
    if (!tx) return db_fail(tx.error());
    // Must be read before the DELETE, since afterwards the id no longer leads to a rowid.
    auto rowid = rowid_of(m_db, id);
    if (!rowid) return tl::unexpected(rowid.error());
    if (auto r = run(m_db, "DELETE FROM refs WHERE id = ?", {std::string(id)}); !r) return tl::unexpected(r.error());
    // -1 is passed when the row was already gone at the rowid lookup, although get_ref had still
    // found it.
    auto by_rowid = reindex(id, rowid->value_or(-1), *before);
    if (!by_rowid) return tl::unexpected(by_rowid.error());
    if (auto r = tx->commit(); !r) return db_fail(r.error());
    kept_aligned(*before, *by_rowid);
  }
  // After the commit: a failed removal leaves an orphaned folder, never a reference without media.
  // Only an id-shaped id may name a folder.
  if (is_id(id)) {
    // The error_code overload reports failure without throwing, and the reply stays "ok" because
    // the row is already deleted.
    std::error_code ec;
    fs::remove_all(m_root / "media" / std::string(id), ec);
  }
  return Json{{"ok", true}};
}

Result<Json> Library::create_collection(const Json& body) {
  auto id = new_id();
  // The limit applies before trimming, so surrounding blanks count towards the 80.
  auto name = text(body, "name", 80);
  if (!name) return tl::unexpected(name.error());
  if (!*name) return fail(400, "Name is required");
  auto trimmed = std::string(unicode::trim(**name));
  if (trimmed.empty()) return fail(400, "Name is required");
  auto description = text(body, "description", 1000);
  if (!description) return tl::unexpected(description.error());

  // The new collection goes last: positions 1, 2 and 5 give 6, and an empty table gives
  // coalesce(NULL, 0) + 1 = 1. The subquery is part of the INSERT, so no other write can come
  // between reading the maximum and using it.
  static const std::string INSERT = std::string(
                                        "INSERT INTO collections (id, name, description, position, created_at)\n"
                                        "                VALUES (?, ?, ?, (SELECT coalesce(max(position), 0) + 1 FROM "
                                        "collections), ") +
                                    std::string(NOW_SQL) + ")";
  auto before = alignment();
  if (!before) return tl::unexpected(before.error());
  if (auto r = run(m_db, INSERT, {id, std::move(trimmed), description->value_or("")}); !r) {
    return tl::unexpected(r.error());
  }
  kept_unless_others_wrote(*before);
  return collection(id);
}

Result<Json> Library::update_collection(std::string_view id, const Json& body) {
  if (auto c = collection(id); !c) return tl::unexpected(c.error());
  auto name = text(body, "name", 80);
  if (!name) return tl::unexpected(name.error());
  // An absent name is kept as it is, but one that is blank after trimming is refused.
  if (*name) {
    **name = std::string(unicode::trim(**name));
    if ((*name)->empty()) return fail(400, "Name is required");
  }
  auto description = text(body, "description", 1000);
  if (!description) return tl::unexpected(description.error());
  auto before = alignment();
  if (!before) return tl::unexpected(before.error());
  // A field that was not sent is bound as NULL, and COALESCE then keeps the stored value. An empty
  // description is not NULL, so it clears the old one.
  if (auto r = run(m_db,
                   "UPDATE collections SET name = COALESCE(?, name), description = COALESCE(?, description) WHERE id = ?",
                   {sql::text_or_null(*name), sql::text_or_null(*description), std::string(id)});
      !r) {
    return tl::unexpected(r.error());
  }
  kept_unless_others_wrote(*before);
  return collection(id);
}

Result<Json> Library::delete_collection(std::string_view id) {
  // A DELETE that matches no row succeeds in SQLite, so this lookup is what reports an unknown id.
  if (auto c = collection(id); !c) return tl::unexpected(c.error());
  auto before = alignment();
  if (!before) return tl::unexpected(before.error());
  if (auto r = run(m_db, "DELETE FROM collections WHERE id = ?", {std::string(id)}); !r) {
    return tl::unexpected(r.error());
  }
  kept_unless_others_wrote(*before);
  return Json{{"ok", true}};
}

}  // namespace library::store
