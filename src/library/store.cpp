#include "library/store.h"

namespace library::store {

namespace fs = std::filesystem;
using util::Json;

namespace {
tl::unexpected<Error> todo() { return tl::unexpected(Error{500, "not built yet"}); }
}  // namespace

void to_json(Json& j, const Error& e) { j = Json{{"error", e.error}, {"status", e.status}}; }
tl::unexpected<Error> fail(std::uint16_t status, std::string_view text) {
  return tl::unexpected(Error{status, here(text)});
}
Error database_error(std::string_view d) { return Error{500, std::string(d)}; }
Error database_error(sqlite3* db) { return database_error(sqlite3_errmsg(db)); }
Error io_error(const std::error_code& c) { return Error{500, c.message()}; }
std::string reword(std::string_view text, const Wording&) { return std::string(text); }
std::string here(std::string_view text) { return reword(text, LINUX_WORDING); }
std::string new_id() { return {}; }
bool is_id(std::string_view) { return false; }
util::Result<Json, std::string> to_ref(sqlite3_stmt*, std::string_view) { return util::fail("todo"); }
util::Result<Json, std::string> to_collection(sqlite3_stmt*) { return util::fail("todo"); }
util::Result<Json, std::string> to_cover(sqlite3_stmt*, std::string_view) { return util::fail("todo"); }
std::string media_url(std::string_view, std::string_view) { return {}; }
std::string fts_query(std::string_view) { return {}; }
Result<std::optional<std::string>> text(const Json&, std::string_view, std::size_t) { return todo(); }
util::Result<void, std::string> index(sqlite3*, std::string_view) { return util::fail("todo"); }

Library::Library(fs::path root, std::string media_base, sqlite3* db)
    : m_root(std::move(root)), m_media_base(std::move(media_base)), m_db(db) {}
Library::Library(Library&& o) noexcept
    : m_root(std::move(o.m_root)), m_media_base(std::move(o.m_media_base)), m_db(std::exchange(o.m_db, nullptr)) {}
Library& Library::operator=(Library&& o) noexcept {
  if (this != &o) {
    if (m_db) sqlite3_close_v2(m_db);
    m_root = std::move(o.m_root);
    m_media_base = std::move(o.m_media_base);
    m_db = std::exchange(o.m_db, nullptr);
  }
  return *this;
}
Library::~Library() {
  if (m_db) sqlite3_close_v2(m_db);
}

Result<Library> Library::open(const fs::path&, std::string) { return todo(); }
Result<std::optional<Library>> Library::open_to_read(const fs::path&, std::string) { return todo(); }
Result<Json> Library::covers(std::string_view, std::optional<std::string_view>) { return todo(); }
Result<Json> Library::list_refs(const ListRefs&) { return todo(); }
Result<Json> Library::get_ref(std::string_view) { return todo(); }
Result<Files> Library::files_of(std::string_view) { return todo(); }
Result<fs::path> Library::media_file(std::string_view) { return todo(); }
Result<Json> Library::categories() { return todo(); }
Result<Usage> Library::usage() { return todo(); }
Result<Json> Library::list_collections() { return todo(); }
Result<Json> Library::collection(std::string_view) { return todo(); }
Result<Json> Library::update_ref(std::string_view, const Json&) { return todo(); }
Result<Json> Library::delete_ref(std::string_view) { return todo(); }
Result<Json> Library::create_collection(const Json&) { return todo(); }
Result<Json> Library::update_collection(std::string_view, const Json&) { return todo(); }
Result<Json> Library::delete_collection(std::string_view) { return todo(); }
Result<std::string> Library::start_upload() { return todo(); }
Result<fs::path> Library::upload_path(std::string_view) { return todo(); }
Result<void> Library::add_piece(std::string_view, std::span<const std::uint8_t>) { return todo(); }
Result<Json> Library::finish_upload(std::string_view, const Upload&) { return todo(); }
Result<std::optional<Poster>> Library::take_poster(std::string_view, const Json&) { return todo(); }
Result<Json> Library::set_poster(std::string_view, std::span<const std::uint8_t>, std::optional<std::uint32_t>,
                                 std::optional<std::uint32_t>) {
  return todo();
}

}  // namespace library::store
