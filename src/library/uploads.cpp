// Uploads: files in "tmp" that grow piece by piece and are finished into a reference; posters.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "library/categories.h"
#include "library/files.h"
#include "library/internal.h"
#include "library/sqlite.h"
#include "library/store.h"
#include "library/unicode.h"
#include "util/durable.h"

namespace library::store {

namespace fs = std::filesystem;
using util::Json;

namespace {


// Owns one file descriptor and closes it on every way out of a scope. Copying is disabled because
// two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return m_fd; }
  bool ok() const { return m_fd >= 0; }
  // Closes now and reports a failure (a delayed write error shows up here).
  int close() {
    int rc = 0;
    if (m_fd >= 0 && ::close(m_fd) != 0) rc = errno;
    // Forgotten even when closing failed, so the destructor can't close a number that may by then
    // belong to another file. A second call does nothing and returns 0.
    m_fd = -1;
    return rc;
  }

 private:
  int m_fd;
};

// Writes all of data; 0 or the errno of the failing write.
int write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    auto n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part of the data, so the loop goes on from the first byte not yet
    // written.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Reads up to `limit` bytes from the start of the open file; `expected` sizes the first buffer.
int read_up_to(int fd, std::vector<std::uint8_t>& out, std::size_t limit, std::size_t expected = 1 << 16) {
  out.clear();
  std::size_t got = 0;
  // The extra byte leaves room for the read that reports the end of the file. With 100 bytes
  // expected the buffer is 101: one read fills 100, the next returns 0, and nothing has to grow. A
  // file longer than expected doubles the buffer up to `limit`.
  out.resize(std::min(limit, std::max<std::size_t>(expected + 1, 16)));
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min(limit, out.size() * 2));
    }
    auto n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return 0;
}

// The link's member as trimmed text; the empty text when missing or not a text.
std::string link_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  // Copied, because trim returns a view into the string held by the JSON object.
  return std::string(unicode::trim(it->get_ref<const std::string&>()));
}

// Keeps an address only if it starts with one of these two lower-case prefixes; other text becomes
// empty.
std::string web_address(std::string text) {
  if (text.starts_with("http://") || text.starts_with("https://")) return text;
  return {};
}

// The title made from a file name: the stem's pieces between "-" and "_", joined by blanks.
std::string title_from(std::string_view name) {
  auto dot = name.rfind('.');
  auto stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string out;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is closed like the others. Empty pieces are
  // skipped, so "my-cat__photo.jpg" gives "my cat photo", while a name such as ".png" has an empty
  // stem and gives an empty title.
  for (std::size_t i = 0; i <= stem.size(); ++i) {
    if (i == stem.size() || stem[i] == '-' || stem[i] == '_') {
      if (i > start) {
        if (!out.empty()) out.push_back(' ');
        out.append(stem.substr(start, i - start));
      }
      start = i + 1;
    }
  }
  return out;
}

// Gives a size only when both members are integers that fit 32 bits; one missing or out of range
// discards the pair. Zero is accepted.
std::optional<files::Size> link_size(const Json& link) {
  if (!link.is_object()) return std::nullopt;
  auto dim = [&](const char* key) -> std::optional<std::uint32_t> {
    auto it = link.find(key);
    if (it == link.end() || !it->is_number_integer()) return std::nullopt;
    // Unsigned values are read as such, since one above the signed 64-bit range would not survive
    // the signed read below.
    if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      if (v > 0xFFFF'FFFFull) return std::nullopt;
      return static_cast<std::uint32_t>(v);
    }
    auto v = it->get<std::int64_t>();
    if (v < 0 || v > 0xFFFF'FFFFll) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  };
  auto w = dim("width");
  auto h = dim("height");
  if (!w || !h) return std::nullopt;
  return files::Size{*w, *h};
}

}  // namespace

// What finish_upload has learnt about the stored files, handed to save for the row. The paths are
// relative to "media", poster_path stays empty without a poster, and bytes counts the media and
// the poster together.
struct Library::Saved {
  std::string ref_id;
  bool video = false;
  std::string media_path;
  std::string poster_path;
  std::optional<files::Size> size;
  std::uint64_t bytes = 0;
};

// Creates an empty file named by the new id. The id is all the caller holds: later calls find the
// upload through it, and the file's own length is the only record of progress.
Result<std::string> Library::start_upload() {
  auto id = new_id();
  const auto path = m_root / "tmp" / id;
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!f.ok()) return io_fail(errno);
  if (int err = f.close()) return io_fail(err);
  return id;
}

