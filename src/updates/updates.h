#pragma once
// Self-update: the one release on offer and its phase, the status told to the page, the checks
// (on a schedule, from the menu, from the page) and the install of a verified installer.
//
// Threads: every operation may be called from any thread. The offer's mutex is held only to read
// or write the offer, never while the page is told or a dialog is shown.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "util/json.h"
#include "util/result.h"
#include "util/semver.h"
#include "util/url.h"

namespace updates {

// The web application's base address, registered by the setup step.
struct Home {
  util::url::Url url;
};

// ---- The updater's settings --------------------------------------------------------------------

struct Settings {
  std::string product_name = "sorvi";
  util::SemVer running_version;           // the package version
  std::string pubkey;                     // Base64 text of the minisign public-key file
  bool require_signed_version = true;     // the trusted comment must name the offered version
  std::string installer_kind;             // what delivered this build ("appimage", "deb"); "" none
  std::vector<std::string> current_args;  // the program's arguments, without the program path
  std::filesystem::path temp_dir;         // "" for the system's temporary folder
  std::uint64_t installer_limit = 1ull << 30;  // no real installer comes near 1 GiB
  // The AppImage this program runs from (a new AppImage replaces it); none otherwise.
  std::optional<std::filesystem::path> appimage;
  // Certificates to trust instead of the system's store. Only tests set it; no user setting does.
  std::optional<std::filesystem::path> ca_file;
  // Asks for the administrator's consent to install a package; the package depends on it.
  std::filesystem::path pkexec = "/usr/bin/pkexec";
  // Runs the verified package's installer and waits for it: its exit status. The default runs it
  // without a shell.
  std::function<util::Result<int>(const std::vector<std::string>& argv)> run;

  // The built-in settings of this program, with its command-line arguments (program path first).
  static Settings built_in(const std::vector<std::string>& args);
};

// Registers the updater with `settings`. Without it, checks fail and the watcher does not start.
void plugin(host::Host& host, Settings settings);

// ---- The offer ---------------------------------------------------------------------------------

enum class PhaseTag : std::uint8_t { available = 0, downloading = 1, failed = 2 };

struct Phase {
  PhaseTag tag = PhaseTag::available;
  std::uint8_t percent = 0;  // meaningful only while downloading
  static Phase available() { return {PhaseTag::available, 0}; }
  static Phase downloading(std::uint8_t p) { return {PhaseTag::downloading, p}; }
  static Phase failed() { return {PhaseTag::failed, 0}; }
};

// One release found by a check: what the page is shown and what the install needs.
struct Release {
  std::string current_version;
  util::SemVer version;                 // printed without a leading "v"
  std::optional<std::string> pub_date;
  std::optional<std::string> notes;
  std::string url;                      // the installer's download address
  std::string signature;                // Base64 text of the minisign signature file
  util::Json manifest;
};

// The process-wide offer: nothing, or a release with its phase.
struct Offer {
  std::mutex mutex;
  std::optional<std::pair<Release, Phase>> held;
};

// The UpdateStatus object: {"update": null | {"progress", "state", "version"}, "version"}.
util::Json status(host::Host& host);
// Body of the page command `app_update`.
util::Json app_update(host::Host& host);
// Stores `phase` for the release on offer and tells the page, only when it changed.
void set_phase(host::Host& host, Phase phase);
// Fires "sorvi:update" in the main window with the status and "asked".
void tell_page(host::Host& host, bool asked);
// The script that fires the event with `detail`.
std::string event_script(const util::Json& detail);

// ---- Checks ------------------------------------------------------------------------------------

// One check: asks the update endpoint, stores the result unless a download runs, tells the page.
// True when a release is on offer afterwards.
util::Result<bool> check(host::Host& host);
// Body of the page command `check_for_update`: a check, then the UpdateStatus object.
util::Result<util::Json> check_for_update(host::Host& host);
// The menu's "Check for updates": a check on a thread of its own, reported in a dialog or by
// bringing the main window forward.
void check_now(host::Host& host);
// A message dialog; returns without waiting for it.
void tell(host::Host& host, std::string title, std::string message);

// ---- Install -----------------------------------------------------------------------------------

// Body of the page command `install_update`: on a thread of its own, downloads and verifies the
// release on offer, installs it (a package through the package manager, waited for; an AppImage
// in place of the running one) and restarts the program with its arguments. A failure, a declined
// consent included, leaves the program running with the phase failed.
void install_update(host::Host& host);

// ---- Schedule ----------------------------------------------------------------------------------

// The sending end of the queue of focus gains of the main window.
class Focus {
 public:
  void send();
  // Waits for one message until `deadline` (none: without end); true when one was taken.
  bool wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);
  std::size_t pending() const;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_ready;
  std::size_t m_pending = 0;
};

// Starts the update watcher for the life of the process and registers `Focus`.
void watch(host::Host& host);
// The main window gained the focus.
void window_focused(host::Host& host);

}  // namespace updates
