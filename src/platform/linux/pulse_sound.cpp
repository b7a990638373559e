/*
 * Plays short sounds through PulseAudio, with DesktopSound picking PulseSound or a fallback output
 * at its first prepare and keeping that choice. Each PulsePlayback opens its own threaded main
 * loop, context and playback stream. start() polls for the context and stream to become ready
 * under one shared deadline. The stream is connected corked, and the server pulls the schedule's
 * frames through on_write, which renders the clip at every offset. play() uncorks the stream,
 * while stop() corks, flushes and disconnects it, and the destructor runs stop() before tearing
 * everything down.
 */
#include "platform/linux/pulse_sound.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/linux/pulse_audio.h"

namespace kestrovia::platform {

namespace {

constexpr char kClientName[] = "Kestrovia";
constexpr auto kStartLimit = std::chrono::milliseconds(1500);

// A nonzero libpulse error code supplies the message; 0 falls back to the caller's text.
core::AppError refusal(int err, std::string_view otherwise) {
  return core::AppError::io(fmt::format("PulseAudio cannot play the sound: {}",
                                        err ? std::string(pa_strerror(err)) : std::string(otherwise)));
}

// One prepared sound: its own connection and main loop thread, and one playback stream that asks for the
// schedule's frames as the server needs them (all of it at once when the server's buffer holds it).
class PulsePlayback : public SoundPlayback {
 public:
  PulsePlayback(std::shared_ptr<const SoundClip> clip, std::vector<std::uint64_t> offsets)
      : clip_(std::move(clip)), offsets_(std::move(offsets)) {
    const std::uint64_t frames = clip_->frames();
    // The schedule ends where the latest copy of the clip ends. Example: a 4800-frame clip at
    // offsets {0, 9600} gives end_ = 14400; no offsets give 0.
    for (auto at : offsets_) end_ = std::max(end_, at + frames);
  }

