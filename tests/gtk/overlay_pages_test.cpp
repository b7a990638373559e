// The drawing layer's and the teleprompter's pages in real web views on a private X server.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "gtk/gtk_desktop.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

// A bare X server: no window manager, no compositor.
class OverlayPages : public GtkDesktopTest {
 protected:
  // Whether the screen shows the red of the pen near (x, y).
  bool red_near(int x, int y) {
    auto picture = desktop_.grab(x - 10, y - 10, 21, 21);
    for (int row = 0; row < picture.height; ++row)
      for (int col = 0; col < picture.width; ++col)
        if (picture.at(col, row, 0) > 180 && picture.at(col, row, 1) < 120 && picture.at(col, row, 2) < 120)
          return true;
    return false;
  }
};

TEST_F(OverlayPages, APenDotDrawnOverARecordingLandsInItsTelemetry) {
  Json targets = call("home", "capture_targets");
  ASSERT_TRUE(targets.contains("ok") && !targets["ok"].empty()) << targets.dump();
  Json target = {{"kind", "display"}, {"id", targets["ok"][0]["id"]}};
  Json started =
      call("home", "recording_start", {{"request", {{"id", "ink-rec"}, {"target", target}, {"fps", 15}}}}, 40s);
  ASSERT_EQ(started["ok"].value("state", ""), "recording") << started.dump() << app_->output();

  // The layers follow the recording's pointer telemetry, which needs the desktop's input taps.
  auto layer = wait_for("ink-0", [&](const std::optional<Json>& r) {
    return is_visible(r) || app_->output().find("no recorded surface") != std::string::npos;
  });
  if (!is_visible(layer) && app_->output().find("pointer telemetry unavailable") != std::string::npos) {
    call("home", "recording_request_stop");
    GTEST_SKIP() << "the recording has no pointer telemetry on this desktop, so no drawing layer";
  }
  // The layer lies over the display without the keyboard and lets the mouse through until drawing is armed.
  ASSERT_TRUE(is_visible(layer)) << app_->output();
  EXPECT_FALSE((*layer)["focused"].get<bool>());
  EXPECT_TRUE((*layer)["flags"]["ignoreMouse"].get<bool>());
  ASSERT_TRUE(host({{"host", "tray-menu"}, {"item", "draw_pen"}}).contains("ok"));
  layer =
      wait_for("ink-0", [](const std::optional<Json>& r) { return r && !(*r)["flags"].value("ignoreMouse", true); });
  ASSERT_TRUE(layer && !(*layer)["flags"].value("ignoreMouse", true)) << app_->output();
  EXPECT_FALSE((*layer)["focused"].get<bool>());
  ASSERT_TRUE(heard("ink://armed", "ink-0")) << app_->output();
  // The page draws the dot and sends it in one go, so the dot on screen means the shape is on its way. A
  // click that reached the page before the armed event did draws nothing and is made again.
  bool drawn = false;
  for (int attempt = 0; attempt < 3 && !drawn; ++attempt) {
    desktop_.click(300, 300);
    drawn = eventually([&] { return red_near(300, 300); }, 15s);
  }
  ASSERT_TRUE(drawn) << "the page drew no dot where it was clicked";

  EXPECT_EQ(call("home", "recording_request_stop").value("ok", Json("missing")), Json(nullptr));
  EXPECT_TRUE(is_gone(wait_for("ink-0", is_gone)));
  const std::string folder = call("home", "media_dir").value("ok", "");
  auto path = std::filesystem::path(folder) / "ink-rec.telemetry.json";
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(path); }, 60s)) << app_->output();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  Json file = Json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(file.is_object()) << text.str() << app_->output();
  ASSERT_EQ(file["marks"].size(), 1u) << file["marks"].dump();
  EXPECT_EQ(file["marks"][0]["tool"], "pen");
  EXPECT_EQ(file["marks"][0]["color"], "#ef4444");
  EXPECT_EQ(file["marks"][0]["points"][0], Json::parse("[300,300]"));
}

TEST_F(OverlayPages, TheTeleprompterPageComesOnScreenAndCloses) {
  ASSERT_EQ(call("home", "teleprompter_open").value("ok", Json("missing")), Json(nullptr));
  auto window = wait_for("teleprompter", is_visible);
  ASSERT_TRUE(is_visible(window)) << app_->output();
  EXPECT_EQ(call("home", "window_is_open", {{"kind", "teleprompter"}})["ok"], true);
  EXPECT_EQ(call("home", "teleprompter_close").value("ok", Json("missing")), Json(nullptr));
  EXPECT_TRUE(is_gone(wait_for("teleprompter", is_gone)));
  EXPECT_EQ(call("home", "window_is_open", {{"kind", "teleprompter"}})["ok"], false);
}

TEST_F(OverlayPages, AnUnwantedCameraBubbleClosesItself) {
  ASSERT_EQ(call("home", "window_open", {{"kind", "bubble"}}).value("ok", Json("missing")), Json(nullptr));
  EXPECT_TRUE(is_gone(wait_for("bubble", is_gone))) << app_->output();
}

}  // namespace
}  // namespace kestrovia::testing
