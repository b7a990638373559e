#pragma once

// One desktop for the tests of the pages under the window host: a private X server and session bus, a
// window manager (and a compositor) when asked, a window of the test's own covering the screen, a sound
// server when asked, and the application under the window host with its IPC socket. The helpers drive it
// as a person would (pointer and keys through XTest) and read it back through the socket (window records,
// command answers, events) and the screen's pixels.
//
// A test derives its fixture from GtkDesktopTest and says what it needs in desktop_spec(); a test
// parameterised by desktops adds ::testing::WithParamInterface<DesktopCase> and answers its spec from
// GetParam().

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtk/private_desktop.h"
#include "gtk/window_manager.h"
#include "host/app_process.h"
#include "linux/desktop_services.h"
#include "support/eventually.h"

namespace kestrovia::testing {

// What a test's desktop is made of.
struct DesktopSpec {
  // None: a bare X server, where keys go to the window under the pointer and windows lie where they ask.
  std::optional<WindowManagerKind> wm = std::nullopt;
  CompositorKind compositor = CompositorKind::none;
  // A managed window of this colour over the whole screen beneath everything the application opens: the
  // desktop that clicks meant for other programs are to reach (backdrop_ records them).
  std::optional<std::uint32_t> backdrop = std::nullopt;
  // SetUp starts the application; a test that starts it itself (its own environment or home) says no.
  bool start_app = true;
};

// A window manager and compositor pair, for tests run on several desktops.
struct DesktopCase {
  WindowManagerKind wm;
  CompositorKind compositor;
};
// "fluxbox_picom": a test name's part.
std::string desktop_case_name(const ::testing::TestParamInfo<DesktopCase>& info);

// How the application starts.
struct AppStart {
  std::vector<std::string> env = {};                         // "NAME=value" beside the desktop's own
  std::optional<std::filesystem::path> home = std::nullopt;  // an earlier run's home, to start again on what it left
  std::function<void(const std::filesystem::path& home)> prepare = nullptr;  // lays out files in the home first
  std::vector<std::string> args = {};
};

// ---- Finding a page's controls by their colours, to click them as a person does ----

// A rectangle of a picture, its edges included.
struct Box {
  int left = 0, top = 0, right = -1, bottom = -1;
  int x() const { return (left + right) / 2; }
  int y() const { return (top + bottom) / 2; }
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
  bool contains(const Box& b) const { return b.left >= left && b.right <= right && b.top >= top && b.bottom <= bottom; }
  bool operator==(const Box&) const = default;
};

using Colour = std::function<bool(int r, int g, int b)>;

// The accent of primary buttons and links.
inline bool accent(int r, int g, int b) {
  return r < 90 && g > 80 && g < 140 && b > 220;
}

// The solid blocks of one colour at least `min_width` x `min_height` pixels and `min_pixels` of the colour,
// found as connected runs of its pixels, top to bottom. A block is at least half its colour (its text and
// rounded corners aside): text, dots and thin bars are not blocks.
std::vector<Box> blocks(const PrivateDesktop::ScreenPicture& p, const Colour& match, int min_width = 30,
                        int min_height = 18, std::size_t min_pixels = 0);

// The web view draws the keyboard's focus ring around the focused control in one blue. The box around the
// pixels of that blue in `now` that were not that blue in `before`: where the ring went to; none when
// nowhere. (The edges of the accent and of ticked boxes come close to the blue: compared with the picture
// from before the key, they drop out.)
std::optional<Box> new_focus_ring(const PrivateDesktop::ScreenPicture& before,
                                  const PrivateDesktop::ScreenPicture& now);

// Presses Tab and waits for the page in the rectangle to show its focus ring at a new place, read alike
// twice (not halfway through a repaint): keys pressed after it go to the control it rings. The ring's box
// (within the rectangle), none when no ring showed. The web view hands a page its keys in order, so a page
// walked this way takes each key where the person meant it.
std::optional<Box> press_tab(PrivateDesktop& desktop, int x, int y, int width, int height);

// Pictures for a look by hand: build/gtk-shots beside the test programs.
std::filesystem::path gtk_shots_folder();

class GtkDesktopTest : public ::testing::Test {
 protected:
  using Picture = PrivateDesktop::ScreenPicture;

  virtual DesktopSpec desktop_spec() const { return {}; }

  // Skips the test when no X server can be had; fails it when a piece asked for does not come up.
  void SetUp() override;
  // Ends the application first, then the desktop's windows and its managers.
  void TearDown() override;

  // Starts the application on this desktop, ending one already running, and connects to its socket; with a
  // sound server started, the application plays and records through it.
  void start_app(AppStart start = {});

