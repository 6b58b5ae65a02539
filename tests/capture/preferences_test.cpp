// The preferences: the file at first and later launches, damaged and foreign files, the atomic
// write, the shortcut rules and the page commands' rules and error texts, on the fake host.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "host/fake/fake_host.h"
#include "host/fake/fake_shortcuts.h"
#include "capture/preferences.h"

namespace fs = std::filesystem;
using util::Json;

namespace {

// State behind the callbacks that login() hands out. A test sets the answers here before a call
// and reads the effects after it.
struct LoginRecord {
  int first_launches = 0;
  bool first_launch_answer = true;
  bool on = false;
  std::vector<bool> set_calls;
  std::string fail_with;  // set fails with this text when not empty
};

// Each test gets a host of its own on a folder of its own. SetUp names that folder but does not
// create it, so a test that calls load() without write() starts as a first launch.
class Prefs : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random suffix keeps test processes that run side by side, or folders left by an aborted
    // run, from seeing each other's preferences.
    root = fs::temp_directory_path() / ("sorvi-prefs-" + std::to_string(rd()));
    dir = root / "app.sorvi.test";
    host = std::make_unique<host::fake::FakeHost>(host::Settings{"app.sorvi.test", "sorvi", {"sorvi"}}, dir);
    shortcuts = std::make_shared<host::fake::FakeShortcuts>();
    // The host and the test share this one service, so a test can read what was registered, or
    // take a shortcut away. It has to be in place before load(), which registers the stored
    // shortcut.
    host->manage<host::Shortcuts>(shortcuts);
  }
  void TearDown() override { fs::remove_all(root); }

  // The three callbacks are, in order: what to do on a first launch, whether start at login is on,
  // and switching it. They capture the fixture, so a second host given login() again goes on
  // counting in the same record.
  preferences::Login login() {
    return {
        [this](host::Host&) {
          ++record.first_launches;
          return record.first_launch_answer;
        },
        [this](host::Host&) -> util::Result<bool> { return record.on; },
        [this](host::Host&, bool on) -> util::Result<void> {
          record.set_calls.push_back(on);
          // A failure returns before `on` is changed, as a refused switch leaves the system as it
          // was.
          if (!record.fail_with.empty()) return util::fail(record.fail_with);
          record.on = on;
          return {};
        },
    };
  }
  // Creates the folder too, so a load() after this is no first launch. The stream is a temporary
  // that closes at the end of its statement, so the text is on disk when the caller goes on.
  void write(const std::string& text) {
    fs::create_directories(dir);
    std::ofstream(dir / "preferences.json", std::ios::binary) << text;
  }
  // Returns the exact bytes, so tests can compare whole files. A file that is missing gives an
  // empty string, not an error.
  std::string read() {
    std::ifstream in(dir / "preferences.json", std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool file_exists() { return fs::exists(dir / "preferences.json"); }
  std::shared_ptr<preferences::Preferences> prefs() { return host->try_state<preferences::Preferences>(); }
  // The list holds the canonical spelling from to_text, whatever spelling the user or the file
  // had.
  std::vector<std::string> registered() {
    std::vector<std::string> out;
    for (const auto& a : shortcuts->registered()) out.push_back(host::to_text(a));
    return out;
  }

  fs::path root, dir;
  std::unique_ptr<host::fake::FakeHost> host;
  std::shared_ptr<host::fake::FakeShortcuts> shortcuts;
  LoginRecord record;
};

TEST_F(Prefs, FirstLaunchSwitchesStartAtLoginOnAndWritesTheDefaults) {
  preferences::load(*host, login());
  EXPECT_EQ(record.first_launches, 1);
  // Compares the whole text: the keys come in alphabetical order without spaces, and an unset
  // folder is written as null.
  EXPECT_EQ(read(), R"({"icon":"classic","loginDefault":true,"saveTo":null,"shortcut":"Alt+Shift+KeyT"})");
  EXPECT_EQ(registered(), std::vector<std::string>{"Alt+Shift+KeyT"});
  // The next start has run before: nothing is switched or written again.
  auto host2 = std::make_unique<host::fake::FakeHost>(host::Settings{"app.sorvi.test", "sorvi", {}}, dir);
  host2->manage<host::Shortcuts>(std::make_shared<host::fake::FakeShortcuts>());
  preferences::load(*host2, login());
  // Still 1, although the second host shares the record: the folder and file left by the first
  // load() mark this start as a later one.
  EXPECT_EQ(record.first_launches, 1);
}

// The existing folder, not the missing file, decides that this is no first launch. The defaults
// then hold in memory and nothing is written.
TEST_F(Prefs, AFolderWithOtherFilesButNoPreferencesLeavesStartAtLoginAlone) {
  fs::create_directories(dir);
  std::ofstream(dir / ".window-state.json") << "{}";
  preferences::load(*host, login());
  EXPECT_EQ(record.first_launches, 0);
  EXPECT_FALSE(file_exists());
  EXPECT_TRUE(prefs()->values().login_default);
}

// A stored false means that switching on did not succeed before, so the callback is asked again
// even though both folder and file exist.
TEST_F(Prefs, AFileThatSaysFalseTriesAgainAndStoresTheAnswer) {
  write(R"({"loginDefault":false})");
  record.first_launch_answer = false;
  preferences::load(*host, login());
  EXPECT_EQ(record.first_launches, 1);
  EXPECT_EQ(Json::parse(read())["loginDefault"], false);
}

// A bad value costs that value alone. In the first row "neon" becomes "classic" and "extra" is
// ignored, while the shortcut and folder beside them are kept. An empty saveTo stays an empty
// string, distinct from null, and "Alt+KeyT" falls back because it has one modifier where two are
// needed.
TEST_F(Prefs, ValuesFallBackOneByOne) {
  struct Case {
    const char* text;
    preferences::Values values;
  } cases[] = {
      {R"({"shortcut":"Control+Alt+KeyP","icon":"neon","saveTo":"/tmp/shots","loginDefault":true,"extra":[1]})",
       {"Control+Alt+KeyP", "classic", "/tmp/shots", true}},
      {R"({"shortcut":"Alt+KeyT","saveTo":"","loginDefault":true})", {"Alt+Shift+KeyT", "classic", "", true}},
      {R"({"shortcut":5,"saveTo":7,"loginDefault":"yes"})", {"Alt+Shift+KeyT", "classic", std::nullopt, true}},
      {R"({"shortcut":"F9","saveTo":null,"loginDefault":false})", {"F9", "classic", std::nullopt, false}},
      {R"({"shortcut":"Alt+Shi)", {"Alt+Shift+KeyT", "classic", std::nullopt, true}},  // damaged
      {R"(["shortcut"])", {"Alt+Shift+KeyT", "classic", std::nullopt, true}},
      {"", {"Alt+Shift+KeyT", "classic", std::nullopt, true}},
  };
  // The second argument is the login default for texts that hold no usable one: "yes" is no
  // boolean, so that row ends as true.
  for (const auto& c : cases) EXPECT_EQ(preferences::read_values(c.text, true), c.values) << c.text;
  EXPECT_FALSE(preferences::read_values("not json", false).login_default);
}

TEST_F(Prefs, RoundTripThroughTheFile) {
  write(R"({"icon":"classic","loginDefault":true,"saveTo":"/home/me/Shots","shortcut":"Control+Shift+Digit4"})");
  preferences::load(*host, login());
  ASSERT_TRUE(preferences::set_save_to(*host, "/home/me/Pictures ü"));
  EXPECT_EQ(read(),
            R"({"icon":"classic","loginDefault":true,"saveTo":"/home/me/Pictures ü","shortcut":"Control+Shift+Digit4"})");
  // The fallback passed here is false while the file says true, so equality shows that the value
  // was read from the file.
  EXPECT_EQ(preferences::read_values(read(), false), prefs()->values());
  ASSERT_TRUE(preferences::set_save_to(*host, std::nullopt));
  EXPECT_EQ(Json::parse(read())["saveTo"], nullptr);
}

TEST_F(Prefs, SaveReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  // If the new text were written over the start of this one without cutting it off, a tail of x
  // would remain and the result would not be valid JSON.
  write(std::string(10000, 'x'));  // longer than what replaces it
  preferences::load(*host, login());
  ASSERT_TRUE(preferences::set_app_icon(*host, "classic"));
  EXPECT_TRUE(Json::accept(read()));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // One expected name, so the unspecified order of the directory iterator does not matter.
  EXPECT_EQ(names, std::vector<std::string>{"preferences.json"});
}

TEST_F(Prefs, SaveFailuresAreReported) {
  preferences::load(*host, login());
  fs::remove_all(dir);
  // A plain file where a parent folder is needed makes creating the folder below it fail, whatever
  // rights the user running the test has. The root exists because the first launch above wrote
  // into it.
  std::ofstream(root / "blocker") << "";
  auto blocked = std::make_unique<host::fake::FakeHost>(host::Settings{}, root / "blocker" / "app");
  // The state is put in by hand, without load(), so save() is the first call to touch this path.
  blocked->manage(std::make_shared<preferences::Preferences>(preferences::Values{}));
  auto saved = preferences::save(*blocked);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("Not a directory"), std::string::npos) << saved.error();

  auto nowhere = std::make_unique<host::fake::FakeHost>(host::Settings{}, fs::path{});
  nowhere->manage(std::make_shared<preferences::Preferences>(preferences::Values{}));
  EXPECT_EQ(preferences::save(*nowhere).error(), "No config folder");
  // The setter passes on the error text of save() unchanged.
  EXPECT_EQ(preferences::set_save_to(*nowhere, "/x").error(), "No config folder");
}

