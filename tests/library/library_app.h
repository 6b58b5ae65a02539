#pragma once
// A temporary HOME and a fake application whose page calls reach the real command table, with
// every call allowed and the library state registered as start-up does.
#include <memory>
#include <string>

#include "host/fake/fake_host.h"
#include "library/library.h"
#include "library_home.h"
#include "shell/commands.h"

namespace library::testing {

class AppHome : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    app.manage(std::make_shared<library::State>("http://media.test/p"));
    app.set_invoke_handler(&app::commands::handle);
    app.set_permission([](const std::string&, const std::string&, const std::string&) { return true; });
  }
  host::fake::FakeHost app;
};

}  // namespace library::testing
