#pragma once
// The inbox: files for the page of the main window (files opened with the program, screenshots).
// Each file is written into the page as an object whose content arrives in Base64 pieces; then the
// page event "sorvi:files" fires. Files that arrive while the page loads wait for the finished load.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace inbox {

// One file for the page. Moved, never copied, on its way to the page.
struct File {
  std::string name;                    // without folder
  std::vector<std::uint8_t> data;      // the whole content
  std::optional<std::string> save_to;  // the folder the page is asked to save it in
  std::string mime;
};

// Raw bytes per Base64 piece (3 MiB), so no one script carries a whole large file.
inline constexpr std::size_t piece_size = 3 * 1024 * 1024;

// The files waiting for the page and whether the page has finished loading; registered once at
// start-up in the host's state registry.
class Inbox {
 public:
  // Queues `files` unless the page is ready and `window` exists; true when the caller must send.
  bool take_or_queue(std::vector<File>& files, bool window_exists);
  // Sets the ready flag; on a finished load hands back the whole queue (else nothing).
  std::vector<File> loaded(bool finished);
  bool ready() const;
  std::size_t queued() const;

  // Held while one hand-over's scripts are queued, so two hand-overs never interleave in the page.
  std::mutex& send_mutex() { return m_send; }

 private:
  mutable std::mutex m_mutex;
  std::vector<File> m_files;
  bool m_ready = false;
  std::mutex m_send;
};

// The MIME type of a file extension (ASCII case-insensitive), or none for an unknown one.
std::optional<std::string> mime_of_extension(std::string_view extension);

// Files among the arguments after the program path (relative ones against `cwd`), handed to the page.
void opened_by(host::Host& host, const std::vector<std::string>& args, const std::filesystem::path& cwd);
// The files of a known type that the "file" URLs name and that can be read.
std::vector<File> opened(const std::vector<std::string>& urls);
// Sends the files now, or queues them until the next finished page load. Any thread.
void deliver(host::Host& host, std::vector<File> files);
// The main window's page-load hook tells the inbox here.
void page_loaded(host::Host& host, host::Window& window, host::PageLoad event);
// Evaluates the hand-over scripts for `files` in the page of `window`.
void send(host::Host& host, host::Window& window, const std::vector<File>& files);

// The hand-over scripts, in order, for `files` (the last one fires "sorvi:files").
std::vector<std::string> scripts(const std::vector<File>& files);

}  // namespace inbox
