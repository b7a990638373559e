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

// A microphone by name (none: the default source), as the server's index; none when there is no such
// microphone (a sink's monitor is none either).
std::optional<std::uint32_t> microphone_index(const std::optional<std::string>& name);
// The source's volume as one number, the mean of its channels (the server's 100 % is 1); none when it
// cannot be read.
std::optional<float> source_volume(std::uint32_t index);
// Sets every channel of the source to the volume; false when the server refused or did not answer.
bool set_source_volume(std::uint32_t index, float volume);
// The source's own latency as the server reports it; none when the source is not found.
std::optional<double> source_latency_ms(const std::string& name);

// Records one source on a thread of its own (libpulse's threaded main loop, which the recorder stops and
// joins) from start until it is destroyed. The samples wait in a queue (at most a few seconds; older
// ones go) until taken. A source that delivers nothing (a suspended device, a lost server) never blocks
// anyone: the queue just stays empty.
class Recorder {
 public:
  // `source` names a source; none: the system's sound (the default sink's monitor).
  static core::Result<std::unique_ptr<Recorder>> start(std::optional<std::string> source);
  // The same at a rate and channel count of the caller's choosing. A `pinned` recorder of a named source
  // stays on that source: when the source goes away (a microphone unplugged, its module unloaded) the
  // stream ends and failed() turns true, where an unpinned one is moved by the server to another source
  // and goes on recording whatever that one hears.
  static core::Result<std::unique_ptr<Recorder>> start(std::optional<std::string> source, int rate, int channels,
                                                       bool pinned);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Moves every sample that arrived so far to the end of `into`.
  void take(std::vector<float>& into);
  // Sample frames received since the start.
  std::uint64_t received() const { return received_.load(); }
  // Whether the stream has ended by itself (its source went away, the server was lost, or a pinned
  // stream was moved off its source).
  bool failed() const { return failed_.load(); }
  int rate() const { return rate_; }
  int channels() const { return channels_; }

 private:
  Recorder() = default;
  static void on_read(::pa_stream* stream, std::size_t bytes, void* self);
  static void on_state(::pa_stream* stream, void* self);
  static void on_moved(::pa_stream* stream, void* self);

  ::pa_threaded_mainloop* loop_ = nullptr;
  ::pa_context* context_ = nullptr;
  ::pa_stream* stream_ = nullptr;
  bool running_ = false;
  bool pinned_ = false;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<bool> failed_{false};
  int rate_ = kRate;
  int channels_ = kChannels;
  std::mutex mutex_;
  std::vector<float> queue_;
};

}  // namespace kestrovia::platform::pulse
