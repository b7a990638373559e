// The library's clipboard under the window host, read back by an X client of the test's own the way another
// application pastes: the file as a URI list and, for a PNG picture, the picture itself.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "gtk/private_desktop.h"
#include "host/app_process.h"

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
  auto deadline = std::chrono::steady_clock::now() + 5s;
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

}  // namespace
}  // namespace kestrovia::testing
