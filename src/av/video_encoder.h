#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "av/h264_session.h"
#include "core/app_error.h"
#include "core/json_decode.h"

// Encoder sessions for the studio's exports: a page opens one, pushes its rendered frames one at a time
// and gets each frame's packet back in the same answer. Every session belongs to the window that opened
// it and has a worker thread of its own ("video-export") that owns its encoder. A session's memory is
// bounded: its worker holds the frame it encodes and its command queue one more, and a third request
// is refused at once.
namespace kestrovia::av {

// ---- frames ---------------------------------------------------------------------------------------

inline constexpr std::size_t kFrameHeaderBytes = 24;
inline constexpr std::size_t kMaxPushBytes = 256u * 1024 * 1024 + kFrameHeaderBytes;

struct FrameHeader {
  double time = 0;      // seconds
  double duration = 0;  // seconds
  std::uint32_t keyframe = 0;
  std::uint32_t pixel_order = 0;  // 1: B, G, R, A; 0: R, G, B, A
};

// Invalid "Invalid native video encoder configuration" unless the sizes are even, non-zero, at most
// 16384 each and 67,108,864 pixels in all, the bitrate 1 to 1,000,000,000 and the rate 1 to 240.
core::VoidResult check_config(const VideoConfig& config);

// The checks of one pushed frame against its session, in their order; the pixels stay as they are, in the
// header's order, for the encoder to read. `last_time`: the time of the session's last encoded frame.
core::Result<FrameHeader> check_frame(const std::string& body, std::uint32_t width, std::uint32_t height,
                                      std::optional<double> last_time);

// ---- the sessions ---------------------------------------------------------------------------------

struct EncoderTimings {
  std::chrono::milliseconds open_wait{30000};     // for the worker's encoder to be ready
  std::chrono::milliseconds request_wait{30000};  // for the answer to a push or flush
  std::chrono::milliseconds idle{120000};         // a session without commands this long ends
};

struct EncoderCommandQueue;

// Shared between the session's map entry and every request in flight; when the last holder lets go, its
// command queue closes and the worker ends.
struct EncoderSession {
  std::shared_ptr<EncoderCommandQueue> queue;
  std::string window;
  ~EncoderSession();
};

struct EncoderSessionMap {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<EncoderSession>> sessions;
};

// The managed state: the open sessions, and the worker threads, which it joins when it goes.
class EncoderState {
 public:
  explicit EncoderState(EncoderTimings timings = {});
  ~EncoderState();
  EncoderState(const EncoderState&) = delete;
  EncoderState& operator=(const EncoderState&) = delete;

  EncoderTimings timings() const;
  // Tests shorten the waits.
  void set_timings(EncoderTimings timings);
  const std::shared_ptr<EncoderSessionMap>& map() const { return map_; }
  std::size_t session_count() const;

  // Starts a worker thread and keeps it; threads that have ended are joined first. Io when the system
  // cannot start one.
  core::VoidResult start_worker(std::function<void()> body);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  mutable std::mutex timings_mutex_;
  EncoderTimings timings_;
  std::shared_ptr<EncoderSessionMap> map_ = std::make_shared<EncoderSessionMap>();
  std::mutex workers_mutex_;
  std::vector<Worker> workers_;
};

// Invalid "No native video encoder session for this window" unless `id` names a session of `window`.
core::Result<std::shared_ptr<EncoderSession>> find_session(EncoderState& state, const std::string& id,
                                                           const std::string& window);
// Removes the session only when it belongs to `window`.
void remove_session(EncoderState& state, const std::string& id, const std::string& window);
// Every session of a window that is gone.
void drop_window_sessions(EncoderState& state, const std::string& window);

// Opens a session and waits for its encoder (on the blocking pool).
core::VoidResult open_session(EncoderState& state, const std::string& window, const std::string& id,
                              const VideoConfig& config);
// Hands a frame (or, with none, a flush) to the session's worker and waits for its answer.
core::Result<std::string> send_request(EncoderState& state, std::shared_ptr<EncoderSession> session,
                                       std::optional<std::string> frame);
// Whether an encoder can be made for the configuration, which must have passed check_config.
bool probe_configuration(const VideoConfig& config);

}  // namespace kestrovia::av

// An object {width, height, bitrate, frameRate} or the array of those four values in that order.
template <>
struct kestrovia::core::JsonDecode<kestrovia::av::VideoConfig> {
  static std::expected<kestrovia::av::VideoConfig, std::string> decode(const Json& v);
};
