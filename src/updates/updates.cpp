/*
 * Carries a self-update from check to restart. A check fetches the release manifest and puts a
 * newer release into the Offer, the state shared by the page, the menu and the threads;
 * install_update claims that offer and hands a copy to a worker, which downloads, verifies,
 * installs and restarts. Changes to the offer end in tell_page, which locks the offer's mutex
 * again through status, so its callers must have let the mutex go. The parts find each other
 * through the host: plugin has to run before watch, and Home must be registered before a check can
 * succeed.
 */
#include "updates/updates.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <thread>

#include "config/configuration.h"
#include "host/autostart.h"
#include "updates/http.h"
#include "updates/install.h"
#include "updates/minisign.h"
#include "updates/release.h"
#include "updates/schedule.h"

namespace updates {

namespace {

Offer& offer_of(host::Host& host) { return host.state<Offer>("updates::Offer"); }

// Falls back to the built-in version text when no Settings are registered, so status can answer
// without the updater.
util::SemVer running_version(host::Host& host) {
  if (auto s = host.try_state<Settings>()) return s->running_version;
  auto v = util::SemVer::parse(config::version_text);
  assert(v && "the package version parses");
  return *v;
}

std::string user_agent(const Settings& s) { return "sorvi-updater/" + s.running_version.to_string(); }

const char* state_name(PhaseTag tag) {
  switch (tag) {
    case PhaseTag::available: return "available";
    case PhaseTag::downloading: return "downloading";
    case PhaseTag::failed: return "failed";
  }
  return "available";
}

// Stores a check's result unless a download runs; whether a release is on offer afterwards.
bool store(host::Host& host, std::optional<Release> found) {
  Offer& offer = offer_of(host);
  const bool any = found.has_value();
  {
    std::lock_guard lock(offer.mutex);
    // The release being downloaded stays on offer, since set_phase writes its progress to whatever
    // is held. Nothing changed, so the page is not told, and true is right because a release is on
    // offer.
    if (offer.held && offer.held->second.tag == PhaseTag::downloading) return true;
    // A found release starts over as available, even after a failed attempt at the same version; a
    // check that finds nothing clears the offer.
    if (found) offer.held.emplace(std::move(*found), Phase::available());
    else offer.held.reset();
  }
  // Outside the lock's block, because tell_page reaches status, which locks the same non-recursive
  // mutex and would deadlock.
  tell_page(host, false);
  return any;
}

// A file's bytes, mapped read-only for as long as this lives.
class Mapped {
 public:
  Mapped() = default;
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  ~Mapped() {
    if (m_data) ::munmap(m_data, m_size);
  }
  static util::Result<std::unique_ptr<Mapped>> of(const std::filesystem::path& file) {
    auto m = std::make_unique<Mapped>();
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return util::fail("could not read " + file.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Kept before the close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return util::fail("could not read " + file.string() + ": " + std::strerror(e));
    }
    m->m_size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file stays unmapped: bytes() is then an empty
    // span and the destructor has nothing to unmap.
    if (m->m_size > 0) {
      void* p = ::mmap(nullptr, m->m_size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        const int e = errno;
        ::close(fd);
        return util::fail("could not read " + file.string() + ": " + std::strerror(e));
      }
      // The mapping holds the file by itself, so the descriptor can be closed, and even the file's
      // name removed, while the bytes are in use.
      m->m_data = p;
    }
    ::close(fd);
    return m;
  }
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(m_data), m_size}; }

 private:
  void* m_data = nullptr;
  std::size_t m_size = 0;
};

