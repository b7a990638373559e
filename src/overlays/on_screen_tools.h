#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "host/app.h"
#include "scroll/window_list.h"

// The window and area pickers (one window over each display, opened and closed by the pages) and the
// outline that follows one window on screen.
namespace kestrovia::overlays {

inline constexpr std::string_view kPickerTarget = "kestrovia_lib::picker";
inline constexpr std::string_view kRegionTarget = "kestrovia_lib::region";

// One display to cover, in global points; from {"id","x","y","width","height"} or [id, x, y, w, h].
struct CoverDisplay {
  std::uint32_t id = 0;
  double x = 0, y = 0, width = 0, height = 0;
};
std::expected<CoverDisplay, std::string> decode_cover_display(const Json& v);
std::expected<std::vector<CoverDisplay>, std::string> decode_cover_displays(const Json& v);

// A point in global points, from {"x","y"} or [x, y].
std::expected<std::pair<double, double>, std::string> decode_point(const Json& v);

// Every byte outside the unreserved characters percent-encoded: a value that cannot add or change
// members of the query it is placed in.
std::string query_value(std::string_view text);

std::string picker_query(const CoverDisplay& d, std::string_view capture_kind, bool include_own, bool focus);
std::string region_query(const CoverDisplay& d, std::string_view flow, bool blind, bool focus);

// Opens one picker over each display; a display that fails is logged and skipped.
void picker_open(host::App& app, const std::vector<CoverDisplay>& displays, const std::string& capture_kind,
                 std::optional<std::uint32_t> focus_display, bool include_own);
void picker_close_all(host::App& app);
// The first ordinary window under the point, front to back; x <= px < x + width.
std::optional<scroll::OnscreenWindow> window_under(const std::vector<scroll::OnscreenWindow>& windows, double x,
                                                   double y);

void region_close_except(host::App& app, const std::optional<std::string>& except);
void region_open(host::App& app, const std::vector<CoverDisplay>& displays, const std::string& flow,
                 std::optional<std::uint32_t> focus_display, bool blind);

// The payload of "outline://frame" for one snapshot of the on-screen windows.
Json outline_frame(const std::vector<scroll::OnscreenWindow>& windows, std::uint32_t target, bool* gone = nullptr);

// Managed state: the one outline watcher.
class WatchState {
 public:
  ~WatchState();
  // Stops and joins the running watcher, then starts one for `target` reporting to `label`.
  void start(host::App& app, const std::string& label, std::uint32_t target);
  void stop();
  // The pause between two reports; tests shorten it.
  std::chrono::milliseconds period{500};

 private:
  struct Watcher {
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;
  };
  void stop_locked();
  std::mutex mutex_;
  std::optional<Watcher> watcher_;
};

core::VoidResult overlays_setup(host::App& app);
void overlays_teardown(host::App& app);

}  // namespace kestrovia::overlays
