/*
 * Checks how monitors become display frames in logical units and how a point is matched to a
 * frame. monitor_frames takes either a list of platform monitors or the running app. It divides
 * each monitor's position, size and work area by that monitor's own scale. It names each frame by
 * its system name or, when there is none, by its logical size. display_frames gives the same
 * frames as plain DisplayFrame values, and display_at picks from a list the first frame whose area
 * holds a point.
 */
#include "page_api/display_frames.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_app.h"

namespace kestrovia::shell {
namespace {

// The work area starts 50 times the scale below the top and is that much shorter, so after
// division every expected work area begins 50 logical units down. At scale 1.5 and height 1800:
// work_y 75 and work_height 1725 become 50 and 1150.
platform::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale,
                          std::optional<std::string> name = std::nullopt) {
  platform::Monitor m;
  m.name = std::move(name);
  m.x = x;
  m.y = y;
  m.width = w;
  m.height = h;
  m.work_x = x;
  m.work_y = y + static_cast<std::int32_t>(50 * scale);
  m.work_width = w;
  m.work_height = h - static_cast<std::uint32_t>(50 * scale);
  m.scale = scale;
  return m;
}

// The work area equals the whole frame, since the point lookups only need the outer bounds.
DisplayFrame frame(double x, double y, double w, double h) { return {x, y, w, h, x, y, w, h}; }

TEST(MonitorFrames, DivideEveryValueByTheMonitorsOwnScale) {
  // The main display at scale 2, a scale-1 display to its left, a named one at scale 1.5 to its right.
  auto frames = monitor_frames({
      monitor(0, 0, 3024, 1964, 2),
      monitor(-1920, 0, 1920, 1080, 1),
      monitor(3024, 0, 2880, 1800, 1.5, "Studio Display"),
  });
  ASSERT_EQ(frames.size(), 3u);

  // 3024x1964 at scale 2 gives 1512x982. The work area, 100 physical pixels down and 1864 tall,
  // becomes 50 and 932.
  EXPECT_EQ(frames[0].name, "1512x982");
  EXPECT_EQ(static_cast<DisplayFrame>(frames[0]), (DisplayFrame{0, 0, 1512, 982, 0, 50, 1512, 932}));

  EXPECT_EQ(frames[1].name, "1920x1080");
  // At scale 1 nothing changes, so the negative x left of the main display stays -1920 in both the
  // frame and its work area.
  EXPECT_EQ(frames[1].x, -1920);
  EXPECT_EQ(frames[1].work_x, -1920);

  EXPECT_EQ(frames[2].name, "Studio Display");
  // A system name replaces the size-based one. x 3024 / 1.5 = 2016, and 2880x1800 / 1.5 =
  // 1920x1200.
  EXPECT_EQ(static_cast<DisplayFrame>(frames[2]), (DisplayFrame{2016, 0, 1920, 1200, 2016, 50, 1920, 1150}));
}

TEST(MonitorFrames, NameWithoutSystemNameIsTheLogicalSizeInShortestForm) {
  struct Case {
    std::optional<std::string> name;
    std::uint32_t w, h;
    double scale;
    const char* expected;
  };
  // Whole sizes print without a decimal point and fractions with only the digits they need: 1365 /
  // 2 = 682.5, and 1000 / 3 prints as 333.3333333333333.
  const Case cases[] = {
      {std::nullopt, 3024, 1964, 2, "1512x982"},
      {"", 1920, 1080, 1, "1920x1080"},  // an empty name counts as none
      {std::nullopt, 1365, 768, 2, "682.5x384"},
      {std::nullopt, 1000, 1000, 3, "333.3333333333333x333.3333333333333"},
      {"DELL U2720Q", 3840, 2160, 2, "DELL U2720Q"},
  };
  for (const auto& c : cases) {
    auto frames = monitor_frames({monitor(0, 0, c.w, c.h, c.scale, c.name)});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].name, c.expected);
  }
}

TEST(MonitorFrames, ComeFromTheAppsDisplaysInOrder) {
  auto desktop = std::make_shared<platform::VirtualDesktop>();
  platform::VirtualDesktop::Display main;
  // Main has no name, so its frame is named by size. The expected frames below repeat the values
  // set on each display, main's included despite its scale of 2.
  main.name.reset();
  main.width = 1512, main.height = 982, main.scale = 2;
  main.work_x = 0, main.work_y = 25, main.work_width = 1512, main.work_height = 957;
  platform::VirtualDesktop::Display left;
  left.id = 2;
  left.name = "Left";
  left.x = -1280, left.y = 100, left.width = 1280, left.height = 800;
  left.work_x = -1280, left.work_y = 100, left.work_width = 1280, left.work_height = 800;
  desktop->set_displays({main, left});
  testing::TestApp app({.desktop = desktop});

  auto monitors = monitor_frames(app.application().app());
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].name, "1512x982");
  EXPECT_EQ(static_cast<DisplayFrame>(monitors[0]), (DisplayFrame{0, 0, 1512, 982, 0, 25, 1512, 957}));
  EXPECT_EQ(monitors[1].name, "Left");
  EXPECT_EQ(static_cast<DisplayFrame>(monitors[1]), (DisplayFrame{-1280, 100, 1280, 800, -1280, 100, 1280, 800}));

  auto displays = display_frames(app.application().app());
  // The display frames equal the monitor frames once their names are dropped.
  EXPECT_EQ(displays, (std::vector<DisplayFrame>{monitors[0], monitors[1]}));

  // With no displays left, both lookups return empty lists.
  desktop->set_displays({});
  EXPECT_TRUE(monitor_frames(app.application().app()).empty());
  EXPECT_TRUE(display_frames(app.application().app()).empty());
}

TEST(DisplayAt, LeftAndTopEdgesInsideRightAndBottomOutside) {
  // Two displays side by side sharing the edge x = 1512, and one overlapping the second.
  const std::vector<DisplayFrame> frames = {frame(0, 0, 1512, 982), frame(1512, 0, 1920, 1080),
                                            frame(1512, 0, 800, 600)};
  struct Case {
    double x, y;
    std::optional<size_t> index;
  };
  // Each display covers x from its left edge up to, but not including, left plus width, and
  // likewise for y. 3432 = 1512 + 1920 is the second display's right edge, and y 982 is the
  // first's bottom edge.
  const Case cases[] = {
      {0, 0, 0},
      {1511.99, 981.99, 0},
      {1512, 10, 1},  // the shared edge belongs to the next display
      {1600, 100, 1},  // the first of two overlapping displays wins
      {10, 982, std::nullopt},
      {3432, 10, std::nullopt},
      {-0.01, 10, std::nullopt},
      {1600, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    // Labels each failure with the point being looked up.
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    auto found = display_at(frames, c.x, c.y);
    if (!c.index) {
      EXPECT_FALSE(found);
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, frames[*c.index]);
    }
  }
  // An empty list finds nothing for any point.
  EXPECT_FALSE(display_at(std::vector<DisplayFrame>{}, 0, 0));
}

}  // namespace
}  // namespace kestrovia::shell
