#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/request.h"
#include "core/app_error.h"
#include "host/app.h"
#include "scroll/preview_buffer.h"
#include "scroll/stitch.h"

// The scrolling capture: at most one at a time, started and ended by the pages, with a worker thread of
// its own that takes frames, stitches them into the strip file and feeds the preview, and a finishing
// task that turns the strip into a PNG in the captures folder.
namespace kestrovia::scroll {

inline constexpr std::string_view kCaptureTarget = "kestrovia_lib::scroll_capture";
inline constexpr std::string_view kStitchTarget = "kestrovia_lib::scroll_stitch";
inline constexpr std::uint32_t kMaxRows = 32767;
// Holder bit of the shared Escape key.
inline constexpr std::uint32_t kEscapeHolder = 4;

// `maxHeight` absent or at least 32,767 gives 32,767, 0 gives 1, anything else stands.
std::uint32_t row_limit(std::optional<std::uint32_t> max_height);

// What the capture, its commands, its worker, the preview and the Escape key share.
struct ScrollShared {
  explicit ScrollShared(std::uint32_t limit) : preview(limit) {}

  PreviewBuffer preview;
  std::mutex area_mutex;
  std::optional<capture::Rect> area;      // what Auto-Scroll scrolls, in screen points
  std::optional<capture::Rect> captured;  // what the capture shows, global points, once known (area_mutex)
  std::atomic<std::uint8_t> auto_on{0};
  std::atomic<std::uint8_t> pointer_moved{0};
};

using WorkerResult = core::Result<std::unique_ptr<StitchState>>;

// The worker's one message to the finishing task. A result sent after the receiver went is dropped at
// once, which deletes its strip file.
class ResultChannel {
 public:
  void send(WorkerResult result);
  // Waits until `deadline`; none when nothing came in time or the sender ended without a message.
  std::optional<WorkerResult> receive(std::optional<std::chrono::steady_clock::time_point> deadline);
  void drop_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<WorkerResult> value_;
  bool sent_ = false;
  bool receiver_gone_ = false;
};

// The user's wheel movement since the last reading, as the input meter measures it.
struct WheelReading {
  double points = 0;     // continuous (trackpad) scrolling, in points
  bool notched = false;  // a notched wheel moved: distances cannot be trusted until the next frame
  bool seen = false;     // any wheel event at all
};

// What other subsystems lend the scrolling capture; each is optional and set once at start-up.
struct ScrollHooks {
  // The shared Escape key.
  std::function<void(std::uint32_t holder)> escape_hold;
  std::function<void(std::uint32_t holder)> escape_release;
  // The wheel meter of the worker: read and zeroed once a pass. Without it, frames are lined up by the
  // picture alone.
  std::function<WheelReading()> read_wheel;
  // Moves the pointer to the centre of the area the first time Auto-Scroll is switched on.
  std::function<void(const capture::Rect& area)> move_pointer_to_centre;
};

// The running capture as the slot holds it.
struct RunningCapture {
  std::shared_ptr<ResultChannel> result;
  std::shared_ptr<std::atomic<std::uint8_t>> stop;  // 0 running, 1 finish, 2 cancel
  std::shared_ptr<ScrollShared> shared;
};

// Managed state: the slot of the running capture, and the worker threads (which outlive the slot while
// they end, and are joined as they are replaced and at exit).
class ScrollCapture {
 public:
  ScrollHooks hooks;
  // Frames are paced by these; tests shorten them.
  std::chrono::milliseconds busy_pause{20};
  std::chrono::milliseconds idle_pause{150};
  std::chrono::milliseconds finish_wait{10000};

  std::mutex mutex;
  std::optional<RunningCapture> slot;

  // Starts a worker thread named "scroll-capture"; joins the ones that have ended.
  core::VoidResult start_worker(std::function<void()> body, std::shared_ptr<std::atomic<std::uint8_t>> stop);
  // At exit: every worker is told to cancel and joined.
  void shutdown();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<std::atomic<std::uint8_t>> stop;
  };
  std::mutex workers_mutex_;
  std::vector<Worker> workers_;
};

core::Result<std::shared_ptr<ScrollShared>> running_capture(ScrollCapture& capture);

// The Auto-Scroll speed in area heights a second, and "set when it ran" when KESTROVIA_SCROLL_SPEED
// gave it.
std::pair<double, std::optional<std::string>> capture_scroll_speed();

// The path of a new strip file in the cache folder: "scroll-{unix ms}.strip".
std::filesystem::path strip_path_in(const std::filesystem::path& cache_dir);

// Registers the state; ends every worker at exit.
core::VoidResult scroll_setup(host::App& app);
void scroll_teardown(host::App& app);

}  // namespace kestrovia::scroll
