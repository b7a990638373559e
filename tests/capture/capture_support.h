#pragma once

#include <cmath>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/image_codec.h"
#include "capture/own_windows.h"
#include "media/media_dir.h"
#include "platform/virtual/virtual_desktop.h"
#include "platform/virtual/virtual_pixels.h"
#include "support/test_app.h"

// A small desktop with known pictures, and an independent model of what any capture of it must show.
namespace kestrovia::capture::test {

namespace fs = std::filesystem;
using platform::CaptureRect;
using platform::Rgb8;
using platform::ShareableApplication;
using platform::ShareableWindow;
using platform::VirtualDesktop;

inline constexpr std::int32_t kEditorPid = 4242;
inline constexpr std::uint32_t kDocWindow = 30;
inline constexpr std::uint32_t kTinyWindow = 31;
inline constexpr Rgb8 kEditorIcon{10, 200, 30};

inline std::uint32_t studio_number() {
  return VirtualDesktop::own_window_number("studio");
}
inline std::uint32_t panel_number() {
  return VirtualDesktop::own_window_number("panel");
}

// Display 1 "Main" at 0,0, 400 x 300 points at scale 2; display 2, named only with spaces, right of it at
// 400,0, 300 x 200 points at scale 1. The editor's document window lies on display 1 with the pointer on
// it; the application's studio window and a panel lie on display 1 too, in front.
inline std::shared_ptr<VirtualDesktop> small_desktop() {
  auto desktop = std::make_shared<VirtualDesktop>();
  VirtualDesktop::Display main;
  main.id = 1;
  main.name = "Main";
  main.width = 400, main.height = 300, main.scale = 2;
  VirtualDesktop::Display side;
  side.id = 2;
  side.name = "   ";
  side.x = 400, side.width = 300, side.height = 200, side.scale = 1;
  desktop->set_displays({main, side});
  ShareableApplication editor{kEditorPid, "Editor"};
  desktop->set_applications({{kEditorPid, "Editor", kEditorIcon}});
  desktop->set_windows({ShareableWindow{kDocWindow, {50, 40, 200, 150}, "Doc", 0, true, editor},
                        ShareableWindow{kTinyWindow, {600, 150, 20, 20}, "Tiny", 0, true, editor}});
  desktop->set_own_windows({ShareableWindow{studio_number(), {220, 100, 150, 120}, "Kestrovia", 0, true, {}},
                            ShareableWindow{panel_number(), {10, 200, 100, 60}, "Kestrovia Panel", 0, true, {}}});
  desktop->set_pointer(platform::PointF{100, 100});
  return desktop;
}

inline testing::TestApp::Options with_desktop(std::shared_ptr<VirtualDesktop> desktop) {
  testing::TestApp::Options o;
  o.desktop = std::move(desktop);
  return o;
}

// The registry of own windows, registered by the test when start-up does not register it yet.
inline OwnWindows& own_windows(host::App& app) {
  if (!app.states.has<OwnWindows>()) (void)app.states.manage(std::make_shared<OwnWindows>());
  return *app.states.try_get<OwnWindows>();
}

inline fs::path captures_folder(host::App& app) {
  return media::media_dir_current(*app.states.try_get<media::MediaDir>());
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Rgba8 {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba8&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rgba8& c) {
  return os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a) << ")";
}

inline Rgba8 opaque(Rgb8 c) {
  return {c.r, c.g, c.b, 255};
}
inline constexpr Rgba8 kTransparent{};

// What the desktop shows at a global point: the first of `windows` (front to back) that holds it, else
// the wallpaper when the point is on a display, else nothing.
struct DesktopModel {
  std::vector<CaptureRect> displays;
  std::vector<ShareableWindow> windows;

  Rgba8 at(double gx, double gy) const {
    auto inside = [&](const CaptureRect& r) {
      return gx >= r.x && gx < r.x + r.width && gy >= r.y && gy < r.y + r.height;
    };
    for (const auto& w : windows) {
      if (inside(w.frame)) return opaque(platform::window_pattern(w.id, gx - w.frame.x, gy - w.frame.y));
    }
    for (const auto& d : displays) {
      if (inside(d)) return opaque(platform::desktop_pattern(gx, gy));
    }
    return kTransparent;
  }
};

// Compares every pixel of `image`, whose pixel (i, j) shows the point origin + (i + 0.5, j + 0.5) / k.
// Reports the first few differences and answers how many pixels differ.
inline std::size_t count_differences(const DecodedImage& image, double origin_x, double origin_y, double k,
                                     const std::function<Rgba8(double, double)>& expected) {
  std::size_t bad = 0;
  for (std::uint32_t j = 0; j < image.height; ++j) {
    for (std::uint32_t i = 0; i < image.width; ++i) {
      const std::uint8_t* p = image.pixels.data() + (std::size_t{j} * image.width + i) * 4;
      Rgba8 got{p[0], p[1], p[2], p[3]};
      Rgba8 want = expected(origin_x + (i + 0.5) / k, origin_y + (j + 0.5) / k);
      if (got != want && ++bad <= 3)
        ADD_FAILURE() << "pixel " << i << "," << j << ": " << got << " instead of " << want;
    }
  }
  return bad;
}

inline DecodedImage decode_png_file(const fs::path& path) {
  auto decoded = png_decode(read_file(path));
  EXPECT_TRUE(decoded) << path << ": " << (decoded ? "" : decoded.error().message);
  return decoded.value_or(DecodedImage{});
}

}  // namespace kestrovia::capture::test
