/*
 * Implements the PulseAudio microphones on top of pulse::Recorder, where a device id is the
 * server's source index plus one and 0 stands for no device. Volume calls accept only element 0
 * and pass through to the pulse:: source functions. A meter and a stream each own a pinned mono
 * recorder, 16 kHz for the meter and 48 kHz for the stream. The meter works out levels on each
 * poll from the samples that arrived since the last one. The stream polls its recorder until
 * samples come, the recorder fails or the deadline passes.
 */
#include "platform/linux/pulse_microphones.h"

#include <cmath>
#include <deque>
#include <limits>
#include <thread>

#include "platform/linux/pulse_audio.h"

namespace kestrovia::platform {

namespace {

constexpr int kStreamRate = 48000;
constexpr int kMeterRate = 16000;
// How far back the meter's average and its peak hold look.
constexpr double kAverageSeconds = 0.1;
constexpr double kPeakHoldSeconds = 1.0;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The level is worked out from the samples that arrived since the last read: the meter's owner polls it
// as often as it redraws, so no thread of ours runs between reads.
class PulseMeter : public MicrophoneMeter {
 public:
  explicit PulseMeter(std::unique_ptr<pulse::Recorder> recorder) : recorder_(std::move(recorder)) {}

  std::vector<ChannelLevel> levels() override {
    // A microphone that has gone away has no level; the last one it had must not stay on show.
    if (recorder_->failed()) return {};
    const int channels = recorder_->channels();
    recorder_->take(pending_);
    // Samples kept for the rolling average: 16000 × 0.1 = 1600 frames, times the channel count
    // (1600 samples for the mono meter).
    const std::size_t keep = static_cast<std::size_t>(kMeterRate * kAverageSeconds) * channels;
    if (pending_.size() > keep) {
      // A batch larger than the window replaces it outright; a smaller one is appended and the
      // oldest samples are trimmed so the window never exceeds `keep`.
      window_.assign(pending_.end() - static_cast<std::ptrdiff_t>(keep), pending_.end());
    } else {
      window_.insert(window_.end(), pending_.begin(), pending_.end());
      if (window_.size() > keep) window_.erase(window_.begin(), window_.end() - static_cast<std::ptrdiff_t>(keep));
    }
    const double now = steady_seconds();
    // Grows the peak holds to the channel count; it is fixed per recorder, so this only matters on
    // the first read.
    peaks_.resize(static_cast<std::size_t>(channels));
    std::vector<ChannelLevel> out(static_cast<std::size_t>(channels));
    const std::size_t frames = window_.size() / static_cast<std::size_t>(channels);
    for (int c = 0; c < channels; ++c) {
      auto& peak = peaks_[static_cast<std::size_t>(c)];
      const std::size_t fresh = pending_.size() / static_cast<std::size_t>(channels);
      const float fresh_peak = fresh ? peak_db(pending_.data() + c, fresh, static_cast<std::size_t>(channels))
                                     : -std::numeric_limits<float>::infinity();
      // The held peak is replaced when the fresh one is as loud or the hold is over 1 s old.
      // Example: −6 dB held at t=10 survives a fresh −20 dB at t=10.5 but gives way to it at
      // t=11.2. With no fresh samples, the expired hold drops to −inf.
      if (fresh_peak >= peak.db || now - peak.at > kPeakHoldSeconds) peak = {fresh_peak, now};
      out[static_cast<std::size_t>(c)] = {rms_db(window_.data() + c, frames, static_cast<std::size_t>(channels)),
                                          peak.db};
    }
    // Cleared so the next read's fresh peak covers only samples that arrive after this one.
    pending_.clear();
    return out;
  }

 private:
  // A held peak in dB and the steady-clock second it was set.
  struct Peak {
    float db = -std::numeric_limits<float>::infinity();
    double at = 0;
  };
  std::unique_ptr<pulse::Recorder> recorder_;
  std::vector<float> pending_;
  std::vector<float> window_;
  std::vector<Peak> peaks_;
};

class PulseStream : public MicrophoneStream {
 public:
  explicit PulseStream(std::unique_ptr<pulse::Recorder> recorder) : recorder_(std::move(recorder)) {}

