// Which of the application's windows comes forward when a page shows its window late, on a bare X server
// and under a window manager.
#include <gtest/gtest.h>

#include <algorithm>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/wait.h>

#include "gtk/gtk_desktop.h"
#include "support/eventually.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

class WindowFront : public GtkDesktopTest, public ::testing::WithParamInterface<std::optional<WindowManagerKind>> {
 protected:
  DesktopSpec desktop_spec() const override { return {.wm = GetParam()}; }

  // Where the window of this title and record lies in the root's stacking, bottom first; -1 when not shown.
  int depth(const std::string& title, const std::string& label) {
    const auto r = record(label);
    if (!r) return -1;
    const ::Window w = find_viewable(title, int((*r)["width"].get<double>()), int((*r)["height"].get<double>()));
    if (!w) return -1;
    const ::Window top = top_of(w);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    int at = -1;
    if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count) && children) {
      at = int(std::find(children, children + count, top) - children);
      if (at == int(count)) at = -1;
      XFree(children);
    }
    return at;
  }
};

std::string name_of(const ::testing::TestParamInfo<std::optional<WindowManagerKind>>& info) {
  return info.param ? to_string(*info.param) : "bare";
}

// The settings, whose page shows their window once the settings have loaded, are opened, and the home
// window takes the focus back at once (as a person clicking it would). The settings come up behind it when
// their page shows them, and home keeps the keyboard.
TEST_P(WindowFront, AWindowShownLateStaysBehindOneFocusedWhileItLoaded) {
  ASSERT_TRUE(home_window_up());
  const Json opened = call("home", "window_open", {{"kind", "settings"}});
  ASSERT_EQ(opened.value("ok", Json("missing")), Json(nullptr)) << opened.dump();
  const Json focused = host(Json{{"label", "home"}, {"shell", "window.set_focus"}});
  ASSERT_EQ(focused.value("ok", Json("missing")), Json(nullptr)) << focused.dump();

  ASSERT_TRUE(is_visible(wait_for("settings", is_visible))) << app_->output();
  ASSERT_TRUE(eventually([&] { return depth("Settings", "settings") >= 0; }, 30s));
  EXPECT_TRUE(eventually([&] { return depth("Kestrovia", "home") > depth("Settings", "settings"); }, 10s))
      << "the settings came up over the home window";
  const auto home = wait_for(
      "home", [](const auto& r) { return r && r->value("focused", false); }, 10s);
  EXPECT_TRUE(home && home->value("focused", false)) << focus_report();
  EXPECT_FALSE(record("settings")->value("focused", true));
}

// Settings chosen from the menu while a background page opens (an assistant's worker, as it starts a job): the
// page never shows and never takes the keyboard, so Settings comes up in front with the keyboard all the same.
TEST_P(WindowFront, AWindowAskedForComesUpOverAWorkerOpenedWhileItLoaded) {
  ASSERT_TRUE(home_window_up());
  ASSERT_TRUE(host(Json{{"host", "menu"}, {"item", "app.settings"}}).contains("ok"));
  ASSERT_TRUE(wait_for("settings", [](const auto& r) { return r.has_value(); }));
  const Json worker = call("home", "window_open", {{"kind", "agent"}});
  ASSERT_EQ(worker.value("ok", Json("missing")), Json(nullptr)) << worker.dump();
  ASSERT_TRUE(record("agent")) << "the worker did not open";

  ASSERT_TRUE(is_visible(wait_for("settings", is_visible))) << app_->output();
  ASSERT_TRUE(eventually([&] { return depth("Settings", "settings") >= 0; }, 30s));
  EXPECT_TRUE(eventually([&] { return depth("Settings", "settings") > depth("Kestrovia", "home"); }, 10s))
      << "the settings came up behind the home window";
  const auto settings = wait_for(
      "settings", [](const auto& r) { return r && r->value("focused", false); }, 10s);
  EXPECT_TRUE(settings && settings->value("focused", false)) << focus_report();
}

INSTANTIATE_TEST_SUITE_P(Desktops, WindowFront,
                         ::testing::Values(std::nullopt, std::optional(WindowManagerKind::openbox),
                                           std::optional(WindowManagerKind::fluxbox)),
                         name_of);

// The person works in another program's window and asks for a window of the application from outside it:
// through the desktop's custom shortcut (a second launch, `--shortcut`, handing the action over) or through the
// application's own key grab. The window the running copy opens comes up as the active window, however long ago
// the application last heard from the person itself.
struct FromOutside {
  const char* name;
  // The launch carries a startup id as a desktop's launcher makes one, with the time of the key press.
  bool startup_id = false;
  bool key = false;  // the application's own key grab instead of a launch
};