// Streams the release's download into `file` (created new, readable only by the user), within the
// installer's bound.
util::Result<void> download(const Settings& s, const Release& release, const std::filesystem::path& file,
                            std::function<void(std::size_t, std::optional<std::uint64_t>)> on_piece) {
  // O_EXCL makes an existing entry of this name an error instead of writing into it.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return util::fail("could not create " + file.string() + ": " + std::strerror(errno));
  http::Request request{release.url, {"Accept: application/octet-stream"}, user_agent(s), false, s.ca_file,
                        std::move(on_piece)};
  request.limit = s.installer_limit;
  request.what = "the installer";
  request.sink = [&](std::span<const char> piece) -> util::Result<void> {
    // write may take less than it was given: of a 10-byte piece it may take 4, and the loop goes
    // on with the other 6. An interrupted call is repeated, and a result of 0, which sets no
    // errno, is reported as EIO.
    while (!piece.empty()) {
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return util::fail("could not write " + file.string() + ": " + std::strerror(n < 0 ? errno : EIO));
      piece = piece.subspan(static_cast<std::size_t>(n));
    }
    return {};
  };
  auto response = http::get(request);
  // Closed before any outcome is looked at, so no return leaks the descriptor. The close can bring
  // up a delayed write error; it is reported last, after a transfer error or a bad status, which
  // explain more.
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (!response) return util::fail(response.error());
  if (response->status < 200 || response->status > 299)
    return util::fail("the download failed with status " + std::to_string(response->status));
  if (closed != 0) return util::fail("could not write " + file.string() + ": " + std::strerror(closed));
  return {};
}

// The program to start once the new version is in place.
util::Result<std::string> installed_program(host::Host& host) {
  auto autostart = host.try_state<host::Autostart>();
  if (!autostart) return util::fail("the program's path is not known");
  return autostart->program();
}

constexpr std::string_view not_an_appimage = "sorvi was not started from an AppImage, so the new AppImage cannot replace it";

// Downloads into `folder`, verifies and installs the release; the program to restart with, once
// installed.
util::Result<std::string> install_from(host::Host& host, const Settings& s, const Release& release,
                                       const std::filesystem::path& folder,
                                       std::function<void(std::size_t, std::optional<std::uint64_t>)> on_piece) {
  const std::string version = release.version.to_string();
  std::error_code ec;
  // The download goes to a file as it arrives and is checked from there.
  const auto file = folder / (s.product_name + "-" + version + "-download");
  if (auto got = download(s, release, file, std::move(on_piece)); !got) return util::fail(got.error());
  auto body = Mapped::of(file);
  if (!body) return util::fail(body.error());
  // The signature is checked over the whole file before its format is looked at, so detect,
  // replace and write work on bytes that passed the check.
  auto trusted = minisign::verify_base64(s.pubkey, release.signature, (*body)->bytes());
  if (!trusted) return util::fail(trusted.error());
  // A valid signature alone does not tie the file to the version on offer; the trusted comment
  // returned by the verification is compared with it here.
  if (auto ok = minisign::check_signed_version(*trusted, version, s.require_signed_version); !ok)
    return util::fail(ok.error());
  auto kind = install::detect((*body)->bytes());
  if (!kind) return util::fail("the download is not an installer of a known format");
  // Everything from here on is verified.
  if (*kind == install::Kind::executable) {
    // A new AppImage takes the running one's place; nothing is started from a temporary folder.
    if (!s.appimage) return util::fail(std::string(not_an_appimage));
    auto replaced = install::replace(*s.appimage, (*body)->bytes());
    body->reset();
    if (!replaced) return util::fail(replaced.error());
    // The AppImage keeps its path, so restarting with the old path starts the new version.
    return s.appimage->string();
  }
  // The checked bytes stay mapped while the installer is written from them; the download's own
  // name goes, so the folder holds only the installer (or the archive's entries).
  std::filesystem::remove(file, ec);
  auto installer = install::write((*body)->bytes(), *kind, folder, s.product_name, version);
  body->reset();
  if (!installer) return util::fail(installer.error());
  // A download that is itself an AppImage has returned above, so an executable here was produced
  // by install::write from a download of another kind. It lies in the temporary folder and is
  // copied over the running AppImage, not started from there.
  if (installer->kind == install::Kind::executable) {
    if (!s.appimage) return util::fail(std::string(not_an_appimage));
    auto image = Mapped::of(installer->path);
    if (!image) return util::fail(image.error());
    if (auto ok = install::replace(*s.appimage, (*image)->bytes()); !ok) return util::fail(ok.error());
    return s.appimage->string();
  }
  // The package manager installs the package and is waited for: a declined consent is a failure.
  if (::access(s.pkexec.c_str(), X_OK) != 0)
    return util::fail("the package cannot be installed: " + s.pkexec.string() +
                      " is missing; install the package pkexec and try again");
  auto status = s.run(install::deb_argv(installer->path, s.pkexec));
  if (!status) return util::fail(status.error());
  // pkexec ends with 126 when the consent dialog is dismissed and 127 when authorization is not
  // obtained, so these two get the extra hint. Another status, such as 1 from dpkg, is reported as
  // the bare number.
  if (*status != 0)
    return util::fail("the package was not installed: pkexec dpkg --install ended with status " +
                      std::to_string(*status) +
                      (*status == 126 || *status == 127 ? " (the administrator's consent was not given)" : ""));
  return installed_program(host);
}