  std::variant<MicrophoneBuffer, std::monostate, MicrophoneLost> next(
      std::chrono::steady_clock::time_point deadline) override {
    MicrophoneBuffer out;
    out.rate = recorder_->rate();
    out.channels = recorder_->channels();
    while (true) {
      recorder_->take(out.samples);
      if (!out.samples.empty()) break;
      // Failure is checked only after an empty take, so samples queued before the source went away
      // are still delivered first.
      if (recorder_->failed()) return MicrophoneLost{"the microphone's stream ended"};
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::monostate{};
      // Sleeps at most 5 ms and never past the deadline, so a late batch costs little latency and
      // the caller's deadline holds.
      std::this_thread::sleep_until(std::min(deadline, now + std::chrono::milliseconds(5)));
    }
    // The samples left the device one buffer length before they arrived here.
    const double length = static_cast<double>(out.samples.size() / static_cast<std::size_t>(out.channels)) / out.rate;
    // Example: 2400 mono samples at 48000 Hz are 0.05 s long, so the buffer is stamped 0.05 s
    // before now.
    out.time = steady_seconds() - length;
    return out;
  }

  // The same steady clock that stamps buffers, so callers can compare times directly.
  std::optional<double> clock_now() override { return steady_seconds(); }

 private:
  std::unique_ptr<pulse::Recorder> recorder_;
};

// Inverse of input_device: 0 yields none, any other id N yields index N−1 (id 1 → index 0).
std::optional<std::uint32_t> source(AudioDeviceId device) {
  if (device == 0) return std::nullopt;
  return device - 1;
}

}  // namespace

std::optional<AudioDeviceId> PulseMicrophones::input_device(const std::optional<std::string>& unique_id) {
  auto index = pulse::microphone_index(unique_id);
  // The largest index is refused because adding one wraps its 32-bit value to 0, the id that means
  // no device.
  if (!index || *index == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return *index + 1;
}

bool PulseMicrophones::has_volume(AudioDeviceId device, VolumeElement element) {
  return element == 0 && source(device).has_value();
}

std::optional<float> PulseMicrophones::volume(AudioDeviceId device, VolumeElement element) {
  auto index = source(device);
  if (element != 0 || !index) return std::nullopt;
  return pulse::source_volume(*index);
}

std::optional<bool> PulseMicrophones::volume_settable(AudioDeviceId device, VolumeElement element) {
  // PulseAudio scales any source in software where the hardware cannot.
  if (element != 0 || !source(device)) return std::nullopt;
  return true;
}

std::int32_t PulseMicrophones::set_volume(AudioDeviceId device, VolumeElement element, float volume) {
  auto index = source(device);
  // −1 for a wrong element, device 0 or a refused or unanswered call; 0 on success.
  if (element != 0 || !index) return -1;
  return pulse::set_source_volume(*index, volume) ? 0 : -1;
}

std::optional<double> PulseMicrophones::input_latency_ms(const std::string& unique_id) {
  return pulse::source_latency_ms(unique_id);
}

core::Result<std::unique_ptr<MicrophoneMeter>> PulseMicrophones::open_meter(const std::string& unique_id) {
  // Pinned, so an unplugged microphone makes levels() return nothing instead of metering another
  // source.
  auto recorder = pulse::Recorder::start(unique_id, kMeterRate, 1, true);
  if (!recorder) return core::fail(recorder.error());
  return std::unique_ptr<MicrophoneMeter>(new PulseMeter(std::move(*recorder)));
}

core::Result<std::unique_ptr<MicrophoneStream>> PulseMicrophones::open_stream(const std::string& unique_id) {
  // Pinned as well: losing the source surfaces as MicrophoneLost from next().
  auto recorder = pulse::Recorder::start(unique_id, kStreamRate, 1, true);
  if (!recorder) return core::fail(recorder.error());
  return std::unique_ptr<MicrophoneStream>(new PulseStream(std::move(*recorder)));
}

}  // namespace kestrovia::platform