  ~PulsePlayback() override {
    // stop() detaches the write callback under the lock, then the loop thread is stopped. That way
    // no callback touches members while the stream, the context and finally the loop are released.
    stop();
    if (loop_ && running_) pa_threaded_mainloop_stop(loop_);
    if (stream_) pa_stream_unref(stream_);
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  core::VoidResult start() {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = clip_->sample_rate;
    spec.channels = static_cast<std::uint8_t>(std::min<unsigned>(clip_->channels, 255));
    // The channel field is clamped to 255 to fit uint8, but the check uses the unclamped count, so
    // an oversized clip is refused rather than narrowed.
    if (clip_->channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return core::fail(refusal(PA_ERR_INVALID, ""));
    }
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return core::fail(refusal(0, "no main loop"));
    pa_threaded_mainloop_set_name(loop_, "pulse-sound");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
    if (!context_) return core::fail(refusal(0, "no context"));
    // A null server means the environment's default; NOAUTOSPAWN keeps a missing server from being
    // started.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return core::fail(refusal(pa_context_errno(context_), "no server"));
    }
    if (pa_threaded_mainloop_start(loop_) < 0) return core::fail(refusal(0, "no thread"));
    running_ = true;
    // One deadline bounds the context wait, the stream wait and the first-write wait together, so
    // start() takes at most about 1.5 s.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    if (!wait_for(
            deadline, [&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
            [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); })) {
      return core::fail(failure("the server did not answer in time"));
    }

    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    // The whole schedule waits in the server when it fits, so a busy machine cannot make a sound late;
    // without a prebuffer the stream plays the moment it is uncorked, however little it holds.
    pa_buffer_attr attr{};
    // Example: 14400 stereo frames × 8 bytes = 115200 bytes for tlength. An empty schedule or one
    // of 4 GiB or more leaves it at −1, the server's choice.
    const std::uint64_t bytes = end_ * frame_bytes();
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength =
        bytes > 0 && bytes < 0xffffffffu ? static_cast<std::uint32_t>(bytes) : static_cast<std::uint32_t>(-1);
    attr.prebuf = 0;
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // The loop thread is already running, so stream calls must hold its lock.
    pa_threaded_mainloop_lock(loop_);
    stream_ = pa_stream_new(context_, "Sound", &spec, &map);
    int connected = -1;
    if (stream_) {
      // The callback is set before connecting, so the server's first request for data is not
      // missed.
      pa_stream_set_write_callback(stream_, &PulsePlayback::on_write, this);
      connected = pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_START_CORKED, nullptr, nullptr);
    }
    pa_threaded_mainloop_unlock(loop_);
    // Also reached when pa_stream_new returned null, since `connected` then stays −1.
    if (connected < 0) return core::fail(failure("the stream could not be made"));
    if (!wait_for(
            deadline, [&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; },
            [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); })) {
      return core::fail(failure("the stream did not start"));
    }
    // The server asks for its first frames as the stream becomes ready; once they are in, play() sounds
    // the first offset at once.
    (void)wait_for(
        deadline, [&] { return written_ > 0 || end_ == 0; }, [&] { return false; });
    return {};
  }

  void play() override {
    if (!stream_) return;
    pa_threaded_mainloop_lock(loop_);
    // Checked under the lock, so play() after stop() never uncorks again.
    if (!stopped_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
      if (pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr)) pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(loop_);
  }

  void stop() override {
    if (!stream_) return;
    pa_threaded_mainloop_lock(loop_);
    if (!stopped_) {
      stopped_ = true;
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
        // Corked first, so nothing more sounds while the buffer is dropped and the stream goes.
        if (pa_operation* op = pa_stream_cork(stream_, 1, nullptr, nullptr)) pa_operation_unref(op);
        if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
      }
      // Disconnected whether or not the stream reached READY, and only once thanks to stopped_.
      pa_stream_disconnect(stream_);
    }
    pa_threaded_mainloop_unlock(loop_);
  }

 private:
  // Example: a stereo clip gives 8 bytes per frame.
  std::size_t frame_bytes() const { return sizeof(float) * clip_->channels; }

  // Polled rather than waited for: a server that never answers must not hold the caller.
  template <class Ready, class Failed>
  bool wait_for(std::chrono::steady_clock::time_point deadline, Ready ready, Failed failed) {
    while (true) {
      pa_threaded_mainloop_lock(loop_);
      // Both predicates are read under the loop's lock because the states change on the loop's
      // thread.
      const bool is_ready = ready(), has_failed = failed();
      pa_threaded_mainloop_unlock(loop_);
      if (is_ready) return true;
      // Readiness is checked before the deadline, so a state reached by the last poll still
      // counts.
      if (has_failed || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  core::AppError failure(std::string_view otherwise) {
    pa_threaded_mainloop_lock(loop_);
    const int err = pa_context_errno(context_);
    pa_threaded_mainloop_unlock(loop_);
    return refusal(err, otherwise);
  }

  // The schedule's frames [first, first + count) into `out`: the clip wherever an offset puts it, mixed
  // where two overlap, silence elsewhere.
  void render(std::uint64_t first, std::uint64_t count, float* out) const {
    const std::size_t channels = clip_->channels;
    std::fill(out, out + count * channels, 0.0f);
    const std::uint64_t frames = clip_->frames();
    // Counts the copies that sound within [first, first+count). Only when two or more do is the
    // mix clamped, so a lone copy passes through unchanged.
    const bool overlapping = [&] {
      std::size_t sounding = 0;
      for (auto at : offsets_) sounding += at < first + count && at + frames > first;
      return sounding > 1;
    }();
    for (auto at : offsets_) {
      // The overlap of the requested range and one copy. Example: first=4000, count=1000, at=4500
      // with 4800 frames gives 4500..5000, clip frames 0..499 into out positions 500..999. An
      // empty overlap skips the loop.
      const std::uint64_t from = std::max(first, at), to = std::min(first + count, at + frames);
      for (std::uint64_t f = from; f < to; ++f) {
        const float* in = clip_->samples.data() + (f - at) * channels;
        float* o = out + (f - first) * channels;
        for (std::size_t c = 0; c < channels; ++c) o[c] += in[c];
      }
    }
    if (overlapping) {
      for (std::uint64_t i = 0; i < count * channels; ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
    }
  }

  // Runs on the loop's thread with its lock held, so written_ and stopped_ need no other guard.
  static void on_write(pa_stream* stream, std::size_t bytes, void* data) {
    auto* self = static_cast<PulsePlayback*>(data);
    const std::size_t frame = self->frame_bytes();
    while (bytes >= frame && self->written_ < self->end_) {
      void* buffer = nullptr;
      // Asks for no more than the schedule has left, so nothing past end_ is rendered.
      std::size_t size = std::min<std::uint64_t>(bytes, (self->end_ - self->written_) * frame);
      if (pa_stream_begin_write(stream, &buffer, &size) < 0 || !buffer) return;
      const std::uint64_t count = std::min<std::uint64_t>(size / frame, self->end_ - self->written_);
      // A buffer too small for one whole frame is handed back and the callback waits for the next
      // request.
      if (count == 0) {
        pa_stream_cancel_write(stream);
        return;
      }
      self->render(self->written_, count, static_cast<float*>(buffer));
      // On a failed write written_ stays put, so the same frames are rendered again at the next
      // request.
      if (pa_stream_write(stream, buffer, count * frame, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      self->written_ += count;
      // min() keeps `bytes` from wrapping below zero when the server granted more than was asked.
      bytes -= std::min(bytes, static_cast<std::size_t>(count * frame));
    }
  }

  std::shared_ptr<const SoundClip> clip_;
  std::vector<std::uint64_t> offsets_;
  std::uint64_t end_ = 0;      // frames in the schedule
  std::uint64_t written_ = 0;  // frames handed to the server (the loop's thread, under its lock)
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool running_ = false;
  bool stopped_ = false;  // under the loop's lock
};

}  // namespace

core::Result<std::shared_ptr<PulseSound>> PulseSound::connect(std::chrono::milliseconds limit) {
  // Only probes; the returned PulseSound holds no connection, and each prepare opens its own.
  if (auto ok = pulse::probe(limit); !ok) return core::fail(ok.error());
  return std::make_shared<PulseSound>();
}

core::Result<std::unique_ptr<SoundPlayback>> PulseSound::prepare(std::shared_ptr<const SoundClip> clip,
                                                                 std::vector<std::uint64_t> offsets) {
  // A null clip is refused before any connection is made.
  if (!clip) return core::fail(refusal(PA_ERR_INVALID, ""));
  auto playback = std::make_unique<PulsePlayback>(std::move(clip), std::move(offsets));
  if (auto started = playback->start(); !started) return core::fail(started.error());
  return std::unique_ptr<SoundPlayback>(std::move(playback));
}

core::Result<std::unique_ptr<SoundPlayback>> DesktopSound::prepare(std::shared_ptr<const SoundClip> clip,
                                                                   std::vector<std::uint64_t> offsets) {
  std::shared_ptr<SoundOutput> output;
  {
    std::lock_guard lock(mutex_);
    if (!chosen_) {
      // The probe runs under the mutex, so concurrent first calls and chosen() wait for it, up to
      // its 1.5 s default limit, rather than probing twice.
      if (auto pulse = PulseSound::connect()) {
        chosen_ = *pulse;
      } else {
        core::log_info("kestrovia::audio", "short sounds stay on the virtual desktop: {}", pulse.error().message);
        // Kept for all later sounds even if a server appears afterwards. When fallback_ is empty,
        // chosen_ stays empty and the next prepare probes again.
        chosen_ = fallback_;
      }
    }
    output = chosen_;
  }
  if (!output) return core::fail(core::AppError::io("no output plays short sounds"));
  // Called outside the lock, so one slow stream start does not hold other callers.
  return output->prepare(std::move(clip), std::move(offsets));
}

std::shared_ptr<SoundOutput> DesktopSound::chosen() const {
  std::lock_guard lock(mutex_);
  return chosen_;
}

}  // namespace kestrovia::platform