  // A page's command as the window `label` would send it.
  Json call(const std::string& label, const std::string& cmd, Json args = Json::object(),
            std::chrono::milliseconds wait = std::chrono::seconds(10));
  // A request to the window host ({"host": "close", "label": ...}).
  Json host(Json request, std::chrono::milliseconds wait = std::chrono::seconds(30));
  // Calls `cmd` from the home window until its answer passes `test`; the last answer.
  Json until(const std::string& cmd, Json args, const std::function<bool(const Json&)>& test,
             std::chrono::milliseconds wait = std::chrono::seconds(20));

  // The window host's record of a window (its place, size, flags, "visible", "focused"); none when closed.
  std::optional<Json> record(const std::string& label);
  bool visible(const std::string& label);
  static bool is_visible(const std::optional<Json>& record) { return record && record->value("visible", false); }
  static bool is_gone(const std::optional<Json>& record) { return !record; }
  // Reads the record until `test` holds for it; the last record read.
  std::optional<Json> wait_for(const std::string& label, const std::function<bool(const std::optional<Json>&)>& test,
                               std::chrono::milliseconds wait = std::chrono::seconds(30));
  // The home window, which the application opens at start, is on the screen and, where a window manager
  // gives it the keyboard on mapping, holds it: a window given the keyboard before then loses it to the
  // home window when that comes up late (a busy machine loads its page late).
  bool home_window_up(std::chrono::milliseconds wait = std::chrono::seconds(30));
  // Reads the socket's events until the window `label` has been sent `name`.
  bool heard(const std::string& name, const std::string& label,
             std::chrono::milliseconds wait = std::chrono::seconds(30));

  // The screen's pixels in a rectangle (clipped to the screen).
  Picture grab(int x, int y, int width, int height) { return desktop_.grab(x, y, width, height); }
  static std::filesystem::path shots_folder() { return gtk_shots_folder(); }
  static void save_shot(const Picture& picture, const std::string& name);
  // The whole screen, saved as gtk-shots/<name>.png.
  void shoot(const std::string& name);

  void click(int x, int y) { desktop_.click(x, y); }
  void point_at(int x, int y);
  // A wheel step (button 4 up, 5 down) at a place on the screen.
  void wheel(int x, int y, int button);
  void press_keys(const std::vector<std::string>& modifiers, const std::string& key) {
    desktop_.press_keys(modifiers, key);
  }

  // The X server's word on the application's windows, which does not wait for a record to hear of the
  // window manager's placing. A viewable window with this name and at least this size; 0 if none.
  ::Window find_viewable(const std::string& name, int min_width, int min_height);
  bool viewable(const std::string& name, int min_width, int min_height) {
    return find_viewable(name, min_width, min_height) != 0;
  }
  // The root's child that holds a window (the manager's frame, or the window itself); 0 when it is gone.
  ::Window top_of(::Window w);
  // Where a viewable window of this name and exactly this size lies on the screen.
  std::optional<std::pair<int, int>> screen_origin(const std::string& name, int width, int height);
  // The window that holds the keyboard focus, by name (or its id), for a failure's message.
  std::string focus_report();
  // Where the pointer is and the name of the top-level window beneath it, for a failure's message.
  std::string pointer_report();
  // The text of the CLIPBOARD selection as its owner gives it; empty when none answers.
  std::string clipboard();

  // Whether a compositing manager runs now.
  bool compositing() { return session_ && session_->compositing(); }
  // A compositor started beside the desktop's own, for tests of compositors that come and go.
  std::unique_ptr<linux_test::Child> start_compositor(CompositorKind kind);

  // A private sound server (a speaker and a microphone that hears it) for the application started next;
  // false, with the reason in sound_error(), when none can start.
  bool start_sound();
  const std::string& sound_error() const { return sound_error_; }
  // A tone into the sound server's speakers, which its microphone hears and the system sound carries.
  std::unique_ptr<linux_test::Child> play_tone(double seconds, double frequency = 440);

  DesktopSpec spec_;  // what SetUp made
  PrivateDesktop desktop_;
  TempDir wm_home_;
  std::unique_ptr<WindowManagerSession> session_;
  Display* x_ = nullptr;  // the tests' own connection to the display
  std::unique_ptr<ClickRecorder> backdrop_;
  std::unique_ptr<linux_test::PulseServer> pulse_;
  std::unique_ptr<AppProcess> app_;
  std::unique_ptr<IpcClient> client_;

 private:
  std::string sound_error_;
};

// The window the window manager says is active (_NET_ACTIVE_WINDOW on the root), 0 when none.
unsigned long active_window_of(Display* x);

}  // namespace kestrovia::testing
