// The eight capture and preferences commands through the command handler: their arguments, answers
// and error texts as the page receives them.
#include <gtest/gtest.h>

#include <random>

#include "shell/app.h"
#include "capture/capture.h"
#include "shell/commands.h"
#include "host/fake/fake_host.h"
#include "host/fake/fake_shortcuts.h"
#include "shell/inbox.h"
#include "capture/preferences.h"

namespace fs = std::filesystem;
using util::Json;

namespace {

// Drives page commands through the real command handler on a fake host and compares each answer,
// success or error text, as JSON. SetUp wires the permission hook, the handler, the shortcut
// service and the capture callbacks, then loads the preferences. Each test gets a fresh fixture,
// but the calls within one test share its state, so their order matters.
class PageCommands : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random suffix keeps runs from sharing saved preferences; TearDown removes the directory.
    dir = fs::temp_directory_path() / ("sorvi-prefs-cmd-" + std::to_string(rd()));
    fake = std::make_unique<host::fake::FakeHost>(host::Settings{"app.sorvi.test", "sorvi", {}}, dir);
    // Every call is permitted, so a failed row shows the command's own error and not a refused
    // permission.
    fake->set_permission([](auto&, auto&, auto&) { return true; });
    fake->set_invoke_handler(&app::commands::handle);
    // The fixture keeps its own pointer to the service, so a test can read which shortcuts are
    // registered.
    fake->manage<host::Shortcuts>(shortcuts);
    capture::plugin(*fake, {.bring_forward = [this](host::Host&) { ++forwarded; },
                            .show_saved = [this](host::Host&) { ++saved; }});
    preferences::Login login;
    login.set = [this](host::Host&, bool on) -> util::Result<void> {
      // Switching on fails before the call is recorded, so login_calls holds successful changes
      // only.
      if (on) return util::fail("the autostart entry cannot be written");
      login_calls.push_back(on);
      return {};
    };
    login.first_launch = [](host::Host&) { return true; };
    // Loading registers the capture shortcut through the service managed above, so it comes last.
    preferences::load(*fake, login);
  }
  void TearDown() override { fs::remove_all(dir); }

  host::fake::Answer call(const char* name, const char* args) {
    auto f = fake->call(name, Json::parse(args), "https://sorvi.app/");
    return fake->wait(f);
  }

  fs::path dir;
  std::unique_ptr<host::fake::FakeHost> fake;
  std::shared_ptr<host::fake::FakeShortcuts> shortcuts = std::make_shared<host::fake::FakeShortcuts>();
  int forwarded = 0, saved = 0;
  std::vector<bool> login_calls;
};

TEST_F(PageCommands, AnswersAndErrorTexts) {
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    // For a failed call this is the error text, hence the quotes inside the raw strings: it must
    // parse as a JSON string.
    const char* value;  // the answer as JSON
  } cases[] = {
      {"set_save_to", R"({})", true, "null"},
      {"set_save_to", R"({"saveTo":null})", true, "null"},
      {"set_save_to", R"({"saveTo":"/home/me/Shots"})", true, "null"},
      {"set_save_to", R"({"saveTo":3})", false,
       R"("invalid args `saveTo` for command `set_save_to`: invalid type: integer `3`, expected a string")"},
      {"set_app_icon", R"({"icon":"classic"})", true, "null"},
      {"set_app_icon", R"({"icon":"neon"})", false, R"("No such icon")"},
      {"set_app_icon", R"({})", false,
       R"("invalid args `icon` for command `set_app_icon`: command set_app_icon missing required key icon")"},
      {"set_open_at_login", R"({"on":false})", true, "null"},
      {"set_open_at_login", R"({"on":true})", false, R"("the autostart entry cannot be written")"},
      {"set_open_at_login", R"({"on":"true"})", false,
       R"("invalid args `on` for command `set_open_at_login`: invalid type: string \"true\", expected a boolean")"},
      {"set_capture_shortcut", R"({"shortcut":"Alt+KeyT"})", false, R"("Use two of Ctrl, Alt, Shift, Super and a key")"},
      {"set_capture_shortcut", R"({"shortcut":"Shift+Super+KeyS"})", true, "null"},
      {"set_capture_shortcut", R"({"shortcut":"Alt+Shift+Nope"})", false, "\"This key can\u2019t be used\""},
      {"set_capture_shortcut", R"({"shortcut":"Control+Alt+KeyK"})", true, "null"},
      {"pause_capture_shortcut", R"({"paused":true})", true, "null"},
      {"pause_capture_shortcut", R"({"paused":false})", true, "null"},
      {"capture_saved", R"({})", true, "null"},
      {"capture_failed", R"({})", true, "null"},
      {"preferences", R"({})", true,
       R"({"defaultShortcut":"Alt+Shift+KeyT","icon":"classic","icons":["classic"],"openAtLogin":false,)"
       R"("saveTo":"/home/me/Shots","shortcut":"Control+Alt+KeyK"})"},
  };
  // Rows run in order on one host, and the last reads back what they left: saveTo is still
  // "/home/me/Shots" because the later value 3 was refused, and the shortcut is the last accepted
  // one, Control+Alt+KeyK.
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(a.value, Json::parse(c.value)) << c.name << " " << c.args;
  }
  // One entry from three set_open_at_login rows: true failed in the callback, and the string
  // "true" was refused as an argument.
  EXPECT_EQ(login_calls, std::vector<bool>{false});
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(forwarded, 1);
}

TEST_F(PageCommands, PausingUnregistersAndAReloadSwitchesTheShortcutOnAgain) {
  ASSERT_TRUE(call("pause_capture_shortcut", R"({"paused":true})").ok);
  EXPECT_TRUE(shortcuts->registered().empty());
  // The next page-load event of the main window, a reload's start included, registers it again.
  fake->manage(std::make_shared<inbox::Inbox>());
  host::WindowSettings settings;
  settings.label = "main";
  auto window = fake->create_window(settings);
  // Guards the double dereference below, first of the result and then of the pointer in it.
  ASSERT_TRUE(window);
  app::page_load_hook(*fake, **window, host::PageLoad::started);
  // Exactly one also rules out a double registration, and the assertion protects the index below.
  // No unpause was sent, so the page load alone brought the shortcut back.
  ASSERT_EQ(shortcuts->registered().size(), 1u);
  EXPECT_EQ(host::to_text(shortcuts->registered()[0]), "Alt+Shift+KeyT");
}

}  // namespace
