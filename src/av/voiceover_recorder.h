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
#include <variant>

#include "core/app_error.h"
#include "host/app.h"

namespace kestrovia::platform {
class MicrophoneStream;
}

// The native side of one voice-over take: the microphone recorded into an M4A file that begins exactly
// at a captured buffer, the audio recorded before the start answered (the lead), and a bounded finish.
namespace kestrovia::av {

struct RecorderTimings {
  std::chrono::milliseconds start_wait{5000};
  std::chrono::milliseconds finish_wait{5000};
};

// One value, sent at most once and never waited for by the sender; the receiver waits with a deadline.
template <class T>
class OneSlot {
 public:
  void send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_ || closed_) return;
      value_ = std::move(value);
    }
    changed_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return value_.has_value() || closed_; });
    return value_;
  }
  std::optional<T> peek() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> value_;
  bool closed_ = false;
};

// Milliseconds written, or the reason nothing was.
using RecorderOutcome = std::variant<std::uint64_t, std::string>;

class Recorder {
 public:
  ~Recorder();  // releases
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  std::optional<std::uint64_t> measured_lead() const { return measured_lead_; }

 private:
  friend core::Result<std::unique_ptr<Recorder>> recorder_open(host::App&, const std::filesystem::path&,
                                                               const std::optional<std::string>&, std::function<void()>,
                                                               RecorderTimings);
  friend core::Result<std::uint64_t> recorder_finish(Recorder&);
  friend void recorder_release(Recorder&);
  Recorder() = default;
  void run();

  std::filesystem::path path_;
  RecorderTimings timings_;
  std::optional<std::uint64_t> measured_lead_;
  std::unique_ptr<platform::MicrophoneStream> stream_;
  std::thread thread_;
  OneSlot<std::chrono::steady_clock::time_point> started_;
  OneSlot<RecorderOutcome> finished_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> released_{false};
  std::mutex mutex_;  // the fields below
  std::function<void()> on_ended_;
  std::optional<std::chrono::steady_clock::time_point> started_at_;
  std::optional<double> first_sample_time_;
};

// Opens the microphone (the one with the id when connected, else the default), starts recording into
// `path` and returns once the first buffer is in the file. `on_ended` runs at most once, on the
// recorder's thread, when the recording ends without being asked (the microphone went away).
core::Result<std::unique_ptr<Recorder>> recorder_open(host::App& app, const std::filesystem::path& path,
                                                      const std::optional<std::string>& device_id,
                                                      std::function<void()> on_ended, RecorderTimings timings = {});
// Ends the recording and waits for the file; the milliseconds it holds.
core::Result<std::uint64_t> recorder_finish(Recorder& recorder);
// Stops everything; the file is left as it is.
void recorder_release(Recorder& recorder);

}  // namespace kestrovia::av
