// The library's clipboard under the window host, read back by an X client of the test's own the way another
// application pastes: the file as a URI list and, for a PNG picture, the picture itself.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "gtk/gtk_desktop.h"
#include "gtk/private_desktop.h"
#include "host/app_process.h"
#include "support/eventually.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

// One target of the CLIPBOARD selection as its owner answers it; the names of the targets for "TARGETS".
std::optional<std::string> read_clipboard(const std::string& display, const char* target) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return std::nullopt;
  Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(x, "CLIPBOARD", False);
  Atom wanted = XInternAtom(x, target, False);
  Atom property = XInternAtom(x, "KESTROVIA_TEST_PASTE", False);
  XConvertSelection(x, clipboard, wanted, property, window, CurrentTime);
  XFlush(x);
  std::optional<std::string> out;
  // The owner answers at once unless the machine is busy: the bound is one only a fault reaches.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!XPending(x)) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    XEvent event;
    XNextEvent(x, &event);
    if (event.type != SelectionNotify) continue;
    if (event.xselection.property == 0) break;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(x, window, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count, &after, &data);
    if (data) {
      if (type == XA_ATOM) {
        std::string names;
        for (unsigned long i = 0; i < count; ++i) {
          char* name = XGetAtomName(x, reinterpret_cast<Atom*>(data)[i]);
          names += std::string(name ? name : "") + "\n";
          if (name) XFree(name);
        }
        out = names;
      } else {
        out = std::string(reinterpret_cast<char*>(data), count * (format / 8));
      }
      XFree(data);
    }
    break;
  }
  XDestroyWindow(x, window);
  XCloseDisplay(x);
  return out;
}