// One attempt in a temporary folder of its own, which goes with everything in it once the attempt
// ends, whatever its outcome: only the installed program stays.
util::Result<std::string> download_and_install(host::Host& host, const Settings& s, const Release& release,
                                               std::function<void(std::size_t, std::optional<std::uint64_t>)> on_piece) {
  std::error_code ec;
  // ec is set only by the lookup of the system's folder; with temp_dir given it stays clear and
  // the next test passes.
  const std::filesystem::path parent = s.temp_dir.empty() ? std::filesystem::temp_directory_path(ec) : s.temp_dir;
  if (ec) return util::fail("there is no temporary folder: " + ec.message());
  auto folder = install::make_folder(parent, s.product_name, release.version.to_string());
  if (!folder) return util::fail(folder.error());
  auto installed = install_from(host, s, release, *folder, std::move(on_piece));
  // Runs after success and failure alike. The returned path names the AppImage or the installed
  // program, not a file in this folder, and a failed removal is logged without changing the
  // outcome.
  std::filesystem::remove_all(*folder, ec);
  if (ec) std::fprintf(stderr, "the update's temporary folder %s could not be removed: %s\n", folder->c_str(),
                       ec.message().c_str());
  return installed;
}

// The worker's body. Success ends in the restart; every other path falls through to the end, where
// the error is logged and the phase becomes failed, which lets install_update try again.
void run_install(host::Host& host, const Release& release) {
  auto s = host.try_state<Settings>();
  // Starts as a failure, so missing Settings take the same way out as a failed install.
  util::Result<std::string> result = util::fail("the updater is not available");
  if (s) {
    std::uint64_t received = 0;
    result = download_and_install(host, *s, release, [&](std::size_t piece, std::optional<std::uint64_t> total) {
      // Pieces arrive as sizes, so the sum is kept here. set_phase drops a repeated percentage, so
      // many small pieces within one percent tell the page once.
      received += piece;
      if (auto p = install::percent(received, total)) set_phase(host, Phase::downloading(*p));
    });
  }
  // A success can only come from the branch above, so s is not null here.
  if (result) {
    // The new version is in place: the exit clean-up runs, and it takes this process's place.
    auto restarted = host.restart(*result, s->current_args);
    if (restarted) return;
    result = util::fail("the new version is installed but could not be started: " + restarted.error());
  }
  std::fprintf(stderr, "update failed: %s\n", result.error().c_str());
  set_phase(host, Phase::failed());
}

}  // namespace

// ---- Settings -------------------------------------------------------------------------------------

Settings Settings::built_in(const std::vector<std::string>& args) {
  Settings s;
  std::error_code ec;
  s.product_name = config::product_name;
  auto version = util::SemVer::parse(config::version_text);
  assert(version && "the package version parses");
  s.running_version = *version;
  // Without a usable configuration the key stays unset and require_signed_version keeps its
  // default, true.
  auto configuration = config::build_configuration();
  if (configuration) {
    s.pubkey = configuration->updater_pubkey();
    s.require_signed_version = configuration->updater_require_signed_version();
  }
  s.installer_kind = SORVI_INSTALLER_KIND;
  // Set by the AppImage runtime to the file it runs from: the file a new AppImage replaces.
  if (const char* image = std::getenv("APPIMAGE"); image && *image == '/' && std::filesystem::is_regular_file(image, ec))
    s.appimage = image;
  // The program path is dropped: {"sorvi", "--x"} leaves {"--x"}. The size test keeps begin() + 1
  // within range for an empty list.
  if (args.size() > 1) s.current_args.assign(args.begin() + 1, args.end());
  return s;
}

