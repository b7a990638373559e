#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "platform/audio.h"

// libpulse's own types, declared here so that its headers stay out of this one.
struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

// PulseAudio through libpulse: the microphones (sources that are not a sink's monitor), the default
// one, and recorders of a source or of the system's sound (the default sink's monitor). The server is
// the one the environment names (PULSE_SERVER, else the user's own); nothing is spawned.
namespace kestrovia::platform::pulse {

// What recorders deliver: interleaved stereo float at 48 kHz.
inline constexpr int kRate = 48000;
inline constexpr int kChannels = 2;

// Whether a server answers within `limit`; the refusal says why not.
core::VoidResult probe(std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

// Asked afresh at every call; empty (or none) when no server answers.
std::vector<CaptureDeviceInfo> microphones();
std::optional<std::string> default_microphone();

// Records one source on a thread of its own (libpulse's threaded main loop, which the recorder stops and
// joins) from start until it is destroyed. The samples wait in a queue (at most a few seconds; older
// ones go) until taken. A source that delivers nothing (a suspended device, a lost server) never blocks
// anyone: the queue just stays empty.
class Recorder {
 public:
  // `source` names a source; none: the system's sound (the default sink's monitor).
  static core::Result<std::unique_ptr<Recorder>> start(std::optional<std::string> source);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Moves every sample that arrived so far to the end of `into`.
  void take(std::vector<float>& into);
  // Sample frames received since the start.
  std::uint64_t received() const { return received_.load(); }

 private:
  Recorder() = default;
  static void on_read(::pa_stream* stream, std::size_t bytes, void* self);

  ::pa_threaded_mainloop* loop_ = nullptr;
  ::pa_context* context_ = nullptr;
  ::pa_stream* stream_ = nullptr;
  bool running_ = false;
  std::atomic<std::uint64_t> received_{0};
  std::mutex mutex_;
  std::vector<float> queue_;
};

}  // namespace kestrovia::platform::pulse