TEST(GtkLibrary, ClipboardOffersTheFileAndItsPicture) {
  PrivateDesktop desktop;
  if (!desktop.ready()) GTEST_SKIP() << "no private X server: " << desktop.error();
  AppProcess app({}, std::nullopt, desktop.env());
  ASSERT_TRUE(app.wait_ready()) << app.error();
  IpcClient client(app.socket());
  auto call = [&](const std::string& cmd, Json args) {
    return client.request(Json{{"label", "home"}, {"cmd", cmd}, {"args", std::move(args)}}, 10s);
  };
  std::filesystem::path captures = call("media_folder", Json::object())["ok"]["path"].get<std::string>();
  const std::string png("\x89PNG\r\n\x1a\n-rest-of-it", 19);
  std::ofstream(captures / "shot.png", std::ios::binary) << png;

  auto copied = call("clipboard_copy_picture", {{"name", "shot.png"}, {"fileName", "My shot.png"}});
  ASSERT_EQ(copied, Json({{"id", copied["id"]}, {"ok", nullptr}})) << copied.dump();
  auto targets = read_clipboard(desktop.display(), "TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->find("text/uri-list\n"), std::string::npos) << *targets;
  EXPECT_NE(targets->find("image/png\n"), std::string::npos) << *targets;
  auto uris = read_clipboard(desktop.display(), "text/uri-list");
  ASSERT_TRUE(uris);
  EXPECT_TRUE(uris->starts_with("file:///")) << *uris;
  EXPECT_TRUE(uris->ends_with("/My%20shot.png\r\n")) << *uris;
  EXPECT_EQ(read_clipboard(desktop.display(), "image/png"), png);
  std::error_code ec;
  std::string path = uris->substr(7, uris->size() - 7 - std::string("/My%20shot.png\r\n").size());
  std::filesystem::remove_all(path, ec);
}

// The studio's library under the window host, driven from the keyboard as a user would: the newest capture
// chosen in the list, exported, then moved to the Trash.
TEST(GtkLibrary, StudioListsExportsAndTrashesCaptures) {
  PrivateDesktop desktop;
  if (!desktop.ready()) GTEST_SKIP() << "no private X server: " << desktop.error();
  AppProcess app([](const std::filesystem::path& home) { std::filesystem::create_directories(home / "Downloads"); }, {},
                 std::nullopt, desktop.env());
  ASSERT_TRUE(app.wait_ready()) << app.error();
  IpcClient client(app.socket());
  auto call = [&](const std::string& cmd, Json args) {
    return client.request(Json{{"label", "home"}, {"cmd", cmd}, {"args", std::move(args)}}, 10s);
  };
  std::filesystem::path captures = call("media_folder", Json::object())["ok"]["path"].get<std::string>();
  std::ofstream(captures / "older.png") << "old";
  std::ofstream(captures / "newest.png") << "new";
  std::filesystem::last_write_time(captures / "newest.png",
                                   std::filesystem::last_write_time(captures / "older.png") + 10s);
  ASSERT_TRUE(call("window_open", {{"kind", "studio"}}).contains("ok"));

  std::optional<Json> studio;
  ASSERT_TRUE(eventually([&] {
    const Json windows = client.request(Json{{"host", "windows"}})["ok"];
    for (const auto& w : windows)
      if (w["label"] == "studio" && w["visible"] == true) studio = w;
    return studio.has_value();
  })) << app.output();
  int x0 = int((*studio)["x"].get<double>()), y0 = int((*studio)["y"].get<double>());
  int width = int((*studio)["width"].get<double>()), height = int((*studio)["height"].get<double>()) + 60;
  // The page lists the library after its load has finished (the accent is set then), in answer to a call
  // of its own: it is ready for keys once its pixels have held still over a run of pictures.
  ASSERT_TRUE(client.wait_evals("studio")) << app.output();
  std::vector<std::uint8_t> last;
  int still = 0;
  ASSERT_TRUE(eventually(
      [&] {
        auto picture = desktop.grab(x0, y0, width, height);
        still = !picture.rgb.empty() && picture.rgb == last ? still + 1 : 0;
        last = std::move(picture.rgb);
        return still >= 20;
      },
      60s));
  // The studio came up with the keyboard (the host presents a window it opens), its page with nothing
  // focused: the first Tab reaches "Open File…", the second the newest capture, whose ring is a tall box
  // where a button's is a short one. No click into the page first: the web view hands the page clicks and
  // keys on separate queues, so on a busy machine a Tab pressed after a click can reach the page first and
  // the click then takes the focus back to the page itself.
  std::optional<Box> ring;
  for (int tab = 1; tab <= 2; ++tab) {
    ring = press_tab(desktop, x0, y0, width, height);
    if (!ring) PrivateDesktop::save_png(desktop.grab(x0, y0, width, height), gtk_shots_folder() / "library-tab.png");
    ASSERT_TRUE(ring) << "Tab " << tab << " showed no focus ring (see gtk-shots/library-tab.png)";
  }
  ASSERT_GT(ring->height(), 60) << "the second Tab did not reach a capture's card";
  desktop.press_keys({}, "Return");
  // The capture's buttons show above the picture: found on screen by the red of "Move to Trash", with
  // "Export" first in the same row at the page's left edge. The page lays itself out again as the
  // capture's picture comes (or fails to), so the buttons are clicked once they have stayed in one place.
  std::optional<std::pair<int, int>> red;
  int settled = 0;
  eventually(
      [&] {
        auto picture = desktop.grab(x0, y0, width, height);
        int left = width, right = -1, top = height, bottom = -1;
        for (int y = 0; y < picture.height; ++y) {
          for (int x = 0; x < picture.width / 2; ++x) {
            if (picture.at(x, y, 0) > 200 && picture.at(x, y, 1) < 90 && picture.at(x, y, 2) < 90) {
              left = std::min(left, x), right = std::max(right, x), top = std::min(top, y),
              bottom = std::max(bottom, y);
            }
          }
        }
        std::optional<std::pair<int, int>> now;
        if (right >= 0) now = std::pair{(left + right) / 2, (top + bottom) / 2};
        settled = now && now == red ? settled + 1 : 0;
        red = now;
        return red && settled >= 10;
      },
      60s);
  if (!(red && settled >= 10)) {
    PrivateDesktop::save_png(desktop.grab(x0, y0, width, height), gtk_shots_folder() / "library-keys.png");
  }
  ASSERT_TRUE(red && settled >= 10) << "the capture's buttons did not show, or kept moving (see gtk-shots/library-keys.png)";
  desktop.click(x0 + 40, y0 + red->second);
  auto exported = app.home() / "Downloads" / "newest.png";
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(exported); })) << app.output();
  EXPECT_EQ(read_text(exported), "new") << app.output();
  desktop.click(x0 + red->first, y0 + red->second);
  auto trashed = app.home() / ".local/share/Trash/files/newest.png";
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(trashed); })) << app.output();
  EXPECT_EQ(read_text(trashed), "new");
  EXPECT_FALSE(std::filesystem::exists(captures / "newest.png"));
  EXPECT_TRUE(std::filesystem::exists(captures / "older.png"));
}

}  // namespace
}  // namespace kestrovia::testing