// The id becomes a file name, so it is checked before it is joined to the path. A malformed id and
// a missing file give the same 404.
Result<fs::path> Library::upload_path(std::string_view id) {
  if (!is_id(id)) return fail(404, "This upload is gone. Try again.");
  auto path = m_root / "tmp" / std::string(id);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return fail(404, "This upload is gone. Try again.");
  return path;
}

Result<void> Library::add_piece(std::string_view id, std::span<const std::uint8_t> bytes) {
  auto path = upload_path(id);
  if (!path) return tl::unexpected(path.error());
  Fd f(::open(path->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!f.ok()) return io_fail(errno);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return io_fail(errno);
  // Both the limit check and the undoing of a failed write rely on this length from before the
  // piece.
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // An upload may reach exactly UPLOAD_LIMIT. One byte more deletes the whole file, so further
  // pieces for this id get a 404.
  if (length + bytes.size() > UPLOAD_LIMIT) {
    f.close();
    std::error_code ec;
    fs::remove(*path, ec);
    return fail(413, "File is larger than 200 MB");
  }
  if (int err = write_all(f.get(), bytes.data(), bytes.size())) {
    // Never keep part of a piece: the upload stays at its previous length.
    (void)!::ftruncate(f.get(), static_cast<off_t>(length));
    return io_fail(err);
  }
  // The descriptor is gone after close, even a failed one, so the file is cut back by its path.
  if (int err = f.close()) {
    (void)!::truncate(path->c_str(), static_cast<off_t>(length));
    return io_fail(err);
  }
  return {};
}

// Moves the upload named by the link's "poster" into the reference's folder, which must already
// exist. An empty optional means there is no usable poster and the caller goes on without one; an
// error means that reading or moving it failed.
Result<std::optional<Poster>> Library::take_poster(std::string_view ref_id, const Json& link) {
  std::string poster_id;
  if (link.is_object()) {
    if (auto it = link.find("poster"); it != link.end() && it->is_string()) poster_id = it->get<std::string>();
  }
  auto path = upload_path(poster_id);
  if (!path) return std::optional<Poster>();

  Fd f(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.ok()) return io_fail(errno);
  std::vector<std::uint8_t> head;
  if (int err = read_up_to(f.get(), head, 512)) return io_fail(err);
  // The type comes from the file's first bytes, and the extension follows from it, so nothing the
  // sender claims about the poster is used.
  auto mime = files::sniff(head);
  if (!mime || !mime->starts_with("image/")) return std::optional<Poster>();
  auto row = files::kind(*mime, "");
  if (!row) return std::optional<Poster>();

  Poster poster{std::string(ref_id) + "/poster." + std::string(row->ext), 0};
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return io_fail(errno);
  poster.bytes = static_cast<std::uint64_t>(st.st_size);
  // The contents are flushed before the rename and the folder after it, so the new name can't
  // reach the disk ahead of its data.
  if (::fsync(f.get()) != 0) return io_fail(errno);
  f.close();
  const auto target = m_root / "media" / poster.path;
  std::error_code ec;
  fs::rename(*path, target, ec);
  if (ec) return io_fail(ec);
  if (auto synced = util::durable::sync_folder(target.parent_path()); !synced) return io_fail(synced.error());
  return std::optional<Poster>(std::move(poster));
}

// Removes a poster upload still waiting in "tmp". If take_poster has already moved it, upload_path
// finds no file and nothing happens, so finish_upload can call this on success and on failure
// alike.
void Library::drop_poster_upload(const Json& link) {
  if (!link.is_object()) return;
  auto it = link.find("poster");
  if (it == link.end() || !it->is_string()) return;
  if (auto path = upload_path(it->get_ref<const std::string&>())) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
}

// Turns an upload into a reference: check, measure, move into place, take the poster, then write
// the row. The steps run inside a lambda so that each early return reaches the one cleanup below
// it.
Result<Json> Library::finish_upload(std::string_view id, const Upload& upload) {
  auto path = upload_path(id);
  if (!path) return tl::unexpected(path.error());
  const auto ref_id = new_id();
  const auto folder = m_root / "media" / ref_id;

  auto saved = [&]() -> Result<Json> {
    auto row = files::kind(upload.mime, upload.name);
    if (!row) return fail(415, "Only images and videos can be saved");
    Saved s;
    s.ref_id = ref_id;
    s.video = row->is_video();
    // An unknown collection is refused here, before any file has been moved.
    if (upload.collection) {
      if (auto c = collection(*upload.collection); !c) return tl::unexpected(c.error());
    }

    std::vector<std::uint8_t> data;
    {
      // The inner scope closes the file before it is renamed.
      Fd f(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
      if (!f.ok()) return io_fail(errno);
      struct stat st {};
      if (::fstat(f.get(), &st) != 0) return io_fail(errno);
      if (int err = read_up_to(f.get(), data, SIZE_MAX, static_cast<std::size_t>(st.st_size))) return io_fail(err);
      if (data.empty()) return fail(400, "The file is empty");
      // On disk before it is renamed into place and its row committed.
      if (::fsync(f.get()) != 0) return io_fail(errno);
    }
    // Dimensions measured from the data win; those in the link only fill in when the data give
    // none. If neither is known, the row stores nulls.
    s.size = s.video ? files::video_size(data) : files::image_size(data);
    if (!s.size) s.size = link_size(upload.link);
    s.bytes = data.size();
    // Frees the file's bytes, which can be many megabytes, before the remaining disk and database
    // work.
    data = {};

    s.media_path = ref_id + "/media." + std::string(row->ext);
    // The new folder is flushed into "media", and the file into the new folder, before the row
    // commits: a power loss must not keep a row whose media are gone.
    if (auto made = util::durable::make_folders(folder, 0700); !made) return io_fail(made.error());
    std::error_code ec;
    fs::rename(*path, m_root / "media" / s.media_path, ec);
    if (ec) return io_fail(ec);
    if (auto synced = util::durable::sync_folder(folder); !synced) return io_fail(synced.error());

    // Only videos take a poster. One sent along with an image stays in "tmp" until
    // drop_poster_upload removes it at the end.
    if (s.video) {
      auto poster = take_poster(ref_id, upload.link);
      if (!poster) return tl::unexpected(poster.error());
      if (*poster) {
        s.poster_path = (*poster)->path;
        s.bytes += (*poster)->bytes;
      }
    }
    // Comes last because the row names files that must already be in place.
    if (auto r = save(s, upload); !r) return tl::unexpected(r.error());
    return Json();
  }();

  // The failure may have come before or after the rename, so both the upload and the new folder
  // are removed. Errors are ignored, since either may not exist, and the caller gets the original
  // failure. The upload can't be resumed afterwards.
  if (!saved) {
    std::error_code ec;
    fs::remove(*path, ec);
    fs::remove_all(folder, ec);
    drop_poster_upload(upload.link);
    return tl::unexpected(saved.error());
  }
  // The row is committed; its media stay whatever the read-back gives.
  auto record = get_ref(ref_id);
  drop_poster_upload(upload.link);
  return record;
}

// Writes the row and its index entries in one transaction, so neither is committed without the
// other.
Result<void> Library::save(const Saved& s, const Upload& upload) {
  const auto& link = upload.link;
  auto site = link_text(link, "sourceSite");
  if (site.empty()) site = "upload";
  auto description = link_text(link, "description");
  auto source = web_address(link_text(link, "sourceUrl"));
  const Json empty;
  // The key is tested first because reading a missing key from a const Json is not allowed.
  // Without an author, link_text gets a null value and returns empty texts.
  const Json& author = link.is_object() && link.contains("author") ? link["author"] : empty;
  auto title = upload.title.empty() ? title_from(upload.name) : upload.title;
  // Has to run before title and description are moved into the values below.
  Json categories = library::categories::guess(title + " " + description);

  static const std::string INSERT =
      "INSERT INTO refs (id, title, description, notes, source_url, source_site, author_name, author_handle,"
      " author_url, author_avatar, media_type, media_path, poster_path, width, height, categories,"
      " collection_id, bytes, created_at)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, " +
      std::string(NOW_SQL) + ")";
  // The order must match the INSERT's column list: eighteen values for eighteen placeholders, with
  // created_at supplied by NOW_SQL. The categories are dumped with replacement, so invalid UTF-8
  // does not throw.
  std::vector<sql::Value> values{
      s.ref_id,
      std::move(title),
      std::move(description),
      upload.notes,
      std::move(source),
      std::move(site),
      link_text(author, "name"),
      link_text(author, "handle"),
      web_address(link_text(author, "url")),
      web_address(link_text(author, "avatar")),
      std::string(s.video ? "video" : "image"),
      s.media_path,
      s.poster_path,
      s.size ? sql::Value(std::int64_t{s.size->width}) : sql::Value(nullptr),
      s.size ? sql::Value(std::int64_t{s.size->height}) : sql::Value(nullptr),
      categories.dump(-1, ' ', false, Json::error_handler_t::replace),
      sql::text_or_null(upload.collection),
      static_cast<std::int64_t>(s.bytes),
  };

  // Read before the transaction starts, then used by reindex inside it and by kept_aligned after
  // it.
  auto before = alignment();
  if (!before) return tl::unexpected(before.error());
  auto tx = sql::Transaction::begin(m_db);
  if (!tx) return db_fail(tx.error());
  if (auto r = sql::run(m_db, INSERT, values); !r) return db_fail(r.error());
  auto by_rowid = reindex(s.ref_id, std::nullopt, *before);
  if (!by_rowid) return tl::unexpected(by_rowid.error());
  if (auto r = tx->commit(); !r) return db_fail(r.error());
  // Reached only once the commit has succeeded; each failure above returns first.
  kept_aligned(*before, *by_rowid);
  return {};
}

// Stores a JPEG frame as the poster of an existing video and returns the updated record. The file
// is written before the row changes, so the row never names a poster that was not written.
Result<Json> Library::set_poster(std::string_view id, std::span<const std::uint8_t> frame,
                                 std::optional<std::uint32_t> width, std::optional<std::uint32_t> height) {
  auto ref = get_ref(id);
  if (!ref) return tl::unexpected(ref.error());
  if ((*ref)["mediaType"] != "video") return fail(400, "Only videos have posters");
  // The length is tested before the first bytes are looked at. FF D8 opens every JPEG, and
  // image_size must also find dimensions in the frame.
  if (frame.size() < FRAME_MIN || frame.size() > FRAME_MAX || frame[0] != 0xFF || frame[1] != 0xD8 ||
      !files::image_size(frame)) {
    return fail(400, "Send a JPEG frame");
  }
  // Written aside and renamed over the old poster, so no reader ever sees half a picture.
  const auto& ref_id = (*ref)["id"].get_ref<const std::string&>();
  const auto poster_path = ref_id + "/poster.jpg";
  if (auto written = util::durable::replace(m_root / "media" / poster_path, frame, 0600); !written)
    return io_fail(written.error());
  // COALESCE keeps dimensions the row already has: a stored width of 1920 stays when 640 is
  // passed, while a null width becomes 640. If both are null it stays null.
  auto st = sql::Statement::prepare(
      m_db,
      "UPDATE refs SET bytes = bytes + ?, poster_path = ?, width = COALESCE(width, ?), height = COALESCE(height, ?) "
      "WHERE id = ?");
  if (!st) return db_fail(st.error());
  auto opt = [](std::optional<std::uint32_t> v) { return v ? sql::Value(std::int64_t{*v}) : sql::Value(nullptr); };
  if (auto r = st->bind_all({static_cast<std::int64_t>(frame.size()), poster_path, opt(width), opt(height), ref_id}); !r) {
    return db_fail(r.error());
  }
  // Taken just before the update runs, so that kept_unless_others_wrote can be given the state
  // from before this write.
  auto before = alignment();
  if (!before) return tl::unexpected(before.error());
  if (auto r = st->run(); !r) return db_fail(r.error());
  kept_unless_others_wrote(*before);
  return get_ref(ref_id);
}

}  // namespace library::store
