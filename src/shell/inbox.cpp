/*
 * Brings files opened with the program into its page by way of scripts that the window evaluates.
 * Launch arguments become file URLs, which are filtered by extension and read into memory.
 * Delivery then either sends the files at once or leaves them in the shared inbox, depending on
 * whether a window exists and its page has finished loading. The end of a page load drains that
 * inbox. Both routes build the same scripts, which recreate each file piece by piece and then
 * announce the batch with one event.
 */
#include "shell/inbox.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "shell/tray.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/url.h"
#include "util/text.h"

namespace inbox {
namespace {

Inbox& the_inbox(host::Host& host) { return host.state<Inbox>("inbox::Inbox"); }

// "file:" URL of an absolute path: every byte outside the unreserved and path characters escaped.
std::optional<std::string> file_url(const std::filesystem::path& path) {
  const std::string& p = path.native();
  if (p.empty() || p[0] != '/') return std::nullopt;
  static const char hex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // The unsigned type keeps isalnum defined and c >> 4 within 0 to 15 for bytes above 127. A space
  // becomes %20, and the two UTF-8 bytes of "é" become %C3%A9.
  for (unsigned char c : p) {
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  auto parsed = util::url::parse(url);
  if (!parsed || parsed->scheme != "file") return std::nullopt;
  return parsed->href();
}

std::optional<std::filesystem::path> path_of(const util::url::Url& url) {
  // Decoding comes before the tests, because an escaped %00 only turns into a NUL byte here.
  std::string path = util::url::percent_decode(url.pathname());
  // A NUL byte would cut the path short and name another file.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  std::string host = url.hostname();
  if (host.empty() || host == "localhost") return std::filesystem::path(path);
  return std::nullopt;  // another computer's file: this system has no path form for it
}

std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file does not set bad(), but a read error does. An empty file
  // therefore gives an empty vector, not none.
  if (in.bad()) return std::nullopt;
  return data;
}

}  // namespace

bool Inbox::take_or_queue(std::vector<File>& files, bool window_exists) {
  std::lock_guard lock(m_mutex);
  // True leaves `files` with the caller to send. The test and the queuing share one lock with
  // loaded(), so a load that finishes in between cannot drain the list just before files are added
  // to it.
  if (window_exists && m_ready) return true;
  for (auto& f : files) m_files.push_back(std::move(f));
  files.clear();
  return false;
}

std::vector<File> Inbox::loaded(bool finished) {
  std::lock_guard lock(m_mutex);
  // The start of a new load clears the flag, so files that arrive during a reload wait for the new
  // page.
  m_ready = finished;
  if (!finished) return {};
  // exchange leaves an empty list behind, so each queued file is handed out once.
  return std::exchange(m_files, {});
}

bool Inbox::ready() const {
  std::lock_guard lock(m_mutex);
  return m_ready;
}

std::size_t Inbox::queued() const {
  std::lock_guard lock(m_mutex);
  return m_files.size();
}

std::optional<std::string> mime_of_extension(std::string_view extension) {
  const std::string ext = util::text::lower(extension);
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"},   {"gif", "image/gif"},
      {"webp", "image/webp"}, {"avif", "image/avif"},    {"svg", "image/svg+xml"}, {"mp4", "video/mp4"},
      {"mov", "video/quicktime"}, {"webm", "video/webm"},
  };
  for (const auto& [e, mime] : table)
    if (e == ext) return std::string(mime);
  return std::nullopt;
}

void opened_by(host::Host& host, const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  std::vector<std::string> urls;
  // Starts at 1 because the first argument is the program itself.
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::filesystem::path path = cwd / args[i];  // an absolute argument replaces the folder
    std::error_code ec;
    // The error_code form does not throw. Options and missing paths are simply not regular files
    // and are skipped.
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    // The URL form drops ".." with the step before it, which after a linked folder is another
    // place than the one the system found: name the folder by its real path first.
    if (std::any_of(path.begin(), path.end(), [](const auto& part) { return part == ".."; })) {
      // Say /a/link points to /b/c. For /a/link/../x.png the system opens /b/x.png, while the URL
      // form would shorten it to /a/x.png. Only the folder is resolved, so a linked file keeps its
      // own name and extension.
      auto folder = std::filesystem::canonical(path.parent_path(), ec);
      if (ec) continue;
      path = folder / path.filename();
    }
    if (auto url = file_url(path)) urls.push_back(std::move(*url));
  }
  auto files = opened(urls);
  if (!files.empty()) deliver(host, std::move(files));
}

