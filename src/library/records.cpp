// Rows to the JSON records that the page and the agents read.
#include "library/internal.h"

#include <cstring>

#include "library/sqlite.h"
#include "library/store.h"

namespace library::store {

using util::Json;

namespace row {

namespace {

// The default covers SQLITE_NULL, the one storage class not named above it.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Builds texts such as: Invalid column type Null at index: 2, name: notes. It describes the value
// in the current row, so call it before the statement is stepped again.
std::string bad_type(sqlite3_stmt* s, int i, std::string_view name) {
  return "Invalid column type " + std::string(type_name(sqlite3_column_type(s, i))) + " at index: " +
         std::to_string(i) + ", name: " + std::string(name);
}

}  // namespace

// Compares names exactly, case included, and takes the first match. In a join with two columns of
// one name the later one cannot be reached, so give it an alias. SQLite may return a null name
// when memory runs out, hence the test of c.
sql::Result<int> column(sqlite3_stmt* s, std::string_view name) {
  const int n = sqlite3_column_count(s);
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(s, i);
    if (c && name == c) return i;
  }
  return util::fail("Invalid column name: " + std::string(name));
}

// Keeps three outcomes apart: an error for a missing column or another type, an empty optional for
// NULL, and the text. Numbers are refused, not converted to text.
sql::Result<std::optional<std::string>> text_or_null(sqlite3_stmt* s, std::string_view name) {
  auto i = column(s, name);
  if (!i) return util::fail(i.error());
  const int type = sqlite3_column_type(s, *i);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return util::fail(bad_type(s, *i, name));
  // The length comes from SQLite and not from a terminator, so a NUL byte inside the text is kept,
  // and parsed() can notice it. The text is fetched before its size, the order in which SQLite
  // gives the size of the UTF-8 form.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, *i));
  return std::optional<std::string>(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, *i))));
}

// Here NULL is an error too. The column index can be taken without a test in that case, since
// text_or_null has just found the same name.
sql::Result<std::string> text(sqlite3_stmt* s, std::string_view name) {
  auto v = text_or_null(s, name);
  if (!v) return util::fail(v.error());
  if (!*v) return util::fail(bad_type(s, *column(s, name), name));
  return std::move(**v);
}

// Text that looks like a number is refused. A stored 640.7 is read as 640.
sql::Result<std::optional<std::int64_t>> integer_or_null(sqlite3_stmt* s, std::string_view name) {
  auto i = column(s, name);
  if (!i) return util::fail(i.error());
  const int type = sqlite3_column_type(s, *i);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  // Another program may have written a fraction: SQLite reads it as its integer part (toward zero,
  // clamped to the 64-bit range).
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return util::fail(bad_type(s, *i, name));
  return std::optional<std::int64_t>(sqlite3_column_int64(s, *i));
}

// As with text(), NULL is an error here, and by then the column is known to exist.
sql::Result<std::int64_t> integer(sqlite3_stmt* s, std::string_view name) {
  auto v = integer_or_null(s, name);
  if (!v) return util::fail(v.error());
  if (!*v) return util::fail(bad_type(s, *column(s, name), name));
  return **v;
}

}  // namespace row

