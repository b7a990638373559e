#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/json_decode.h"
#include "host/app.h"
#include "overlays/page_query.h"
#include "platform/screen.h"
#include "shortcuts/bindings.h"

// Drawing over a recording: the drawing layers (one window of kind ink over each display that shows the
// recorded surface), drawing mode (the layers catch the mouse and draw with a tool), and the shapes drawn,
// which go into the recording's telemetry.
namespace kestrovia::overlays {

inline constexpr std::string_view kInkLog = "kestrovia_lib::ink";
inline constexpr std::string_view kCapturePrefsKey = "kestrovia_capture_prefs";
inline constexpr std::string_view kDefaultInkColor = "#ef4444";
inline constexpr double kDefaultInkThickness = 0.006;

using shortcuts::InkArmed;
using shortcuts::InkPress;
using shortcuts::InkTool;

std::string_view ink_tool_text(InkTool tool);
std::optional<InkTool> ink_tool_from_text(std::string_view text);
std::string ink_tool_item(InkTool tool);  // the menu item and action id: "draw_pen", ...

// "#" and 3, 6 or 8 hexadecimal digits.
bool ink_color_ok(std::string_view color);

struct Pen {
  std::string color{kDefaultInkColor};
  double thickness = kDefaultInkThickness;
  bool operator==(const Pen&) const = default;
};

// The pen from the stored capture preferences (the store's answer for their key); the defaults for what
// is absent or unreadable.
Pen pen_from_prefs(std::optional<std::string_view> stored);

// What drawing mode asks of its neighbours. The program's defaults are set by `ink_setup`; tests replace
// them.
struct InkHooks {
  // Whether Shift, Control, Alt or Super is down; none when the input facility cannot tell, in which case
  // the missed-release watcher keeps waiting.
  std::function<std::optional<bool>()> modifiers_down = [] { return std::optional<bool>(); };
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds watch_poll{50};
  std::chrono::milliseconds release_grace{250};
  std::function<void(host::App&)> autoscroll_stop = [](host::App&) {};
  // Checks the menu-bar item of the armed tool and unchecks the other drawing items (none: all of them).
  std::function<void(std::optional<InkTool>)> mark_menu = [](std::optional<InkTool>) {};
  // Puts the ordinary arrow pointer back once the layers stop drawing.
  std::function<void()> arrow_pointer = [] {};
};

// Managed state, registered once at start-up.
class Ink {
 public:
  Ink() = default;
  Ink(const Ink&) = delete;
  Ink& operator=(const Ink&) = delete;
  ~Ink();

  // One lock guards these.
  std::mutex mutex;
  std::optional<InkArmed> armed;
  std::uint64_t generation = 0;
  bool recording = false;
  std::map<std::string, platform::CaptureRect> layers;  // label "ink-<n>" -> the display's frame
  std::optional<std::uint64_t> stroke_start;

  InkHooks hooks;

  // The Escape claim follows drawing mode: sticky holds it, anything else releases it. One worker applies
  // the latest state after each change, in order, so the claim never outlives the state that asked for it.
  void escape_changed(host::App& app);
  // Starts the watcher of a held arm.
  void watch_held(host::App& app, std::uint64_t generation);
  // Joins the workers; the application calls it when it shuts down.
  void stop();

 private:
  void escape_loop(host::App& app);

  std::mutex worker_mutex_;
  std::condition_variable worker_wake_;
  bool escape_dirty_ = false;
  bool stopping_ = false;
  std::thread escape_thread_;
  struct Watch {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Watch> watches_;
};

void ink_arm(host::App& app, InkTool tool, InkPress press);
void ink_disarm(host::App& app);
std::optional<InkArmed> ink_armed(host::App& app);
std::optional<InkTool> ink_armed_tool(host::App& app);

// Opens the layers over the recorded surface and registers the while-recording shortcuts (true), or
// stops Auto-Scroll, ends drawing mode, closes the layers and unregisters the shortcuts (false).
void ink_follow_recording(host::App& app, bool recording);

// The query of a layer: the display's frame and the surface relative to it.
std::string ink_layer_query(const platform::CaptureRect& display, const platform::CaptureRect& surface);

// ---- shapes drawn in a layer ----

inline constexpr std::size_t kMaxStrokePoints = 4000;

// A finished shape as a layer's page reports it: points relative to the layer's top-left corner.
struct InkStroke {
  InkTool tool = InkTool::Pen;
  std::vector<std::array<double, 2>> points;
  std::string color;
  double thickness = 0;
};

void ink_stroke_begin(host::App& app);
// Keeps the shape in the recording's telemetry when it comes from an open layer during a running recording.
core::Result<Json> ink_stroke(host::App& app, const std::string& label, const InkStroke& stroke);

// Registers the Ink state; the shell wires its hooks at start-up.
core::VoidResult ink_setup(host::App& app);
void ink_teardown(host::App& app);

}  // namespace kestrovia::overlays

namespace kestrovia::core {
template <>
struct JsonDecode<overlays::InkStroke> {
  static std::expected<overlays::InkStroke, std::string> decode(const Json& v);
};
}  // namespace kestrovia::core
