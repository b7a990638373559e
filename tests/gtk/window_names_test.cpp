#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include <X11/Xatom.h>

#include "gtk/gtk_desktop.h"
#include "support/eventually.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

// The names the window manager shows for the application's windows on screen (task bar, window list), by X
// window: a window of its own process, shown and managed.
std::map<unsigned long, std::string> shown_window_names(Display* x, pid_t pid) {
  std::map<unsigned long, std::string> out;
  const Atom pid_atom = XInternAtom(x, "_NET_WM_PID", False);
  const Atom name_atom = XInternAtom(x, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return out;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(x, children[i], &a) || a.map_state != IsViewable || a.override_redirect) continue;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) !=
            0 ||
        !data) {
      continue;
    }
    const bool ours = items == 1 && pid_t(*reinterpret_cast<unsigned long*>(data)) == pid;
    XFree(data);
    if (!ours) continue;
    std::string name;
    data = nullptr;
    if (XGetWindowProperty(x, children[i], name_atom, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
            0 &&
        data) {
      name.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
    out[children[i]] = name;
  }
  if (children) XFree(children);
  return out;
}

// A window whose bar shows no title (home, About) still has its name for the task bar and the window list:
// a person looking for it there finds "Kestrovia", not an unnamed window.
class GtkWindows : public GtkDesktopTest {};

TEST_F(GtkWindows, WindowsWithoutATitleInTheirBarKeepTheirName) {
  const Json opened = call("home", "window_open", {{"kind", "about"}});
  ASSERT_FALSE(opened.contains("err")) << opened.dump();

  std::map<unsigned long, std::string> names;
  ASSERT_TRUE(eventually([&] {
    names = shown_window_names(x_, app_->pid());
    return names.size() >= 2;
  })) << names.size()
      << " windows shown";
  std::multiset<std::string> seen;
  for (const auto& [window, name] : names) seen.insert(name);
  EXPECT_EQ(seen.count("Kestrovia"), 1u);
  EXPECT_EQ(seen.count("About Kestrovia"), 1u);
  EXPECT_EQ(seen.count(""), 0u);
}

}  // namespace
}  // namespace kestrovia::testing