namespace {

// A JSON text column: whatever valid JSON it holds, else an empty array.
Json parsed(const std::string& text) {
  // The parser stops at a NUL byte and skips a leading byte order mark; neither belongs to JSON text,
  // so either would let a damaged column pass as a whole value.
  if (text.find('\0') != std::string::npos || text.starts_with("\xEF\xBB\xBF")) return Json::array();
  // With exceptions off, broken text comes back as a discarded value instead of a throw. An empty
  // column ends up here too and gives an empty array.
  auto j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return Json::array();
  return j;
}

// Tells a missing value, null, from an empty string, which stays a string.
Json text_or_json_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

// Evaluates expr once, then either returns its error from the enclosing function or declares var
// with the value. It expands to several statements and also declares a second name ending in _r,
// so it needs a block of its own scope, not an if without braces, and a name can be used once in a
// scope.
#define SORVI_TRY(var, expr)                              \
  auto var##_r = (expr);                                  \
  if (!var##_r) return util::fail(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

// An empty path stays empty instead of becoming the bare base with a slash, so a reference without
// a poster gets an empty posterUrl.
std::string media_url(std::string_view media_base, std::string_view path) {
  if (path.empty()) return {};
  std::string out(media_base);
  out.push_back('/');
  out.append(path);
  return out;
}

// The statement must stand on a row and supply each column named here, collection_name included.
// All columns are read before the record is built, so a missing column or a wrong type fails the
// whole record and names that column. A new field needs its column in the SELECT as well.
util::Result<Json, std::string> to_ref(sqlite3_stmt* s, std::string_view media_base) {
  SORVI_TRY(id, row::text(s, "id"));
  SORVI_TRY(title, row::text(s, "title"));
  SORVI_TRY(description, row::text(s, "description"));
  SORVI_TRY(notes, row::text(s, "notes"));
  SORVI_TRY(source_url, row::text(s, "source_url"));
  SORVI_TRY(source_site, row::text(s, "source_site"));
  SORVI_TRY(author_name, row::text(s, "author_name"));
  SORVI_TRY(author_handle, row::text(s, "author_handle"));
  SORVI_TRY(author_url, row::text(s, "author_url"));
  SORVI_TRY(author_avatar, row::text(s, "author_avatar"));
  SORVI_TRY(media_type, row::text(s, "media_type"));
  SORVI_TRY(media_path, row::text(s, "media_path"));
  SORVI_TRY(poster_path, row::text(s, "poster_path"));
  // The size may be unknown: NULL is allowed here and becomes null in the record, where text()
  // would fail.
  SORVI_TRY(width, row::integer_or_null(s, "width"));
  SORVI_TRY(height, row::integer_or_null(s, "height"));
  SORVI_TRY(categories, row::text(s, "categories"));
  SORVI_TRY(tags, row::text(s, "tags"));
  SORVI_TRY(collection_id, row::text_or_null(s, "collection_id"));
  SORVI_TRY(collection_name, row::text_or_null(s, "collection_name"));
  SORVI_TRY(cloud_id, row::text(s, "cloud_id"));
  SORVI_TRY(created_at, row::text(s, "created_at"));

  Json j = Json::object();
  j["id"] = std::move(id);
  j["title"] = std::move(title);
  j["description"] = std::move(description);
  j["notes"] = std::move(notes);
  j["sourceUrl"] = std::move(source_url);
  j["sourceSite"] = std::move(source_site);
  j["author"] = Json{{"name", std::move(author_name)},
                     {"handle", std::move(author_handle)},
                     {"url", std::move(author_url)},
                     {"avatar", std::move(author_avatar)}};
  j["mediaType"] = std::move(media_type);
  j["mediaUrl"] = media_url(media_base, media_path);
  j["posterUrl"] = media_url(media_base, poster_path);
  j["width"] = width ? Json(*width) : Json(nullptr);
  j["height"] = height ? Json(*height) : Json(nullptr);
  // Damaged JSON in these two columns costs only their content: the field becomes an empty array
  // and the rest of the record is still delivered.
  j["categories"] = parsed(categories);
  j["tags"] = parsed(tags);
  j["collectionId"] = text_or_json_null(collection_id);
  j["collectionName"] = text_or_json_null(collection_name);
  // The values from here to shareCode are the same for every record and come from no column.
  j["isPublic"] = false;
  j["workspaceId"] = "local";
  j["createdBy"] = nullptr;
  j["curator"] = nullptr;
  j["publishedAt"] = nullptr;
  j["shareCode"] = nullptr;
  // An empty cloud_id becomes null, whereas the other text fields keep an empty string as it is.
  j["cloudId"] = cloud_id.empty() ? Json(nullptr) : Json(std::move(cloud_id));
  j["createdAt"] = std::move(created_at);
  return j;
}

// Holds only what the row itself says; list_collections adds count and covers afterwards.
util::Result<Json, std::string> to_collection(sqlite3_stmt* s) {
  SORVI_TRY(id, row::text(s, "id"));
  SORVI_TRY(name, row::text(s, "name"));
  SORVI_TRY(description, row::text(s, "description"));
  SORVI_TRY(created_at, row::text(s, "created_at"));
  return Json{{"id", std::move(id)},
              {"name", std::move(name)},
              {"description", std::move(description)},
              {"createdAt", std::move(created_at)},
              {"workspaceId", "local"}};
}

util::Result<Json, std::string> to_cover(sqlite3_stmt* s, std::string_view media_base) {
  SORVI_TRY(media_type, row::text(s, "media_type"));
  SORVI_TRY(media_path, row::text(s, "media_path"));
  SORVI_TRY(poster_path, row::text(s, "poster_path"));
  const bool video = media_type == "video";
  // A video with a poster is shown by that image: url is the poster and isVideo is false, though
  // mediaType still says video. A video without one gives its own file and isVideo true. Anything
  // else gives its media file and isVideo false, even when a poster_path is set.
  const bool poster = video && !poster_path.empty();
  auto url = media_url(media_base, poster ? poster_path : media_path);
  return Json{{"mediaType", std::move(media_type)}, {"url", std::move(url)}, {"isVideo", video && !poster}};
}

#undef SORVI_TRY

// Gives up to three covers, newest first, or an empty array. The condition becomes part of the SQL
// text, so pass only fixed text from the code and hand a value over through param.
Result<Json> Library::covers(std::string_view condition, std::optional<std::string_view> param) {
  std::string q = "SELECT media_type, media_path, poster_path FROM refs WHERE ";
  q.append(condition).append(" ORDER BY created_at DESC, rowid DESC LIMIT 3");
  auto st = sql::Statement::prepare(m_db, q);
  if (!st) return tl::unexpected(database_error(st.error()));
  // The condition must have exactly one question mark when param is given and none when it is not,
  // as with the two calls in list_collections. A question mark left unbound would count as NULL
  // and match nothing.
  if (param) {
    if (auto r = st->bind(1, std::string(*param)); !r) return tl::unexpected(database_error(r.error()));
  }
  Json out = Json::array();
  for (;;) {
    auto row = st->step();
    if (!row) return tl::unexpected(database_error(row.error()));
    if (!*row) break;
    // A row that cannot be read fails the whole call, and with it the list of collections.
    auto cover = to_cover(st->get(), m_media_base);
    if (!cover) return tl::unexpected(database_error(cover.error()));
    out.push_back(std::move(*cover));
  }
  return out;
}

}  // namespace library::store
