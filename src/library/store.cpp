#include "library/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "library/sqlite.h"
#include "util/durable.h"
#include "util/encoding.h"

namespace library::store {

namespace fs = std::filesystem;
using util::Json;

// ---- errors -------------------------------------------------------------------------------

void to_json(Json& j, const Error& e) { j = Json{{"error", e.error}, {"status", e.status}}; }

tl::unexpected<Error> fail(std::uint16_t status, std::string_view text) {
  return tl::unexpected(Error{status, here(text)});
}

Error database_error(std::string_view description) {
  return Error{500, here("The library on this Mac could not be read") + ": " + std::string(description)};
}

Error database_error(sqlite3* db) { return database_error(db ? sqlite3_errmsg(db) : "out of memory"); }

Error io_error(const std::error_code& code) {
  if (code == std::errc::no_space_on_device) return Error{507, here("This Mac has no free space left")};
  return Error{500, "The library folder could not be used: " + code.message()};
}

// ---- wording ------------------------------------------------------------------------------

std::string reword(std::string_view text, const Wording& wording) {
  std::string out(text);
  for (const auto& [from, to] : wording) {
    if (out.find(from) == std::string::npos) continue;
    std::string next;
    next.reserve(out.size());
    std::size_t at = 0;
    for (auto hit = out.find(from); hit != std::string::npos; hit = out.find(from, at)) {
      next.append(out, at, hit - at).append(to);
      at = hit + from.size();
    }
    next.append(out, at);
    out = std::move(next);
  }
  return out;
}

std::string here(std::string_view text) { return reword(text, LINUX_WORDING); }

// ---- ids ----------------------------------------------------------------------------------

std::string new_id() {
  std::array<std::uint8_t, 16> b{};
  util::random_fill(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(HEX[b[i] >> 4]);
    out.push_back(HEX[b[i] & 0x0F]);
  }
  return out;
}

bool is_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// ---- opening ------------------------------------------------------------------------------

namespace {

constexpr const char* SCHEMA =
    "CREATE TABLE collections (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  name TEXT NOT NULL,\n"
    "  description TEXT NOT NULL DEFAULT '',\n"
    "  position INTEGER NOT NULL DEFAULT 0,\n"
    "  created_at TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE refs (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  title TEXT NOT NULL DEFAULT '',\n"
    "  description TEXT NOT NULL DEFAULT '',\n"
    "  notes TEXT NOT NULL DEFAULT '',\n"
    "  source_url TEXT NOT NULL DEFAULT '',\n"
    "  source_site TEXT NOT NULL DEFAULT '',\n"
    "  author_name TEXT NOT NULL DEFAULT '',\n"
    "  author_handle TEXT NOT NULL DEFAULT '',\n"
    "  author_url TEXT NOT NULL DEFAULT '',\n"
    "  author_avatar TEXT NOT NULL DEFAULT '',\n"
    "  media_type TEXT NOT NULL DEFAULT 'image',\n"
    "  media_path TEXT NOT NULL DEFAULT '',\n"
    "  poster_path TEXT NOT NULL DEFAULT '',\n"
    "  width INTEGER,\n"
    "  height INTEGER,\n"
    "  categories TEXT NOT NULL DEFAULT '[]',\n"
    "  tags TEXT NOT NULL DEFAULT '[]',\n"
    "  collection_id TEXT REFERENCES collections(id) ON DELETE SET NULL,\n"
    "  bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  cloud_id TEXT NOT NULL DEFAULT '',\n"
    "  created_at TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX refs_collection ON refs(collection_id);\n"
    "CREATE INDEX refs_created ON refs(created_at DESC);\n"
    "CREATE VIRTUAL TABLE refs_fts USING fts5(\n"
    "  id UNINDEXED, title, description, notes, categories, tags, author, source,\n"
    "  tokenize = 'unicode61 remove_diacritics 2'\n"
    ");";

struct Connection {
  sqlite3* db = nullptr;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection(Connection&& o) noexcept : db(std::exchange(o.db, nullptr)) {}
  Connection& operator=(Connection&& o) noexcept {
    if (this != &o) {
      if (db) sqlite3_close_v2(db);
      db = std::exchange(o.db, nullptr);
    }
    return *this;
  }
  ~Connection() {
    if (db) sqlite3_close_v2(db);
  }
  sqlite3* release() { return std::exchange(db, nullptr); }
};

sql::Result<std::int64_t> user_version(sqlite3* db) {
  auto st = sql::Statement::prepare(db, "PRAGMA user_version");
  if (!st) return util::fail(st.error());
  auto row = st->step();
  if (!row) return util::fail(row.error());
  if (!*row) return util::fail(std::string("no user version"));
  return sqlite3_column_int64(st->get(), 0);
}

Result<void> create_schema(sqlite3* db) {
  auto tx = sql::Transaction::begin(db);
  if (!tx) return tl::unexpected(database_error(tx.error()));
  if (auto r = sql::exec(db, SCHEMA); !r) return tl::unexpected(database_error(r.error()));
  if (auto r = sql::exec(db, "PRAGMA user_version = 1"); !r) return tl::unexpected(database_error(r.error()));
  if (auto r = tx->commit(); !r) return tl::unexpected(database_error(r.error()));
  return {};
}

}  // namespace

Library::Library(fs::path root, std::string media_base, sqlite3* db)
    : m_root(std::move(root)), m_media_base(std::move(media_base)), m_db(db) {}

Library::Library(Library&& o) noexcept
    : m_root(std::move(o.m_root)),
      m_media_base(std::move(o.m_media_base)),
      m_db(std::exchange(o.m_db, nullptr)),
      m_search(std::exchange(o.m_search, SearchRows{})),
      m_check_ms(o.m_check_ms),
      m_unchecked_ms(o.m_unchecked_ms),
      m_refusal(std::move(o.m_refusal)),
      m_matched_function(std::exchange(o.m_matched_function, false)) {}

Library& Library::operator=(Library&& o) noexcept {
  if (this != &o) {
    if (m_db) sqlite3_close_v2(m_db);
    m_root = std::move(o.m_root);
    m_media_base = std::move(o.m_media_base);
    m_db = std::exchange(o.m_db, nullptr);
    m_search = std::exchange(o.m_search, SearchRows{});
    m_check_ms = o.m_check_ms;
    m_unchecked_ms = o.m_unchecked_ms;
    m_refusal = std::move(o.m_refusal);
    m_matched_function = std::exchange(o.m_matched_function, false);
  }
  return *this;
}

Library::~Library() {
  if (m_db) sqlite3_close_v2(m_db);
}

namespace {

// The address of a file for SQLite's URI form: the characters that would end the path are escaped.
std::string file_uri(const fs::path& file, std::string_view query) {
  std::string out = "file:";
  for (char c : file.string()) {
    if (c == '%' || c == '?' || c == '#') {
      static const char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[static_cast<unsigned char>(c) >> 4];
      out += hex[static_cast<unsigned char>(c) & 15];
    } else {
      out += c;
    }
  }
  return out + "?" + std::string(query);
}

// Why the folder takes no writes, if it takes none: a read-only file system, no write access, or
// no free space.
std::optional<Error> unwritable(const fs::path& root) {
  struct statvfs fs {};
  if (::statvfs(root.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY))
    return io_error(std::make_error_code(std::errc::read_only_file_system));
  if (::access(root.c_str(), W_OK) != 0) return io_error(std::error_code(errno, std::generic_category()));
  if (::statvfs(root.c_str(), &fs) == 0 && fs.f_bavail == 0)
    return io_error(std::make_error_code(std::errc::no_space_on_device));
  return std::nullopt;
}

// A write-ahead log that holds something the database file does not have yet.
bool log_has_content(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(fs::path(file.string() + "-wal"), ec);
  return ec ? fs::exists(fs::path(file.string() + "-wal"), ec) : size > 0;
}

// A read-only connection that writes nothing at all: first one that keeps the log's index in
// memory when it cannot write it; then, when there is no log to read, one that reads the file
// alone (nothing can commit to it meanwhile, for a commit needs the log).
Result<Connection> read_only_connection(const fs::path& file) {
  std::vector<std::string> uris = {file_uri(file, "mode=ro")};
  if (!log_has_content(file)) uris.push_back(file_uri(file, "mode=ro&immutable=1"));
  std::optional<Error> last;
  for (const auto& uri : uris) {
    Connection c;
    if (sqlite3_open_v2(uri.c_str(), &c.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      last = database_error(c.db);
      continue;
    }
    if (auto r = sql::exec(c.db, "PRAGMA busy_timeout = 5000; PRAGMA query_only = ON;"); !r) {
      last = database_error(r.error());
      continue;
    }
    // The first read is where a log that cannot be used shows.
    if (auto version = user_version(c.db); !version) {
      last = database_error(version.error());
      continue;
    }
    return c;
  }
  return tl::unexpected(*last);
}

// The agent server's usual connection: it shares the log's index with the windowed program.
Result<Connection> read_shared(const fs::path& file) {
  Connection c;
  if (sqlite3_open_v2(file.c_str(), &c.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    return tl::unexpected(database_error(c.db));
  if (auto r = sql::exec(c.db, "PRAGMA busy_timeout = 5000; PRAGMA query_only = ON;"); !r)
    return tl::unexpected(database_error(r.error()));
  if (auto version = user_version(c.db); !version) return tl::unexpected(database_error(version.error()));
  return c;
}

}  // namespace

Error Library::explain(Error error) const {
  if (m_refusal && error.status == 500 && error.error.ends_with(sqlite3_errstr(SQLITE_READONLY))) return *m_refusal;
  return error;
}

Result<Library> Library::open(const fs::path& root, std::string media_base) {
  auto writable = open_writable(root, media_base);
  if (writable || writable.error().status == 409) return writable;
  // A library that cannot be written is still read.
  const auto file = root / "library.db";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return writable;
  auto refusal = unwritable(root);
  if (!refusal) return writable;
  auto c = read_only_connection(file);
  if (!c) return writable;
  auto version = user_version(c->db);
  if (!version || *version != 1) return writable;
  Library library(root, std::move(media_base), c->release());
  library.m_refusal = std::move(refusal);
  return library;
}

Result<Library> Library::open_writable(const fs::path& root, std::string media_base) {
  // Flushed into their parents as they are made, so the library never loses its folders; private
  // to the user, and an older library open to others is closed to them here.
  static const fs::path own_entries[] = {"media", "library.db", "library.db-wal", "library.db-shm"};
  if (auto made = util::durable::make_private(root, own_entries); !made) return tl::unexpected(io_error(made.error()));
  if (auto made = util::durable::make_private(root / "media"); !made) return tl::unexpected(io_error(made.error()));
  std::error_code ec;
  fs::remove_all(root / "tmp", ec);  // uploads never outlive a restart; a failure here is harmless
  if (auto made = util::durable::make_private(root / "tmp"); !made) return tl::unexpected(io_error(made.error()));

  Connection c;
  const auto file = (root / "library.db").string();
  // A folder, pipe or socket in its place is no library (a pipe would hold the first read).
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return tl::unexpected(database_error(std::string("library.db is not a regular file")));
  // SQLite makes the file with the umask's mode, and its journal files follow the file's mode.
  if (int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  if (sqlite3_open_v2(file.c_str(), &c.db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return tl::unexpected(database_error(c.db));
  }
  if (auto r = sql::exec(c.db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;");
      !r) {
    return tl::unexpected(database_error(r.error()));
  }
  auto version = user_version(c.db);
  if (!version) return tl::unexpected(database_error(version.error()));
  if (*version > 1) return fail(409, "This library was made by a newer sorvi. Update the app to open it.");
  if (*version == 0) {
    if (auto r = create_schema(c.db); !r) return tl::unexpected(r.error());
  }
  Library library(root, std::move(media_base), c.release());
  // A library of another version is opened as it is.
  if (*version <= 1) library.align_search_rows();
  return library;
}

Result<std::optional<Library>> Library::open_to_read(const fs::path& root, std::string media_base) {
  const auto path = root / "library.db";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::optional<Library>();
  auto opened = read_shared(path);
  std::optional<Error> refusal;
  if (!opened) {
    // A folder that takes no writes: read without writing anything.
    refusal = unwritable(root);
    if (!refusal) return tl::unexpected(opened.error());
    auto alone = read_only_connection(path);
    if (!alone) return tl::unexpected(opened.error());
    opened = std::move(alone);
  }
  Connection& c = *opened;
  // A handle kept across calls reads the file through a map that covers the whole library (the
  // map grows with the file up to this bound), so repeated searches do not go back to the disk
  // layer page by page.
  (void)sql::exec(c.db, "PRAGMA mmap_size = 1073741824");  // without a map it reads as before
  Library library(root, std::move(media_base), c.release());
  library.m_refusal = std::move(refusal);
  auto readable = library.still_readable();
  if (!readable) return tl::unexpected(readable.error());
  if (!*readable) return std::optional<Library>();
  return std::optional<Library>(std::move(library));
}

Result<bool> Library::still_readable() {
  auto version = user_version(m_db);
  if (!version) return tl::unexpected(database_error(version.error()));
  if (*version == 0) return false;
  if (*version != 1) {
    return fail(409,
                "The library on this Mac is from another version of sorvi. Open the sorvi app once, then restart "
                "this agent.");
  }
  return true;
}

}  // namespace library::store