std::vector<File> opened(const std::vector<std::string>& urls) {
  std::vector<File> files;
  for (const auto& text : urls) {
    auto url = util::url::parse(text);
    if (!url || url->scheme != "file") continue;
    auto path = path_of(*url);
    if (!path) continue;
    std::string name = path->filename().string();
    auto dot = name.rfind('.');
    // The last dot counts, so "a.b.png" is a png.
    if (dot == std::string::npos || dot == 0) continue;  // no extension (".png" is a name, not one)
    std::string_view extension = std::string_view(name).substr(dot + 1);
    if (!util::is_utf8(extension)) continue;
    auto mime = mime_of_extension(extension);
    if (!mime) continue;  // not read at all
    auto data = read_whole(*path);
    if (!data) continue;
    // No save_to marks the file as one for the page, which makes deliver bring the window forward.
    files.push_back({util::utf8_lossy(name), std::move(*data), std::nullopt, std::move(*mime)});
  }
  return files;
}

void deliver(host::Host& host, std::vector<File> files) {
  if (files.empty()) return;
  // One file without a folder is enough to make the whole batch come forward.
  bool bound_for_folder = true;
  for (const auto& f : files)
    if (!f.save_to) bound_for_folder = false;
  // Files the page is to show bring the window forward; a screenshot bound for a folder does not.
  host::Window* window = bound_for_folder ? host.window(host::main_window_label) : tray::bring_forward(host);
  // A null window makes take_or_queue queue the files and return false, so *window is reached only
  // when there is one.
  if (the_inbox(host).take_or_queue(files, window != nullptr)) send(host, *window, files);
}

void page_loaded(host::Host& host, host::Window& window, host::PageLoad event) {
  auto files = the_inbox(host).loaded(event == host::PageLoad::finished);
  if (!files.empty()) send(host, window, files);
}

namespace {

template <class F>
void each_script(const std::vector<File>& files, F&& emit) {
  for (const auto& f : files) {
    // The JSON text doubles as a JavaScript object literal, so names with quotes arrive properly
    // escaped.
    util::Json head = {{"chunks", util::Json::array()},
                       {"name", f.name},
                       {"saveTo", f.save_to ? util::Json(*f.save_to) : util::Json(nullptr)},
                       {"type", f.mime}};
    emit("window.__sorviNext = " + head.dump(-1, ' ', false, util::Json::error_handler_t::replace) + ";");
    // A file one byte longer than two pieces gives three pushes. Each piece is encoded on its own,
    // so the page has to decode them one by one. An empty file gives no push but is still handed
    // over.
    for (std::size_t at = 0; at < f.data.size(); at += piece_size) {
      std::size_t n = std::min(piece_size, f.data.size() - at);
      emit("window.__sorviNext.chunks.push('" +
           util::base64_encode(std::span<const std::uint8_t>(f.data.data() + at, n)) + "');");
    }
    emit(std::string("(window.__sorviFiles ?\?= []).push(window.__sorviNext); delete window.__sorviNext;"));
  }
  emit(std::string("window.dispatchEvent(new Event('sorvi:files'));"));
}

}  // namespace

// All files pass through the single window.__sorviNext, so interleaved scripts from two threads
// would push pieces into the wrong file.
void send(host::Host& host, host::Window& window, const std::vector<File>& files) {
  // The scripts only queue here; one hand-over's scripts stay together in the page.
  std::lock_guard lock(the_inbox(host).send_mutex());
  each_script(files, [&window](std::string script) { window.eval(std::move(script)); });
}

// Gives the texts that send would evaluate, in the order they have to run, without needing a
// window.
std::vector<std::string> scripts(const std::vector<File>& files) {
  std::vector<std::string> out;
  each_script(files, [&out](std::string script) { out.push_back(std::move(script)); });
  return out;
}

}  // namespace inbox
