#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/linux/x11_connection.h"
#include "platform/screen.h"

// X11 cannot leave a window out of a picture of the screen, so a still picture of a display takes the
// windows its filter leaves out off the screen for the moment of the grab, and a picture of a covered
// window gives that window a picture of its own for that moment.
//
// A window is taken off the screen by emptying the bounding shape of its top-level window (the window
// manager's frame, or the window itself when it is override-redirect). Unmapping would withdraw a managed
// window: the manager forgets its place, stacking and focus and places it anew when it comes back, and the
// toolkit that owns it sees it hidden. An empty shape changes none of these, goes past the window manager
// (shape requests are not redirected), and a compositor repaints on the shape's change as the server does;
// where a compositor runs the window is also given an opacity of 0, for compositors that keep painting a
// window from its old shape.
namespace kestrovia::platform::x11 {

// A rectangle of root pixels.
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The top-level windows (children of the root, mapped, front to back) that a display filter leaves out and
// that show within `area`: those whose client window the filter lists, and those of the listed
// applications or of this process that the filter does not let in. Windows of this process that the
// window listing never shows (override-redirect pickers and layers) are therefore always left out.
std::vector<::Window> excluded_top_levels(Connection& c, const ContentFilter& filter, std::int32_t own_pid,
                                          const PixelRect& area);

// The top-level window that holds `client` (its frame when managed), or `client` itself; 0 when gone.
::Window top_level_of(Connection& c, ::Window client);

// Hides windows for as long as it lives; the destructor puts every shape back as it was.
class HiddenWindows {
 public:
  HiddenWindows() = default;
  HiddenWindows(const HiddenWindows&) = delete;
  HiddenWindows& operator=(const HiddenWindows&) = delete;
  ~HiddenWindows() { restore(); }

  // Empties the shapes of `tops`, then waits until the screen no longer shows them within `area`. With a
  // compositor: until the compositor has shown, and taken away again, a pixel put up after the change (it
  // has then taken the change in), and then until the screen around them holds still (a compositor may fade
  // them and their shadows out over many frames). Without: until the programs of the windows they uncovered have painted
  // what their exposures asked for (the root and windows no program repaints have the server's fill).
  // Answers false when the screen did not settle by `deadline` (the picture is then taken as the screen is).
  // Without `wait_for_screen` the shapes change and nothing is awaited: the caller knows the screen's
  // picture by other means (XWayland's windows show in the Wayland compositor's picture, which the X
  // server cannot read back).
  bool hide(Connection& c, const std::vector<::Window>& tops, const PixelRect& area,
            std::chrono::steady_clock::time_point deadline, bool wait_for_screen = true);
  void restore();
  bool empty() const { return saved_.empty(); }

 private:
  struct Saved {
    ::Window window = 0;
    bool shaped = false;
    std::vector<XRectangle> rectangles;  // the bounding shape when it had one
    int ordering = 0;
    // With a compositor, also made fully transparent: some compositors paint a window from their own
    // record of its shape and miss the change. The opacity it had, if any, to put back.
    bool faded = false;
    std::optional<unsigned long> opacity;
  };
  Connection* c_ = nullptr;
  std::vector<Saved> saved_;
};

// Gives a covered top-level window a picture of its own while it lives (automatic redirection: the screen
// looks the same, the server keeps the window's pixels whole), and waits until the window has painted the
// parts that were covered. Whether other windows cover it is read from the server's stacking at that moment,
// not from the window manager's list, which may not hold yet a window it has just shown. Fails at once for a
// window nothing covers and for a window a compositor redirects itself (it keeps that picture).
class OwnPicture {
 public:
  OwnPicture() = default;
  OwnPicture(const OwnPicture&) = delete;
  OwnPicture& operator=(const OwnPicture&) = delete;
  ~OwnPicture() { release(); }

  // False when nothing covers the window, or it could not be redirected or did not paint by `deadline`.
  bool take(Connection& c, ::Window top, std::chrono::steady_clock::time_point deadline);
  void release();

 private:
  Connection* c_ = nullptr;
  ::Window top_ = 0;
};

// Whether the server keeps a picture of the top-level window's own (a compositor redirected it).
bool has_own_picture(Connection& c, ::Window top);

// Whether a compositing manager owns the screen's _NET_WM_CM_S selection.
bool compositor_running(Connection& c);

}  // namespace kestrovia::platform::x11
