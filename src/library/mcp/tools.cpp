// The five read-only tools of the agent server and the pieces they share.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>

#include "library/files.h"
#include "library/mcp/mcp.h"
#include "library/mcp/internal.h"
#include "library/unicode.h"
#include "util/encoding.h"
#include "util/text.h"

namespace library::mcp {

namespace {

// The member when it is non-empty text.
const std::string* filled(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return nullptr;
  // The pointer returned leads into the object, so it is good only while the object lives
  // unchanged.
  const auto& text = value->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

// A whole-number argument: any JSON number, truncated toward zero and saturated to 64 bits, then
// clamped; anything else (a numeric text too) gives the default.
std::int64_t number_arg(const Json& arguments, std::string_view key, std::int64_t fallback, std::int64_t least,
                        std::int64_t most) {
  const Json* value = member(arguments, key);
  if (!value || !value->is_number()) return fallback;
  std::int64_t n;
  // The parser stores non-negative integers as unsigned, so those go through the double below:
  // 18446744073709551615 saturates there instead of wrapping to -1. Digits lost beyond 2^53 do not
  // matter, as the callers' upper bounds are far smaller.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    n = value->get<std::int64_t>();
  } else {
    // 2.9 gives 2, and -0.5 gives 0, which the clamp then raises to the lower bound.
    double d = std::trunc(value->get<double>());
    if (std::isnan(d)) {
      // Casting NaN or an out-of-range double to an integer is undefined, hence the branches
      // before the cast. 2^63 itself is already too large, while -2^63 still fits.
      n = 0;
    } else if (d >= 9223372036854775808.0) {
      n = std::numeric_limits<std::int64_t>::max();
    } else if (d < -9223372036854775808.0) {
      n = std::numeric_limits<std::int64_t>::min();
    } else {
      n = static_cast<std::int64_t>(d);
    }
  }
  // std::clamp requires least <= most.
  return std::clamp(n, least, most);
}

// A JSON number that is whole and fits a signed 64-bit value.
std::optional<std::int64_t> whole(const Json& value) {
  // Asked first, because is_number_integer() is true for unsigned values as well; one above
  // 9223372036854775807 would turn negative in the cast.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // Floating-point numbers end here, even 12.0; unlike number_arg, nothing is rounded.
  return std::nullopt;
}

// A missing "refs", or one that is no array, gives an empty array, which search_refs then reports
// as no match.
Json briefs(const Json& answer) {
  Json out = Json::array();
  const Json* refs = member(answer, "refs");
  if (refs && refs->is_array()) {
    for (const auto& ref : *refs) out.push_back(brief(ref));
  }
  return out;
}

constexpr std::string_view ATTACHABLE[] = {"image/png", "image/gif", "image/jpeg", "image/webp"};

// The picture as an image item, when it has a file name, an attachable type, at most IMAGE_LIMIT
// bytes, and can be read whole.
std::optional<Json> picture(const Path& path) {
  std::string name = path.filename().string();
  if (name.empty()) return std::nullopt;
  // The type comes from the file name alone; the bytes are not examined.
  auto type = files::type_of(name);
  if (!type || std::find(std::begin(ATTACHABLE), std::end(ATTACHABLE), *type) == std::end(ATTACHABLE)) {
    return std::nullopt;
  }
  std::error_code code;
  // The error_code form makes a missing file mean "no picture" instead of an exception. The size
  // is tested before reading, so a larger file is never loaded; one of exactly IMAGE_LIMIT bytes
  // is still attached.
  std::uintmax_t size = std::filesystem::file_size(path, code);
  if (code || size > IMAGE_LIMIT) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  // Read one byte past the size: a file that grew since its size was read is not attached.
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Asking for one byte too many sets the end-of-file and fail bits in the normal case, so only
  // bad() is an error here. The count decides: a 100-byte file is asked for 101 bytes and must
  // give 100; more means it grew, fewer that it shrank.
  if (file.bad()) return std::nullopt;
  if (static_cast<std::uintmax_t>(file.gcount()) != size) return std::nullopt;
  // Encoded straight into the reply's string.
  Json data = std::string(util::base64_size(static_cast<std::size_t>(size)), '\0');
  // The encoder writes through a bare pointer, so the string must already have its full length.
  util::base64_encode_public(std::string_view(bytes.data(), static_cast<std::size_t>(size)),
                             data.get_ref<std::string&>().data());
  return Json{{"data", std::move(data)}, {"mimeType", *type}, {"type", "image"}};
}


// The query up to the end of its QUERY_WORDS-th word (words as the search splits them: runs of
// letters and digits); the rest is not searched for.
std::string first_words(std::string text) {
  std::size_t words = 0;
  bool in_word = false;
  // The index moves by the length of each decoded character, so a cut never falls inside one.
  for (std::size_t i = 0; i < text.size();) {
    auto d = unicode::decode(text, i);
    const bool letter = d.cp && unicode::is_alphanumeric(*d.cp);
    // Cuts at the first separator after the last allowed word, so that word stays whole. A text
    // that ends within its 32nd word comes back unchanged.
    if (in_word && !letter && words == QUERY_WORDS) {
      text.resize(i);
      break;
    }
    if (letter && !in_word) ++words;
    in_word = letter;
    // A decode of length 0 still moves one byte, or the loop would not end.
    i += d.length ? d.length : 1;
  }
  return text;
}

}  // namespace

// Invalid UTF-8 in a record is replaced, so one bad title or note does not make the whole call
// throw.
Json text(const Json& value) { return say(value.dump(2, ' ', false, Json::error_handler_t::replace)); }

// "id", "categories" and "media" are present even when the record lacks them, as null. Title and
// collection have a fallback text; author, source and notes are left out when empty.
Json brief(const Json& ref) {
  Json out{
      {"id", copied(ref, "id")},
      {"categories", copied(ref, "categories")},
      {"media", copied(ref, "mediaType")},
  };
  const std::string* title = filled(ref, "title");
  out["title"] = title ? *title : "(untitled)";
  const Json* collection = member(ref, "collectionName");
  out["collection"] = collection && collection->is_string() ? *collection : Json("Unsorted");
  // Kept in a named copy because filled() returns pointers into it. The handle wins over the name;
  // an author that is no object gives neither.
  Json author = copied(ref, "author");
  if (const std::string* handle = filled(author, "handle")) {
    out["author"] = *handle;
  } else if (const std::string* name = filled(author, "name")) {
    out["author"] = *name;
  }
  if (const std::string* source = filled(ref, "sourceUrl")) out["source"] = *source;
  if (const std::string* notes = filled(ref, "notes")) out["notes"] = *notes;
  return out;
}

store::Result<Found> find(store::Library& library, std::string_view wanted) {
  // Decided before the list is read, so this word wins over a collection of the same name. The id
  // "unsorted" goes on to list_refs as the collection to read.
  if (wanted.size() == 8 && util::text::equal_ignoring_case(wanted, "unsorted")) {
    return Found{"unsorted", Json{{"name", "Unsorted"}}};
  }
  auto listed = library.list_collections();
  if (!listed) return tl::unexpected(listed.error());
  std::string needle = unicode::to_lower(unicode::trim(wanted));
  const Json* collections = member(*listed, "collections");
  if (collections && collections->is_array()) {
    for (const auto& c : *collections) {
      const Json* id = member(c, "id");
      const Json* name = member(c, "name");
      // An id must match byte for byte, while names are compared in lower case: " motion " finds
      // "Motion". The first entry that matches either way wins, so of two collections with the
      // same name the earlier one is returned.
      bool by_id = id && id->is_string() && id->get_ref<const std::string&>() == wanted;
      bool by_name = name && name->is_string() && unicode::to_lower(name->get_ref<const std::string&>()) == needle;
      if (by_id || by_name) {
        return Found{id && id->is_string() ? id->get<std::string>() : std::string(), c};
      }
    }
  }
  return store::fail(404, "No collection named \"" + std::string(wanted) + "\" on this Mac.");
}

store::Result<Content> search_refs(store::Library& library, const Json& arguments) {
  store::ListRefs query;
  // A missing or empty collection sets no collection in the query. An unknown name ends the call
  // with find's 404 instead of silently searching without it.
  if (std::string wanted = text_member(arguments, "collection"); !wanted.empty()) {
    auto found = find(library, wanted);
    if (!found) return tl::unexpected(found.error());
    query.collection = found->id;
  }
  // A query of thousands of words would hold the server for seconds.
  query.q = first_words(text_member(arguments, "query"));
  query.category = text_member(arguments, "category");
  // 500 becomes 50, 0 becomes 1, and the text "20" gives the default 12.
  query.limit = number_arg(arguments, "limit", 12, 1, 50);
  query.offset = 0;
  auto listed = library.list_refs(query);
  if (!listed) return tl::unexpected(listed.error());
  Json results = briefs(*listed);
  // An empty result is told in words, with advice for the next try, in place of a JSON object with
  // an empty list.
  if (results.empty()) {
    return Content{say(store::here("No refs on this Mac match. Try a broader query or another category."))};
  }
  return Content{text(Json{{"results", std::move(results)}, {"total", copied(*listed, "total")}})};
}

store::Result<Content> get_ref(store::Library& library, const Json& arguments) {
  std::string id = text_member(arguments, "id");
  auto ref = library.get_ref(id);
  if (!ref) return store::fail(404, "No ref with id " + id + " on this Mac.");
  auto paths = library.files_of(id);
  if (!paths) return tl::unexpected(paths.error());

  Json summary = brief(*ref);
  // The path is given whether or not a picture is attached, since the notes further down refer to
  // "the file above".
  summary["file"] = paths->media.string();
  summary["tags"] = copied(*ref, "tags");
  summary["savedAt"] = copied(*ref, "createdAt");
  auto width = whole(copied(*ref, "width"));
  auto height = whole(copied(*ref, "height"));
  // Shown only when both sides are whole numbers: 1200 and 800 give "1200×800", the two bytes
  // being the UTF-8 multiplication sign.
  if (width && height) summary["size"] = std::to_string(*width) + "\xC3\x97" + std::to_string(*height);
  if (const std::string* description = filled(*ref, "description")) summary["description"] = *description;

  Content content{text(summary)};
  const Json* include = member(arguments, "include_media");
  // Only a literal false turns the media off; null or the text "false" still attaches it. This
  // return also leaves out the closing notes.
  if (include && include->is_boolean() && !include->get<bool>()) return content;

  const Json* media_type = member(*ref, "mediaType");
  bool video = media_type && media_type->is_string() && media_type->get_ref<const std::string&>() == "video";
  std::optional<Json> image;
  // A video's own file is never attached, only its poster if it has one. A record without a media
  // type is treated as a picture.
  if (!video) {
    image = picture(paths->media);
  } else if (paths->poster) {
    image = picture(*paths->poster);
  }
  if (image) content.push_back(std::move(*image));
  // Comes after the image item because its text speaks of that image. An attached picture that is
  // no video needs no note.
  if (video) {
    content.push_back(say(std::string("This ref is a video (motion reference).") +
                          (image ? " The image is one of its frames." : "") +
                          " The file above is the video itself."));
  } else if (!image) {
    content.push_back(
        say("This image is too large or of a type that cannot be attached. Open the file above to see it."));
  }
  return content;
}

store::Result<Content> list_collections(store::Library& library, const Json&) {
  auto listed = library.list_collections();
  if (!listed) return tl::unexpected(listed.error());
  Json entries = Json::array();
  // Stands first, and is listed even when there are no collections; find() accepts its id like any
  // other.
  entries.push_back(Json{{"count", copied(*listed, "unsortedCount")}, {"id", "unsorted"}, {"name", "Unsorted"}});
  const Json* collections = member(*listed, "collections");
  if (collections && collections->is_array()) {
    for (const auto& c : *collections) {
      Json entry{{"count", copied(c, "count")}, {"id", copied(c, "id")}, {"name", copied(c, "name")}};
      Json description = copied(c, "description");
      // Only an empty text is left out; a missing description is written as null.
      if (!(description.is_string() && description.get_ref<const std::string&>().empty())) {
        entry["description"] = std::move(description);
      }
      entries.push_back(std::move(entry));
    }
  }
  return Content{text(Json{{"collections", std::move(entries)}})};
}

store::Result<Content> get_collection(store::Library& library, const Json& arguments) {
  auto found = find(library, text_member(arguments, "collection"));
  if (!found) return tl::unexpected(found.error());
  std::int64_t page_size = number_arg(arguments, "page_size", 20, 1, 50);
  // The upper bound keeps the offset below within 64 bits: at most 2147483646 * 50 = 107374182300.
  std::int64_t page = number_arg(arguments, "page", 1, 1, 2147483647);

  store::ListRefs query;
  query.collection = found->id;
  query.limit = page_size;
  // Pages count from 1: page 3 of 20 skips 40 refs.
  query.offset = (page - 1) * page_size;
  auto listed = library.list_refs(query);
  if (!listed) return tl::unexpected(listed.error());

  // A missing total counts as 0. The pages are then rounded up: 41 refs at 20 per page give (20 +
  // 41 - 1) / 20 = 3.
  std::int64_t total = whole(copied(*listed, "total")).value_or(0);
  // (page_size + total - 1) / page_size, without overflow for a total near the 64-bit limit.
  std::int64_t pages = total > std::numeric_limits<std::int64_t>::max() - page_size
                           ? total / page_size + (total % page_size != 0)
                           : (page_size + total - 1) / page_size;
  // An empty collection still reports one page. A page past the last is not refused; the reply
  // carries "page" and "pages", so the agent can tell.
  Json out{
      {"collection", copied(found->record, "name")},
      {"total", total},
      {"page", page},
      {"pages", std::max<std::int64_t>(1, pages)},
      {"refs", briefs(*listed)},
  };
  // The record find() makes for "unsorted" holds only a name, so no description appears there.
  if (const std::string* description = filled(found->record, "description")) out["description"] = *description;
  return Content{text(out)};
}

store::Result<Content> list_categories(store::Library& library, const Json&) {
  auto counts = library.categories();
  if (!counts) return tl::unexpected(counts.error());
  // The library's answer goes out as it stands, without the reshaping that the other tools do.
  return Content{text(*counts)};
}

}  // namespace library::mcp
