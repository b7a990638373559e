#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "gtk/private_desktop.h"
#include "host/app_process.h"
#include "linux/desktop_services.h"
#include "support/eventually.h"
#include "support/test_app.h"

namespace kestrovia::testing {
namespace {

// The windows' X ids of a top-level window titled `title` on the display (no window manager: the root's
// children are the top-level windows).
std::vector<::Window> top_levels_titled(Display* x, const std::string& title) {
  std::vector<::Window> found;
  // A window listed may be gone by the time its name is asked for (the toolkit makes and drops windows
  // of its own while it starts): such a window has no name to find.
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  ::Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x, root, &root, &parent, &children, &count)) {
    XSetErrorHandler(previous);
    return found;
  }
  for (unsigned i = 0; i < count; ++i) {
    char* name = nullptr;
    if (XFetchName(x, children[i], &name) && name) {
      if (title == name) found.push_back(children[i]);
      XFree(name);
    }
  }
  if (children) XFree(children);
  XSync(x, False);
  XSetErrorHandler(previous);
  return found;
}

// In a Wayland session that runs an X server beside it (XWayland), the window host puts its windows on
// that X server, where the overlays can be placed, left unframed and made click-through. The Wayland
// compositor here is a headless mutter without X; the X server is the private one.
TEST(WaylandSessionHost, TheWindowsGoThroughTheSessionsXServer) {
  PrivateDesktop desktop;
  if (!desktop.ready()) GTEST_SKIP() << "no private X server: " << desktop.error();
  TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  std::vector<std::string> session_env = {"XDG_RUNTIME_DIR=" + runtime.path().string()};
  for (const auto& e : desktop.env())
    if (e.starts_with("DBUS_SESSION_BUS_ADDRESS=")) session_env.push_back(e);
  session_env.push_back("WAYLAND_DISPLAY=");
  linux_test::Child mutter;
  ASSERT_TRUE(mutter.spawn({"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "800x600"},
                           session_env, runtime.path() / "mutter.log"));
  const auto socket = runtime.path() / "wayland-0";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket) || !mutter.running(); }) &&
              std::filesystem::exists(socket))
      << read_text(runtime.path() / "mutter.log");

  // The environment a Wayland session gives the application: both displays, and no GDK_BACKEND.
  std::vector<std::string> env;
  for (const auto& e : desktop.env())
    if (!e.starts_with("GDK_BACKEND=")) env.push_back(e);
  env.push_back("WAYLAND_DISPLAY=" + socket.string());
  env.push_back("XDG_SESSION_TYPE=wayland");
  AppProcess app({}, std::nullopt, env);
  ASSERT_TRUE(app.wait_ready()) << app.error();
  Display* x = XOpenDisplay(desktop.display().c_str());
  ASSERT_TRUE(x);
  EXPECT_TRUE(eventually([&] { return !top_levels_titled(x, "Kestrovia").empty(); }))
      << "the home window is not on the X server";
  XCloseDisplay(x);
}

}  // namespace
}  // namespace kestrovia::testing