// Runs the same texts against both platforms' rules. A function key may stand alone; other keys
// need two modifiers, and Super alone with a key is not enough. An unknown or repeated modifier,
// or a missing key, gives the bad key message, even where the modifiers would be enough.
TEST(ShortcutRules, Table) {
  constexpr const char* two_win = "Use two of Ctrl, Alt, Shift, Win and a key";
  constexpr const char* two_super = "Use two of Ctrl, Alt, Shift, Super and a key";
  constexpr const char* bad_key = "This key can\u2019t be used";
  struct Case {
    const char* text;
    const char* windows;  // nullptr: accepted
    const char* linux;
  } cases[] = {
      {"Alt+Shift+KeyT", nullptr, nullptr},
      {"F9", nullptr, nullptr},
      {"Alt+F9", nullptr, nullptr},
      {"F24", nullptr, nullptr},
      {"Control+Shift+Super+KeyS", nullptr, nullptr},
      {"ctrl+alt+t", nullptr, nullptr},
      {"Alt+KeyT", two_win, two_super},
      {"KeyT", two_win, two_super},
      {"Super+KeyT", two_win, two_super},
      // Reserved by the other platform only; here a taken shortcut fails when it is registered.
      {"Shift+Super+KeyS", "Windows uses this shortcut", nullptr},
      {"Super+Shift+s", "Windows uses this shortcut", nullptr},
      {"F25", bad_key, bad_key},
      {"Alt+Shift+", bad_key, bad_key},
      {"Alt+Shift+Banana", bad_key, bad_key},
      {"Hyper+Shift+KeyT", bad_key, bad_key},
      {"Alt+Alt+KeyT", bad_key, bad_key},
      {"", bad_key, bad_key},
  };
  // Turns success and failure into one string, so a mismatch prints the message that came instead.
  auto answer = [](const util::Result<void>& r) { return r ? std::string("accepted") : r.error(); };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(preferences::parse(c.text, preferences::WINDOWS_SHORTCUTS)), c.windows ? c.windows : "accepted")
        << c.text;
    EXPECT_EQ(answer(preferences::parse(c.text, preferences::LINUX_SHORTCUTS)), c.linux ? c.linux : "accepted")
        << c.text;
    // Without a rule set, parse() must answer as the Linux rules do.
    EXPECT_EQ(answer(preferences::parse(c.text)), c.linux ? c.linux : "accepted") << c.text;
  }
}

