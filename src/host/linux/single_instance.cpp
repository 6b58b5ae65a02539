/*
 * Decides by a file lock whether this process is the running instance of its user. The winner
 * binds a Unix socket and serves it from a detached thread; a later process connects to that
 * socket, sends its folder and arguments as length-prefixed fields, and waits for "ok". Both ends
 * check the other's user id before any launch data is read or sent. The lock alone decides who is
 * first, and the socket is replaced only by the process that holds it.
 */
#include "host/linux/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "util/home.h"

namespace host::linux_host {

namespace {

// lstat looks at the path itself, so a symbolic link fails the folder test. No bit may be set for
// group or others: 0700 passes, while 0755 & 077 leaves 055 and fails.
bool private_dir_of_mine(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// Only a peer running as this user may hand us a launch (or receive ours).
bool peer_is_me(int fd) {
  // The kernel supplies these credentials, not the peer's message.
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The path and its closing zero must both fit: with Linux's 108-byte sun_path the longest path
  // is 107 bytes.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may accept only a part, so the loop goes on with the rest. MSG_NOSIGNAL turns a closed
    // peer into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer ends its side, an error or timeout occurs, or more than limit bytes are in.
// The result may exceed limit by up to one buffer, which is how a caller can tell a message that
// is too long from one that just fits.
std::string read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() <= limit) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

namespace {

// The folder itself, made private when it is this user's: a folder of another user, or anything
// that is not a folder, is refused, never followed.
util::Result<void> make_private(const std::filesystem::path& dir) {
  // An existing entry is not yet an error here; the checks that follow decide whether it can be
  // used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return util::fail("cannot create " + dir.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return util::fail("cannot read " + dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return util::fail(dir.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return util::fail(dir.string() + " belongs to another user");
  // Reached only for a real folder of this user, so chmod does not act on anyone else's.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return util::fail("cannot make " + dir.string() + " private: " + std::strerror(errno));
  return {};
}

// $XDG_CACHE_HOME, else ~/.cache: in the user's own home, where no one else creates anything.
util::Result<std::filesystem::path> cache_home() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative path is ignored, as it would depend on the working folder and two launches could
  // end up with different locks.
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  if (auto home = util::home_folder()) return *home / ".cache";
  return util::fail("neither XDG_RUNTIME_DIR, XDG_CACHE_HOME nor a home folder names a folder of this user");
}

}  // namespace

util::Result<std::filesystem::path> runtime_dir(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/' && private_dir_of_mine(xdg)) return std::filesystem::path(xdg);
  auto cache = cache_home();
  if (!cache) return util::fail(cache.error());
  std::error_code ec;
  // Creates only the cache folder and its parents. The last folder goes through make_private,
  // which also checks one that already exists. For the identifier "app" that is
  // ~/.cache/app-instance by default.
  std::filesystem::create_directories(*cache, ec);
  if (ec) return util::fail("cannot create " + cache->string() + ": " + ec.message());
  std::filesystem::path dir = *cache / (identifier + "-instance");
  if (auto ok = make_private(dir); !ok) return util::fail(ok.error());
  return dir;
}

namespace {

// Opens each message; decode_launch refuses text that starts differently.
constexpr std::string_view launch_tag = "launch 1\n";

// One field: its length in decimal, ":", its bytes, ",". Any byte may stand in a field.
void put_field(std::string& out, std::string_view field) {
  // "/tmp" becomes "4:/tmp," and an empty field "0:,".
  out += std::to_string(field.size());
  out += ':';
  out += field;
  out += ',';
}

// Takes one field off the front of text. From "4:/tmp,3:foo," it returns "/tmp" and leaves
// "3:foo,". After a failure text may already have lost its length prefix, so the caller must give
// up then.
std::optional<std::string> take_field(std::string_view& text) {
  std::size_t colon = text.find(':');
  // At most eight digits, so the length stays below 100000000 and the sum below cannot overflow.
  if (colon == 0 || colon == std::string_view::npos || colon > 8) return std::nullopt;
  std::size_t length = 0;
  for (char c : text.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  text.remove_prefix(colon + 1);
  // The size is tested first, which keeps text[length] inside the text.
  if (text.size() < length + 1 || text[length] != ',') return std::nullopt;
  std::string field(text.substr(0, length));
  text.remove_prefix(length + 1);
  return field;
}

}  // namespace

// The folder comes first and the arguments follow without a count; the end of the text ends the
// list. Folder "/a" with the argument "x" gives the tag line and then "2:/a,1:x,".
std::string encode_launch(const SecondLaunch& launch) {
  std::string out(launch_tag);
  put_field(out, launch.cwd);
  for (const auto& a : launch.args) put_field(out, a);
  return out;
}

std::optional<SecondLaunch> decode_launch(std::string_view text) {
  if (!text.starts_with(launch_tag)) return std::nullopt;
  text.remove_prefix(launch_tag.size());
  auto cwd = take_field(text);
  if (!cwd) return std::nullopt;
  SecondLaunch out;
  out.cwd = std::move(*cwd);
  while (!text.empty()) {
    auto arg = take_field(text);
    // One malformed field rejects the whole launch, so no shortened argument list is passed on.
    if (!arg) return std::nullopt;
    out.args.push_back(std::move(*arg));
  }
  return out;
}

util::Result<Instance> SingleInstance::acquire(const std::string& identifier, const SecondLaunch& launch,
                                               TakeLaunch take, std::chrono::milliseconds timeout) {
  auto dir = runtime_dir(identifier);
  if (!dir) return util::fail(dir.error());
  auto lock_path = *dir / (identifier + ".lock");
  auto sock_path = *dir / (identifier + ".sock");
  sockaddr_un addr{};
  if (!fill_address(sock_path, addr)) return util::fail("socket path too long: " + sock_path.string());

  // The lock file is left in place when the process ends; the lock on it is what counts, and the
  // kernel drops that even after a crash.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return util::fail("cannot open " + lock_path.string() + ": " + std::strerror(errno));

  // Does not wait. Only the winner goes on to remove the socket file, so what it removes is a
  // leftover of an ended instance, which would make bind fail.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
    // The running instance: listen for later launches. Holding the lock is what makes it the only
    // one; without a socket later launches find no answer and end.
    m_lock_fd = lock_fd;
    ::unlink(sock_path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return util::fail(std::string("socket: ") + std::strerror(errno));
    // bind creates the socket file under the umask, so the file gets no rights for group or
    // others. The umask belongs to the whole process and is put back straight after.
    mode_t old = ::umask(077);
    int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0 || ::listen(fd, 16) != 0) {
      // The reason is saved first, because close may change errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      std::fprintf(stderr, "single instance: cannot listen on %s: %s\n", sock_path.c_str(), why.c_str());
      return Instance::first;
    }
    m_listen_fd = fd;
    // The thread owns copies of the descriptor and the callback and does not touch this object, so
    // it can be detached and run until the process ends.
    std::thread([fd, take = std::move(take)] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          std::fprintf(stderr, "single instance: accept failed: %s\n", std::strerror(errno));
          return;
        }
        // Connections are served one after another, so a client that sends nothing must not block
        // the thread for good.
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (peer_is_me(c)) {
          std::string message = read_all(c, max_launch_message);
          auto launch = message.size() <= max_launch_message ? decode_launch(message) : std::nullopt;
          // A launcher that gave up (this instance was stopped or busy) has closed its end and
          // told its user so: its launch is not acted on any more.
          auto still_waiting = [c] {
            // A poll without waiting. The launcher shuts down only its sending side after the
            // message, which does not raise POLLHUP; closing the whole socket does.
            pollfd p{c, POLLOUT, 0};
            return ::poll(&p, 1, 0) >= 0 && !(p.revents & (POLLHUP | POLLERR));
          };
          // The answer is sent only after take has said yes. Otherwise the connection closes
          // without one, and the launcher reports not_taken.
          if (launch && take(std::move(*launch), still_waiting)) write_all(c, "ok\n");
        }
        ::close(c);
      }
    }).detach();
    return Instance::first;
  }
  int lock_error = errno;
  ::close(lock_fd);
  if (lock_error != EWOULDBLOCK)
    return util::fail("cannot lock " + lock_path.string() + ": " + std::strerror(lock_error));

  // Another instance holds the lock; it may still be starting, so retry the connection until the
  // deadline, which also bounds the wait for its answer.
  std::string message = encode_launch(launch);
  if (message.size() > max_launch_message) return Instance::too_large;
  auto until = std::chrono::steady_clock::now() + timeout;
  auto set_timeouts = [&](int fd) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
    // A timeval of zero means no timeout at all, so at least one millisecond is set even past the
    // deadline. With 9.75 seconds left, tv is {9, 750000}.
    if (left.count() < 1000) left = std::chrono::microseconds(1000);
    timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  };
  // Each try uses a fresh socket and failed ones are 50 ms apart. If the holder never listens, the
  // loop ends at the deadline with not_taken.
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return util::fail(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      if (!peer_is_me(fd)) {
        ::close(fd);
        return util::fail("the running instance's socket belongs to another user");
      }
      set_timeouts(fd);
      // Shutting down the sending side marks the end of the message; the instance reads until
      // then. The other direction stays open for the answer.
      bool sent = write_all(fd, message);
      ::shutdown(fd, SHUT_WR);
      std::string reply;
      while (sent && reply.size() < 3 && std::chrono::steady_clock::now() < until) {
        set_timeouts(fd);
        std::string more = read_all(fd, 16);
        if (more.empty()) break;
        reply += more;
      }
      ::close(fd);
      // Only the complete answer counts; a timeout, an early close or a partial answer is
      // not_taken.
      return reply == "ok\n" ? Instance::handed_over : Instance::not_taken;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= until) return Instance::not_taken;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace host::linux_host
