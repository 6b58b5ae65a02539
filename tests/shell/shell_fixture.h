/*
 * Gives each test a fresh fake host with the sign-in and inbox state registered, and opens a main
 * window only on request. Members are initialised in declaration order, so the host must stay
 * before the services added to it.
 */
#pragma once
// A fake host with the shell's shared state, its desktop services and a main window.
#include <gtest/gtest.h>

#include "host/fake/fake_host.h"
#include "host/fake/fake_services.h"
#include "shell/inbox.h"
#include "shell/sign_in.h"

class ShellTest : public testing::Test {
 protected:
  ShellTest() {
    fake.manage(std::make_shared<sign_in::Pending>());
    // Shared with the host, so tests can read the queue directly.
    fake.manage(inbox_state);
  }
  host::fake::FakeWindow& open_window(bool visible = true) {
    host::WindowSettings s;
    s.label = "main";
    s.url = "https://sorvi.app/";
    s.visible = visible;
    auto w = fake.create_window(std::move(s));
    EXPECT_TRUE(w);
    return *fake.fake_window("main");
  }
  host::fake::FakeHost fake;
  host::fake::FakeServices services = host::fake::add_fake_services(fake);
  std::shared_ptr<inbox::Inbox> inbox_state = std::make_shared<inbox::Inbox>();
};