// Tests the grammar alone, without the two modifier rule: "F1" passes by itself. Modifiers are
// reordered, so "shift+alt+t" becomes "Alt+Shift+KeyT", and aliases are resolved, so "Meta"
// becomes "Super". The key must come last, and function keys start at F1 without leading zeros.
TEST(Accelerator, ParsesIntoCanonicalParts) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  } cases[] = {
      {"Alt+Shift+KeyT", "Alt+Shift+KeyT"},
      {"shift+alt+t", "Alt+Shift+KeyT"},
      {"CommandOrControl+Shift+Digit1", "Control+Shift+Digit1"},
      {"Ctrl+Super+1", "Control+Super+Digit1"},
      {"Meta+Alt+ArrowUp", "Alt+Super+ArrowUp"},
      {"Alt+Shift+Space", "Alt+Shift+Space"},
      {"Control+Alt+PrintScreen", "Control+Alt+PrintScreen"},
      {"Alt+Shift+Numpad5", "Alt+Shift+Numpad5"},
      {" Alt + Shift + KeyT ", "Alt+Shift+KeyT"},
      {"F1", "F1"},
      {"F0", nullptr},
      {"F012", nullptr},
      {"Alt++KeyT", nullptr},
      {"Alt+Shift", nullptr},
      {"KeyT+Alt", nullptr},
      {"Alt+Shift+KeyTT", nullptr},
      {"+", nullptr},
  };
  for (const auto& c : cases) {
    auto a = host::parse_accelerator(c.text);
    if (c.canonical) {
      // Has to be an ASSERT, since the next line dereferences the result.
      ASSERT_TRUE(a) << c.text << ": " << a.error();
      EXPECT_EQ(host::to_text(*a), c.canonical) << c.text;
    } else {
      EXPECT_FALSE(a) << c.text;
    }
  }
}