class ShortcutFront : public GtkDesktopTest,
                      public ::testing::WithParamInterface<std::tuple<WindowManagerKind, FromOutside>> {
 protected:
  DesktopSpec desktop_spec() const override { return {.wm = std::get<0>(GetParam())}; }

  unsigned long active_window() { return active_window_of(x_); }

  // The X server's time now: the time of a property change on a window of the test's own.
  std::uint32_t server_time() {
    const ::Window root = DefaultRootWindow(x_);
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    const ::Window w = XCreateWindow(x_, root, 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask,
                                     &attributes);
    const Atom stamp = XInternAtom(x_, "_KESTROVIA_TEST_TIME", False);
    XChangeProperty(x_, w, stamp, XA_STRING, 8, PropModeReplace, nullptr, 0);
    XEvent event{};
    XWindowEvent(x_, w, PropertyChangeMask, &event);
    XDestroyWindow(x_, w);
    XSync(x_, False);
    return std::uint32_t(event.xproperty.time);
  }

  // `kestrovia --shortcut ACTION` as the desktop runs it, by the same user; its exit status.
  std::optional<int> launch_shortcut(const std::string& action, const std::optional<std::string>& startup_id) {
    auto env = desktop_.env();
    if (startup_id) env.push_back("DESKTOP_STARTUP_ID=" + *startup_id);
    AppProcess second({"--shortcut", action}, app_->home() / "second.sock", env, app_->home());
    auto status = second.wait_exit();
    if (!status) return std::nullopt;
    return WIFEXITED(*status) ? std::optional(WEXITSTATUS(*status)) : std::nullopt;
  }
};

TEST_P(ShortcutFront, TheWindowOpenedForAShortcutIsActiveOverTheProgramInUse) {
  const FromOutside how = std::get<1>(GetParam());
  ASSERT_TRUE(home_window_up());
  // The person has used the application before (a key typed into the home window): its windows carry the
  // time of that from then on, older than anything done in the other program.
  ::Window home = 0;
  ASSERT_TRUE(eventually([&] { return (home = find_viewable("Kestrovia", 500, 600)) != 0; }, 30s));
  ASSERT_TRUE(eventually([&] { return active_window() == home; }, 10s)) << focus_report();
  press_keys({}, "Shift_L");
  // Another program's window, which the person clicks into and works in.
  ClickRecorder other(desktop_.display(), 200, 150, 900, 600, 0x406080);
  ASSERT_TRUE(other.ok());
  click(650, 450);
  ASSERT_TRUE(eventually([&] { return active_window() == other.window(); }, 10s)) << focus_report();
  // As a toolkit does with each press, the program tells the manager when the person last used it.
  const long used = long(server_time());
  XChangeProperty(x_, other.window(), XInternAtom(x_, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&used), 1);
  XSync(x_, False);

  if (how.key) {
    const Json list = call("home", "shortcuts_list").value("ok", Json::array());
    const auto entry = std::ranges::find_if(list, [](const Json& e) { return e.value("action", "") == "recorder"; });
    ASSERT_NE(entry, list.end());
    // A manager that holds the Super key itself (a start menu) leaves the combination to nobody.
    if (!entry->value("registered", false)) GTEST_SKIP() << "the window manager holds a key of Ctrl+Shift+Super+R";
    press_keys({"Control_L", "Shift_L", "Super_L"}, "r");  // the recorder's default keys
  } else {
    std::optional<std::string> startup_id;
    if (how.startup_id) startup_id = "kestrovia-test-launch-1_TIME" + std::to_string(server_time());
    const auto status = launch_shortcut("recorder", startup_id);
    ASSERT_EQ(status, std::optional(0)) << app_->output();
  }
  ASSERT_TRUE(is_visible(wait_for("recorder", is_visible))) << app_->output();
  // The recorder is the one window of the application at least this large (home is 540 x 700).
  ::Window recorder = 0;
  ASSERT_TRUE(eventually([&] { return (recorder = find_viewable("Kestrovia", 1000, 720)) != 0; }, 30s));
  EXPECT_TRUE(eventually([&] { return active_window() == recorder; }, 10s))
      << "the recorder came up behind the program in use; " << focus_report();
}

std::string front_name(const ::testing::TestParamInfo<std::tuple<WindowManagerKind, FromOutside>>& info) {
  return std::string(to_string(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, ShortcutFront,
    ::testing::Combine(::testing::Values(WindowManagerKind::openbox, WindowManagerKind::fluxbox,
                                         WindowManagerKind::icewm, WindowManagerKind::mutter),
                       ::testing::Values(FromOutside{"launch"}, FromOutside{"launch_with_startup_id", true},
                                         FromOutside{"grabbed_key", false, true})),
    front_name);

}  // namespace
}  // namespace kestrovia::testing
