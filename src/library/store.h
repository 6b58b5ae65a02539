#pragma once
// The local reference library: one folder with an SQLite database ("library.db"), the media of every
// reference ("media/<id>/") and the uploads in progress ("tmp/<upload id>").
//
// A Library is used by one thread at a time; callers serialise. Every operation fails with an
// Error {status, error} whose text is already in this platform's wording.
#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "util/json.h"
#include "util/result.h"

namespace library::store {

// ---- errors -------------------------------------------------------------------------------

struct Error {
  std::uint16_t status = 500;
  std::string error;
  friend bool operator==(const Error&, const Error&) = default;
};

// {"error": text, "status": number}
void to_json(util::Json& j, const Error& e);

template <class T>
using Result = util::Result<T, Error>;

// An Error result with the text passed through here().
tl::unexpected<Error> fail(std::uint16_t status, std::string_view text);

// 500 "The library on this computer could not be read: <description>".
Error database_error(std::string_view description);
// The connection's last error (sqlite3_errmsg).
Error database_error(sqlite3* db);
// 507 "This computer has no free space left" when the disk is full, else
// 500 "The library folder could not be used: <description>".
Error io_error(const std::error_code& code);

// ---- wording ------------------------------------------------------------------------------

// Three replacements applied in order, each over the whole result of the one before.
using Wording = std::array<std::pair<std::string_view, std::string_view>, 3>;

inline constexpr Wording WINDOWS_WORDING{{
    {"this Mac", "this PC"},
    {"This Mac", "This PC"},
    {"Finder", "File Explorer"},
}};
inline constexpr Wording LINUX_WORDING{{
    {"this Mac", "this computer"},
    {"This Mac", "This computer"},
    {"Finder", "File Manager"},
}};

// Every occurrence (case-sensitive, left to right, non-overlapping) of each pattern replaced, in order.
std::string reword(std::string_view text, const Wording& wording);
// A text written with Mac wording, in this platform's wording (LINUX_WORDING).
std::string here(std::string_view text);

// ---- ids and time -------------------------------------------------------------------------

// UUID version 4 text: 36 characters, lowercase.
std::string new_id();
// 1 to 64 bytes of ASCII letters, digits, "-" and "_": safe to name a file or folder.
bool is_id(std::string_view text);

inline constexpr std::string_view NOW_SQL = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// ---- records ------------------------------------------------------------------------------

inline constexpr std::string_view REF_SELECT =
    "SELECT refs.*, collections.name AS collection_name\n"
    "  FROM refs LEFT JOIN collections ON collections.id = refs.collection_id";

// Row converters: the error is the database layer's description of a column that cannot be read.
util::Result<util::Json, std::string> to_ref(sqlite3_stmt* row, std::string_view media_base);
util::Result<util::Json, std::string> to_collection(sqlite3_stmt* row);
util::Result<util::Json, std::string> to_cover(sqlite3_stmt* row, std::string_view media_base);

// base + "/" + path; the empty text for an empty path. base is the absolute address (no trailing "/")
// under which the host serves the sorvi-media scheme.
std::string media_url(std::string_view media_base, std::string_view path);

// ---- queries ------------------------------------------------------------------------------

struct ListRefs {
  std::string q;           // search text; empty for none
  std::string category;    // a category name; empty for none
  std::string collection;  // "" all, "unsorted", or a collection id
  std::int64_t limit = 50;  // clamped to 1..200
  std::int64_t offset = 0;  // negative counts as 0
};

// The search text as an FTS5 query: every alphanumeric run, lower-cased, as a prefix phrase
// ("word"*), joined with blanks. Empty when there is none.
std::string fts_query(std::string_view q);

struct Files {
  std::filesystem::path media;
  std::optional<std::filesystem::path> poster;
};

struct Usage {
  std::int64_t refs = 0;
  std::int64_t bytes = 0;
};

// ---- edits --------------------------------------------------------------------------------

// body[key]: none when absent or null (or when body is not an object), the text when it holds at most
// `limit` characters, else 400 "<key>: not valid".
Result<std::optional<std::string>> text(const util::Json& body, std::string_view key, std::size_t limit);

// Rebuilds the full-text row of one reference inside the caller's transaction (removes it when the
// reference is gone). The new row takes the reference's rowid when no other search row holds it, so
// a library kept in step stays so. The error is the database layer's description.
util::Result<void, std::string> index(sqlite3* db, std::string_view id);

// ---- uploads ------------------------------------------------------------------------------

inline constexpr std::uint64_t UPLOAD_LIMIT = 209'715'200;  // 200 MiB per upload
inline constexpr std::size_t FRAME_MIN = 2;
inline constexpr std::size_t FRAME_MAX = 3'145'728;  // poster frames: 3 MiB

// What finishing an upload needs besides its id.
struct Upload {
  std::string name;   // the file's name; only its stem and extension are used
  std::string mime;   // the declared MIME type
  std::string title;  // may be empty: then made from the name
  std::string notes;
  util::Json link;    // the page's description of the source page; null for none
  std::optional<std::string> collection;
};

// A poster taken from an upload: path relative to "media", and its size in bytes.
struct Poster {
  std::string path;
  std::uint64_t bytes = 0;
};

// ---- the library --------------------------------------------------------------------------

// Where search rows point: the rowid of the reference each search row names, by search rowid.
struct SearchPlaces {
  static constexpr std::int64_t NONE = std::numeric_limits<std::int64_t>::min();
  std::int64_t low = 0;
  std::vector<std::int64_t> dense;                            // at search rowid - low; NONE: none
  std::vector<std::pair<std::int64_t, std::int64_t>> sparse;  // when the rowids are far apart
  std::int64_t of(std::int64_t search_rowid) const;
};

class Library {
 public:
  // Read-write open for the windowed program: creates the folder, "media" and the schema when missing,
  // empties "tmp". media_base is the address base of media_url.
  static Result<Library> open(const std::filesystem::path& root, std::string media_base);
  // Read-only open for the agent server: nothing is ever created; none when there is no library yet.
  static Result<std::optional<Library>> open_to_read(const std::filesystem::path& root,
                                                     std::string media_base);
  // For a read-only handle kept across calls: true while the database is still a library of this
  // version, false once it is back to version 0, the 409 of open_to_read for any other version.
  Result<bool> still_readable();