TEST_F(Prefs, ListenRegistersShowsAndPauses) {
  preferences::load(*host, login());
  auto made = preferences::capture_item(*host, "capture");
  ASSERT_TRUE(made);
  // The item is fetched once and kept: the later checks show that pausing and resuming update an
  // item already handed out.
  auto item = *made;
  EXPECT_EQ(item->id(), "capture");
  EXPECT_EQ(item->text(), "Take Screenshot");
  EXPECT_TRUE(item->enabled());
  EXPECT_EQ(item->accelerator(), "Alt+Shift+KeyT");
  ASSERT_TRUE(preferences::pause_capture_shortcut(*host, true));
  EXPECT_TRUE(registered().empty());
  // A paused shortcut is removed from the item as well, so the menu does not show keys that do
  // nothing.
  EXPECT_EQ(item->accelerator(), std::nullopt);
  ASSERT_TRUE(preferences::pause_capture_shortcut(*host, false));
  EXPECT_EQ(registered(), std::vector<std::string>{"Alt+Shift+KeyT"});
  EXPECT_EQ(item->accelerator(), "Alt+Shift+KeyT");

  // A failing unregister stops there: the items keep their accelerator.
  shortcuts->set_unregister_fails(true);
  // Switching off unregisters first and touches the items only if that worked, so they still show
  // the shortcut that remains in force.
  EXPECT_EQ(preferences::listen(*host, false).error(), "the service is gone");
  EXPECT_EQ(item->accelerator(), "Alt+Shift+KeyT");
}

TEST_F(Prefs, SetCaptureShortcut) {
  preferences::load(*host, login());
  // Refused: the message, the old shortcut on again (undoing a pause), nothing written.
  ASSERT_TRUE(preferences::pause_capture_shortcut(*host, true));
  std::string before = read();
  EXPECT_EQ(preferences::set_capture_shortcut(*host, "Alt+KeyQ").error(), "Use two of Ctrl, Alt, Shift, Super and a key");
  EXPECT_EQ(registered(), std::vector<std::string>{"Alt+Shift+KeyT"});
  EXPECT_EQ(read(), before);

  // Held by another program: "Another app uses this shortcut", the old one back.
  shortcuts->take("Control+Alt+KeyP");
  // This text passes the rules and fails only at registration, a later step than the refusal
  // above, yet the old shortcut must return in the same way.
  EXPECT_EQ(preferences::set_capture_shortcut(*host, "Control+Alt+KeyP").error(), "Another app uses this shortcut");
  EXPECT_EQ(registered(), std::vector<std::string>{"Alt+Shift+KeyT"});
  EXPECT_EQ(prefs()->shortcut(), "Alt+Shift+KeyT");

  // Accepted: registered and saved as the user wrote it.
  ASSERT_TRUE(preferences::set_capture_shortcut(*host, "control+alt+KeyO"));
  // The service gets the canonical form, while the file keeps the spelling that was typed.
  EXPECT_EQ(registered(), std::vector<std::string>{"Control+Alt+KeyO"});
  EXPECT_EQ(Json::parse(read())["shortcut"], "control+alt+KeyO");
}

TEST_F(Prefs, PageCommands) {
  preferences::load(*host, login());
  // Set behind the program's back: openAtLogin in the answer must come from asking the callback,
  // not from the stored loginDefault.
  record.on = true;
  EXPECT_EQ(preferences::preferences(*host).dump(),
            R"({"defaultShortcut":"Alt+Shift+KeyT","icon":"classic","icons":["classic"],"openAtLogin":true,)"
            R"("saveTo":null,"shortcut":"Alt+Shift+KeyT"})");
  ASSERT_TRUE(preferences::set_save_to(*host, ""));
  // An empty folder text is kept as it is and not turned into null.
  EXPECT_EQ(preferences::preferences(*host)["saveTo"], "");

  // Taken after the folder change, so the two comparisons below cover just the refused icon and
  // the login switch.
  std::string before = read();
  EXPECT_EQ(preferences::set_app_icon(*host, "neon").error(), "No such icon");
  EXPECT_EQ(read(), before);

  ASSERT_TRUE(preferences::set_open_at_login(*host, false));
  EXPECT_FALSE(record.on);
  EXPECT_EQ(read(), before);  // start at login is not a preference of the file
  record.fail_with = "the autostart folder cannot be written";
  EXPECT_EQ(preferences::set_open_at_login(*host, true).error(), "the autostart folder cannot be written");
}

TEST_F(Prefs, AShortcutThatCannotBeRegisteredAtStartLeavesTheProgramRunning) {
  write(R"({"icon":"classic","loginDefault":true,"saveTo":null,"shortcut":"Alt+Shift+KeyT"})");
  // Must come before load(), which is where registration is tried.
  shortcuts->take("Alt+Shift+KeyT");
  testing::internal::CaptureStderr();
  preferences::load(*host, login());
  // The failure is reported as one line on stderr, compared whole with its line end, and load()
  // still returns normally.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "the screenshot shortcut is off: Another app uses this shortcut\n");
  // The preferences are in the host despite the failure, so the page commands can still be used to
  // choose another shortcut.
  EXPECT_TRUE(prefs());
}

}  // namespace
