// The GTK tray on a real X server that has no notification area (Xvfb): it builds all the same.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.h"
#include "host/tray.h"
#include "shell/tray.h"

namespace {

TEST(LinuxTray, BuildsWithoutANotificationAreaAndChecksItsPictures) {
  e2e::Xvfb x;
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto host = host::make_host({"app.sorvi.test", "sorvi", {"sorvi"}});
  auto trays = host::make_tray_service(*host);

  auto picture = tray::normal_picture();
  auto item = std::make_shared<host::MenuItem>("capture", "Take Screenshot", "Alt+Shift+KeyT");
  host::TraySettings s;
  s.id = "main";
  s.tooltip = "sorvi";
  s.icon_png.assign(picture.begin(), picture.end());
  s.menu = {std::make_shared<host::MenuItem>("open", "Open sorvi"), item, host::MenuItem::separator()};
  auto t = trays->create(s);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(trays->tray("main"), *t);
  EXPECT_FALSE(trays->create(s)) << "one icon per id";

  EXPECT_FALSE((*t)->set_icon({1, 2, 3}));
  auto saved = tray::saved_picture();
  EXPECT_TRUE((*t)->set_icon({saved.begin(), saved.end()}));
  item->set_accelerator(std::nullopt);  // queued to the loop
  for (int i = 0; i < 100; ++i) g_main_context_iteration(nullptr, FALSE);

  host::TraySettings junk = s;
  junk.id = "other";
  junk.icon_png = {0x89, 'P', 'N', 'G'};
  EXPECT_FALSE(trays->create(junk));
}

}  // namespace