  // A folder that takes no writes (a full disk, a read-only mount, no write access) still opens, to
  // read: open() and open_to_read() then give a handle that needs nothing written, not even the
  // write-ahead log's index. This is the reason why it takes no writes; none for an ordinary handle.
  const std::optional<Error>& refusal() const { return m_refusal; }
  // A failure of this handle as the user should hear it: a write refused by a read-only handle is
  // its refusal (507 "no free space left", or the folder's error); anything else as it is.
  Error explain(Error error) const;

  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();

  const std::filesystem::path& root() const { return m_root; }
  const std::string& media_base() const { return m_media_base; }
  sqlite3* db() const { return m_db; }

  // records
  // At most 3 cover records of the references matching `condition` (a fixed SQL fragment), newest first.
  Result<util::Json> covers(std::string_view condition, std::optional<std::string_view> param);

  // queries
  Result<util::Json> list_refs(const ListRefs& query);  // {"refs", "total"}
  Result<util::Json> get_ref(std::string_view id);
  Result<Files> files_of(std::string_view id);
  Result<std::filesystem::path> media_file(std::string_view id);
  Result<util::Json> categories();  // {"categories": [{"name", "count"}...]}
  Result<Usage> usage();
  Result<util::Json> list_collections();  // {"collections", "unsortedCount", "unsortedCovers"}
  Result<util::Json> collection(std::string_view id);

