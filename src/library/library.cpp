/*
 * Carries out the page's library commands and wraps their results as JSON. Store work goes through
 * with(), which holds the state's mutex and opens the library when needed. Base64 decoding, media
 * file reads and the file-manager call happen outside that lock, so they do not block other
 * commands. Errors pass back unchanged from whichever step failed first.
 */
#include "library/library.h"

#include <array>
#include <cstdlib>
#include <system_error>

#include "library/file_reader.h"
#include "library/files.h"
#include "library/router.h"
#include "util/encoding.h"
#include "util/home.h"

namespace library {

namespace fs = std::filesystem;
using util::Json;

namespace {

// Values of the standard Base64 alphabet; -1 for every other byte ("=" included).
constexpr std::array<std::int8_t, 256> ALPHABET = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(digits[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// The cast matters: a plain char may be negative for bytes above 127 and would index before the
// table.
int value(char c) { return ALPHABET[static_cast<unsigned char>(c)]; }

// Strict standard Base64, four characters at a time into a buffer of the final size: uploads
// pass hundreds of megabytes through here.
std::optional<util::Bytes> strict_base64(std::string_view text) {
  std::size_t n = text.size();
  if (n % 4 != 0) return std::nullopt;
  // Counts at most two trailing "="; a third stays in the data and is refused as an invalid
  // character.
  std::size_t pad = 0;
  while (pad < 2 && pad < n && text[n - 1 - pad] == '=') ++pad;
  // For "TWE=" this is 4 / 4 * 3 - 1 = 2 bytes. Empty text passes and gives an empty result.
  util::Bytes out(n / 4 * 3 - pad);
  std::size_t full = (n - pad) / 4;  // groups without padding
  const char* in = text.data();
  std::uint8_t* o = out.data();
  for (std::size_t g = 0; g < full; ++g, in += 4, o += 3) {
    int a = value(in[0]), b = value(in[1]), c = value(in[2]), d = value(in[3]);
    // An invalid character is -1, and its sign bit survives the OR, so one test covers all four.
    if ((a | b | c | d) < 0) return std::nullopt;
    // Four 6-bit values make 24 bits: "TWFu" is 19, 22, 5, 46, which gives the bytes 4D 61 6E.
    auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (pad == 1) {
    int a = value(in[0]), b = value(in[1]), c = value(in[2]);
    // Three characters carry 18 bits for 16 of data, so the last two must be zero. "TWE=" passes
    // since E is 4, but "TWF=" fails since F is 5.
    if ((a | b | c) < 0 || (c & 0x3) != 0) return std::nullopt;
    auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
  } else if (pad == 2) {
    int a = value(in[0]), b = value(in[1]);
    // Here 4 of the 12 bits are unused: "TQ==" passes with Q as 16, and "TR==" fails with R as 17.
    if ((a | b) < 0 || (b & 0xF) != 0) return std::nullopt;
    o[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
  }
  return out;
}

}  // namespace

void State::set_media_base(std::string base) {
  std::lock_guard lock(m_mutex);
  // The base is handed over when the library is opened, so a later change would not reach a
  // library that is already open.
  if (!m_library) m_media_base = std::move(base);
}

Result<fs::path> root() {
  auto home = util::home_folder();
  if (!home) return store::fail(500, "No home folder");
  return *home / ".sorvi";
}

Result<util::Bytes> decode(std::string_view text) {
  auto bytes = strict_base64(text);
  if (!bytes) return store::fail(400, "Damaged data");
  return std::move(*bytes);
}

Result<store::Library> detail::open_library(const std::string& media_base) {
  auto folder = root();
  if (!folder) return tl::unexpected(folder.error());
  return store::Library::open(*folder, media_base);
}

Result<Json> library_info(State& state, const std::optional<fs::path>& mcp) {
  auto folder = root();
  if (!folder) return tl::unexpected(folder.error());
  std::int64_t refs = 0;
  std::int64_t bytes = 0;
  std::error_code ec;
  (void)fs::status(*folder / "library.db", ec);
  // Any failure of the status call, not just a missing file, leaves both counts at zero.
  if (!ec) {
    // Only a library that was used before is opened; a fresh computer gets zeros and no folder.
    auto usage = with(state, [](store::Library& lib) { return lib.usage(); });
    if (!usage) return tl::unexpected(usage.error());
    refs = usage->refs;
    bytes = usage->bytes;
  }
  return Json{
      {"bytes", bytes},
      {"folder", util::utf8_lossy(folder->string())},
      {"links", true},
      {"mcp", mcp ? Json(util::utf8_lossy(mcp->string())) : Json(nullptr)},
      {"refs", refs},
  };
}

Result<Json> library_read(State& state, std::string_view id, bool poster, std::uint64_t offset) {
  auto files = with(state, [&](store::Library& lib) { return lib.files_of(id); });
  if (!files) return tl::unexpected(files.error());
  // The mutex is released: the file is read without holding up other commands.
  fs::path path;
  if (poster) {
    if (!files->poster) return store::fail(404, "Not found");
    path = *files->poster;
  } else {
    path = files->media;
  }
  auto file = FileReader::open(path);
  if (!file) return tl::unexpected(store::io_error(file.error()));
  // An offset at or past the end succeeds with empty data, so a caller can read on by offset until
  // "size" is reached. The file is opened anew for each chunk, and "size" is the one found by this
  // opening.
  auto chunk = file->read_at(offset, READ_CHUNK);
  if (!chunk) return tl::unexpected(store::io_error(chunk.error()));
  auto name = path.filename().string();
  // Taken from the extension, not the content; an unknown extension gives null.
  auto mime = files::type_of(name);
  return Json{
      {"data", util::base64_encode(*chunk, util::Base64::standard)},
      {"mime", mime ? Json(std::string(*mime)) : Json(nullptr)},
      {"name", util::utf8_lossy(name)},
      {"size", file->size()},
  };
}

Result<Json> library_reveal(State& state, const std::optional<std::string>& id, const Reveal& reveal) {
  fs::path target;
  if (id) {
    auto media = with(state, [&](store::Library& lib) { return lib.media_file(*id); });
    if (!media) return tl::unexpected(media.error());
    target = std::move(*media);
  } else {
    // Revealing the library creates it first, so there is something to show.
    auto opened = with(state, [](store::Library&) -> Result<void> { return {}; });
    if (!opened) return tl::unexpected(opened.error());
    auto folder = root();
    if (!folder) return tl::unexpected(folder.error());
    target = *folder / "library.db";
  }
  // Calling an empty std::function would throw, so an unset opener is tested first and reported
  // like a failed one.
  if (!reveal || !reveal(target)) return store::fail(500, "Finder could not show it");
  return Json(nullptr);
}

Result<Json> library_upload_start(State& state) {
  auto id = with(state, [](store::Library& lib) { return lib.start_upload(); });
  if (!id) return tl::unexpected(id.error());
  return Json(std::move(*id));
}

Result<Json> library_upload_piece(State& state, std::string_view upload, std::string_view data) {
  // Decoded before the mutex is taken; damaged data returns here and adds nothing to the upload.
  auto bytes = decode(data);
  if (!bytes) return tl::unexpected(bytes.error());
  auto added = with(state, [&](store::Library& lib) { return lib.add_piece(upload, *bytes); });
  if (!added) return tl::unexpected(added.error());
  return Json(nullptr);
}

Result<Json> library_upload_finish(State& state, std::string_view upload, const FinishArgs& args) {
  store::Upload record;
  record.name = args.name;
  record.mime = args.mime;
  record.title = args.title;
  record.notes = args.notes;
  // A missing link is passed on as JSON null.
  record.link = args.link.value_or(Json(nullptr));
  // An empty collection id counts as none, as it does in update_ref.
  if (args.collection_id && !args.collection_id->empty()) record.collection = args.collection_id;
  return with(state, [&](store::Library& lib) { return lib.finish_upload(upload, record); });
}

Result<Json> library_request(State& state, std::string_view method, std::string_view path,
                             const std::optional<Json>& body) {
  // The whole route runs with the mutex held, so nothing called from it may use with() on the same
  // state: std::mutex is not recursive. A missing body becomes JSON null, in which the store's
  // field lookups find no keys.
  return with(state, [&](store::Library& lib) { return route(lib, method, path, body.value_or(Json(nullptr))); });
}

}  // namespace library