void plugin(host::Host& host, Settings settings) {
  // A runner handed in by the caller is kept; install_from calls run without testing it, so it
  // must be filled before the settings are registered.
  if (!settings.run) settings.run = &install::run;
  host.manage(std::make_shared<Settings>(std::move(settings)));
}

// ---- Offer and status -----------------------------------------------------------------------------

util::Json status(host::Host& host) {
  util::Json update = nullptr;
  {
    // The lock covers just the reading of the offer and ends with this block. Callers must not
    // hold the mutex.
    Offer& offer = offer_of(host);
    std::lock_guard lock(offer.mutex);
    if (offer.held) {
      const Phase phase = offer.held->second;
      update = {{"progress", phase.tag == PhaseTag::downloading ? phase.percent : 0},
                {"state", state_name(phase.tag)},
                {"version", offer.held->first.version.to_string()}};
    }
  }
  return {{"update", std::move(update)}, {"version", running_version(host).to_string()}};
}

util::Json app_update(host::Host& host) { return status(host); }

void set_phase(host::Host& host, Phase phase) {
  Offer& offer = offer_of(host);
  {
    std::lock_guard lock(offer.mutex);
    // A phase without a release has nothing to describe and is dropped.
    if (!offer.held) return;
    Phase& stored = offer.held->second;
    // The percentage counts only while downloading: from 41 to 41 is no change, from 41 to 42 is,
    // and failed after failed is none.
    const bool changed = stored.tag != phase.tag || (phase.tag == PhaseTag::downloading && stored.percent != phase.percent);
    if (!changed) return;
    stored = phase;
  }
  tell_page(host, false);
}

// The dumped JSON stands in the script as a JavaScript expression. The replace handler turns
// invalid UTF-8 into the replacement character, where the default handler would throw.
std::string event_script(const util::Json& detail) {
  return "dispatchEvent(new CustomEvent('sorvi:update', { detail: " +
         detail.dump(-1, ' ', false, util::Json::error_handler_t::replace) + " }));";
}

void tell_page(host::Host& host, bool asked) {
  host::Window* window = host.window(host::main_window_label);
  if (!window) return;
  util::Json detail = status(host);
  detail["asked"] = asked;
  window->eval(event_script(detail));
}

// ---- Checks ---------------------------------------------------------------------------------------

util::Result<bool> check(host::Host& host) {
  auto s = host.try_state<Settings>();
  if (!s) return util::fail("the updater is not available");
  auto home = host.try_state<Home>();
  if (!home) return util::fail("the web application's address is not known yet");
  auto endpoint = release::endpoint(home->url);
  if (!endpoint) return util::fail(endpoint.error());
  const auto platform = release::this_platform(s->installer_kind);
  auto url = util::url::parse(release::replace_placeholders(endpoint->href(), s->running_version, platform));
  if (!url) return util::fail(url.error());
  // Tested again on the final address, since the placeholders were replaced and the text parsed
  // anew after endpoint accepted it.
  if (url->scheme != "https") return util::fail(std::string(release::insecure_endpoint_text));
  http::Request request{url->href(), {"Accept: application/json"}, user_agent(*s), true, s->ca_file, {}};
  request.limit = release::manifest_limit;
  request.what = "the release manifest";
  auto answer = http::get(request);
  if (!answer) return util::fail(answer.error());
  // An empty result is a success too: it means no newer release, and store then clears the offer
  // unless a download runs.
  auto found = release::evaluate({answer->status, std::move(answer->body)}, s->running_version, platform);
  if (!found) return util::fail(found.error());
  return store(host, std::move(*found));
}

util::Result<util::Json> check_for_update(host::Host& host) {
  auto checked = check(host);
  if (!checked) return util::fail(checked.error());
  // Read afresh rather than built from the check's result, so a download already running shows up
  // with its progress.
  return status(host);
}

void tell(host::Host& host, std::string title, std::string message) {
  host.message({std::move(title), std::move(message), host::DialogKind::info, host::DialogButtons::ok,
                std::string(host::main_window_label)},
               nullptr);
}