  // edits
  Result<util::Json> update_ref(std::string_view id, const util::Json& patch);
  Result<util::Json> delete_ref(std::string_view id);  // {"ok": true}
  Result<util::Json> create_collection(const util::Json& body);
  Result<util::Json> update_collection(std::string_view id, const util::Json& body);
  Result<util::Json> delete_collection(std::string_view id);  // {"ok": true}

  // Whether every search row sits at the rowid of the reference it names (so a search can join on
  // rowids). Checked again, here, whenever the database changed other than through this handle's
  // own writes.
  Result<bool> search_rows_aligned();

  // uploads
  Result<std::string> start_upload();
  Result<std::filesystem::path> upload_path(std::string_view id);  // 404 "This upload is gone. Try again."
  Result<void> add_piece(std::string_view id, std::span<const std::uint8_t> bytes);
  Result<util::Json> finish_upload(std::string_view id, const Upload& upload);
  // Part of finish_upload: moves the link's "poster" upload beside the media when it is an image.
  Result<std::optional<Poster>> take_poster(std::string_view ref_id, const util::Json& link);
  Result<util::Json> set_poster(std::string_view id, std::span<const std::uint8_t> frame,
                                std::optional<std::uint32_t> width, std::optional<std::uint32_t> height);

 private:
  Library(std::filesystem::path root, std::string media_base, sqlite3* db);
  static Result<Library> open_writable(const std::filesystem::path& root, std::string media_base);
  struct Saved;
  Result<void> save(const Saved& saved, const Upload& upload);
  void drop_poster_upload(const util::Json& link);

  // What this handle knows of the search rows' places: valid while the database's data version and
  // this connection's change count are the ones recorded.
  struct SearchRows {
    std::int64_t data_version = -1;
    std::int64_t changes = -1;
    bool aligned = false;
    // When not aligned: the rowid of the reference each search row names, by search rowid. Read
    // once per data version, so the searches go by rowid.
    SearchPlaces places;
    bool mapped = false;  // places were read, or could not be (then `by_id`)
    bool by_id = false;
  };
  // The alignment and the data version it was known at; not known when the database changed and
  // the searches by id since then have cost less than a check would.
  struct Alignment {
    bool aligned = false;
    std::int64_t data_version = -1;
    bool known = false;
  };
  Result<Alignment> alignment(bool force = false);
  // The rowids of the references matching a full-text query, in no order, some perhaps twice; none
  // when the caller must search by id, `unchecked` when that is because the alignment was not known.
  struct Matches {
    std::optional<std::vector<std::int64_t>> rowids;  // none: search by id
    bool unchecked = false;
  };
  Result<Matches> matches(const std::string& fts);
  // Time spent searching by id because the alignment was not known.
  void searched_unchecked(double milliseconds) { m_unchecked_ms += milliseconds; }
  // Inside the caller's write transaction, after its first write: the search row of one reference
  // rebuilt by rowid when `before` still holds, else by id. `gone` is the rowid of a deleted reference.
  // Answers whether the rowid path was taken.
  Result<bool> reindex(std::string_view id, std::optional<std::int64_t> gone, const Alignment& before);
  // After a committed write of this handle that kept the search rows in place.
  void kept_aligned(const Alignment& before, bool by_rowid);
  // After a write of this handle that touched no search row: still aligned unless another
  // connection committed meanwhile.
  void kept_unless_others_wrote(const Alignment& before);
  // Read-write open: moves every search row to its reference's rowid (rows naming no reference go).
  void align_search_rows();

  std::filesystem::path m_root;
  std::string m_media_base;
  sqlite3* m_db = nullptr;
  SearchRows m_search;
  double m_check_ms = -1;     // what the last check took; negative before the first
  double m_unchecked_ms = 0;  // searched by id since the database last changed
  std::optional<Error> m_refusal;
  bool m_matched_function = false;  // "sorvi_matched" is registered on m_db
};

}  // namespace library::store
