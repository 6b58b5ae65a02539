#pragma once
// The library commands of the page: one open library behind a mutex, opened by the first command
// that needs it and kept for the rest of the process, and the bodies of the commands over it.
// The bodies take what they need of the host (the state, the file-manager opener, the program's
// settled path) as arguments, so the command handler only reads the call's arguments and forwards.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "library/store.h"
#include "util/encoding.h"
#include "util/json.h"

namespace library {

using store::Error;
template <class T>
using Result = store::Result<T>;

// The shared slot of the open library. Empty until a command opens it; never emptied again.
class State {
 public:
  // media_base: the address under which the host serves the media scheme (no trailing "/").
  explicit State(std::string media_base = {}) : m_media_base(std::move(media_base)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Sets the media address base; only takes effect if the library is not open yet.
  void set_media_base(std::string base);

  template <class F>
  friend auto with(State& state, F&& op) -> std::invoke_result_t<F, store::Library&>;

 private:
  std::mutex m_mutex;
  std::optional<store::Library> m_library;
  std::string m_media_base;
};

// The library folder: the home folder joined with ".sorvi"; 500 "No home folder" without one.
// Not created here.
Result<std::filesystem::path> root();

// Strict standard Base64 (canonical padding, no blanks, unused bits zero); 400 "Damaged data".
Result<util::Bytes> decode(std::string_view text);

namespace detail {
Result<store::Library> open_library(const std::string& media_base);
}

// Runs one store operation with the library's mutex held, opening the library first when needed.
// A failed open leaves the state empty, so the next command tries again. A library folder that
// takes no writes is read all the same; its writes fail with the reason.
template <class F>
auto with(State& state, F&& op) -> std::invoke_result_t<F, store::Library&> {
  std::lock_guard lock(state.m_mutex);
  if (!state.m_library) {
    auto opened = detail::open_library(state.m_media_base);
    if (!opened) return tl::unexpected(opened.error());
    state.m_library.emplace(std::move(*opened));
  }
  if (!state.m_library->refusal()) return std::forward<F>(op)(*state.m_library);
  // A library that takes no writes is opened afresh for the next command, which may find the disk
  // with space again; a write refused meanwhile says why.
  auto result = std::forward<F>(op)(*state.m_library);
  if (!result) result = tl::unexpected(state.m_library->explain(std::move(result.error())));
  state.m_library.reset();
  return result;
}

// Shows a file selected in the system's file manager; false when it could not.
using Reveal = std::function<bool(const std::filesystem::path&)>;

// The largest chunk of one library_read.
inline constexpr std::uint64_t READ_CHUNK = 3'145'728;

// {"bytes", "folder", "links", "mcp", "refs"}; creates nothing when there is no "library.db" yet.
// mcp: this program's path when it runs from a settled location (the agent server's command), or none.
Result<util::Json> library_info(State& state, const std::optional<std::filesystem::path>& mcp);

// {"data", "mime", "name", "size"}: at most 3 MiB of the media file (or poster) from `offset`.
Result<util::Json> library_read(State& state, std::string_view id, bool poster, std::uint64_t offset);

// Shows the reference's media file (or, without an id, "library.db") in the file manager; null.
Result<util::Json> library_reveal(State& state, const std::optional<std::string>& id, const Reveal& reveal);

// The new upload's id as a JSON text.
Result<util::Json> library_upload_start(State& state);

// Appends the Base64 "data" to the upload; null.
Result<util::Json> library_upload_piece(State& state, std::string_view upload, std::string_view data);

// The arguments of library_upload_finish beyond the upload id.
struct FinishArgs {
  std::string name;
  std::string mime;
  std::string title;
  std::string notes;
  std::optional<std::string> collection_id;
  std::optional<util::Json> link;
};

// Moves the upload into the library as a new reference; its ref record.
Result<util::Json> library_upload_finish(State& state, std::string_view upload, const FinishArgs& args);

// The local request router behind library_request, under the library's mutex.
Result<util::Json> library_request(State& state, std::string_view method, std::string_view path,
                                   const std::optional<util::Json>& body);

}  // namespace library