void check_now(host::Host& host) {
  // The thread is detached and keeps a reference, so the host must outlive the check.
  std::thread([&host] {
    auto checked = check(host);
    if (!checked) {
      std::fprintf(stderr, "update check failed: %s\n", checked.error().c_str());
      tell(host, "Couldn\u2019t check for updates", "Check your connection and try again.");
    } else if (*checked) {
      host::bring_forward(host, host::main_window_label);
      // The check has already sent the event with asked false; this second one, with asked true,
      // marks the release as an answer to the user's request.
      tell_page(host, true);
    } else {
      tell(host, "sorvi is up to date", "You have the newest version, " + running_version(host).to_string() + ".");
    }
  }).detach();
}

// ---- Install --------------------------------------------------------------------------------------

void install_update(host::Host& host) {
  Offer& offer = offer_of(host);
  std::optional<Release> copy;
  {
    std::lock_guard lock(offer.mutex);
    if (!offer.held || offer.held->second.tag == PhaseTag::downloading) return;
    // Test and claim happen under one lock, so of two calls at the same time one starts a worker
    // and the other returns. A failed phase passes the test, which makes a retry possible.
    offer.held->second = Phase::downloading(0);
    // The worker gets its own copy, so it reads the release without holding the mutex.
    copy = offer.held->first;
  }
  tell_page(host, false);
  std::thread([&host, release = std::move(*copy)] { run_install(host, release); }).detach();
}

// ---- Schedule -------------------------------------------------------------------------------------

void Focus::send() {
  {
    std::lock_guard lock(m_mutex);
    // Counted rather than flagged, so a focus gain that comes while a check runs is still there
    // for the next wait.
    ++m_pending;
  }
  m_ready.notify_one();
}

bool Focus::wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(m_mutex);
  auto ready = [this] { return m_pending > 0; };
  // The predicate is tested before sleeping and after each wake-up, so an earlier message returns
  // at once and a spurious wake-up does not end the wait.
  if (deadline) m_ready.wait_until(lock, *deadline, ready);
  else m_ready.wait(lock, ready);
  if (m_pending == 0) return false;
  // Takes one message and leaves the rest: with 2 pending, this call and the next both return true
  // without waiting.
  --m_pending;
  return true;
}

std::size_t Focus::pending() const {
  std::lock_guard lock(m_mutex);
  return m_pending;
}

void watch(host::Host& host) {
  auto focus = std::make_shared<Focus>();
  // If a Focus is already registered, that one is used, so the watcher waits on the same object
  // that window_focused sends to.
  if (!host.manage(focus)) focus = host.try_state<Focus>();
  if (!host.try_state<Settings>()) return;  // no updater registered: nothing to time
  std::thread([&host, focus] {
    schedule::Watcher watcher{
        [&host] {
          auto checked = check(host);
          if (!checked) std::fprintf(stderr, "update check failed: %s\n", checked.error().c_str());
          // Finding no newer release is also a success and leads to the six-hour interval; only an
          // error leads to the fifteen-minute one.
          return checked.has_value();
        },
        [] { return std::chrono::system_clock::now(); },
        [&focus] {
          // The slice runs on the steady clock, so setting the wall clock does not stretch it. The
          // schedule itself compares wall-clock times after each slice, which lets time spent in
          // suspend count.
          const auto now = std::chrono::steady_clock::now();
          const auto slice = std::chrono::seconds(schedule::wait_slice);
          std::optional<std::chrono::steady_clock::time_point> deadline;
          // Adding the slice near the clock's maximum would overflow; the wait then has no
          // deadline and ends with a focus message.
          if (now <= std::chrono::steady_clock::time_point::max() - slice) deadline = now + slice;
          return focus->wait_until(deadline);
        }};
    // Without a `more` function this does not return, so the closure's focus, which the wait
    // refers to, stays alive.
    watcher.run();
  }).detach();
}

void window_focused(host::Host& host) {
  // Before watch has registered a Focus, a focus gain is dropped.
  if (auto focus = host.try_state<Focus>()) focus->send();
}

}  // namespace updates
