/*
 * Drives a capture stream of the virtual desktop. apply_start checks the filter against a desktop
 * snapshot, paints the first picture and makes the attached outputs' files, then go_running either
 * starts the real-time run_clock thread or leaves frames to advance(). Each frame comes from
 * deliver_one, which copies the stream's state under mutex_, renders picture and sound outside it,
 * writes to every attached output, then moves the timeline on under mutex_ again. Every reach to
 * the desktop goes through the DesktopGate, so a call that finds the desktop gone refuses, makes
 * no frame, or abandons the outputs. deliver_mutex_ keeps frames one at a time and lets stopped()
 * wait for one in progress.
 */
#include "platform/virtual/virtual_stream.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/virtual/virtual_desktop.h"
#include "platform/virtual/virtual_sound.h"

namespace kestrovia::platform {

namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;

// Sample frames of the stream's sound up to a point of its timeline.
std::uint64_t sound_frames_until(std::int64_t time_ns) {
  // Multiplies before dividing so each span ends on a whole sample frame: 20 ms (20'000'000 ns)
  // gives 20'000'000 × 48000 / 10^9 = 960.
  return static_cast<std::uint64_t>(time_ns) * kVirtualSoundRate / static_cast<std::uint64_t>(kSecondNs);
}

}  // namespace

VirtualStream::VirtualStream(std::shared_ptr<DesktopGate> gate, ContentFilter filter, StreamConfig config,
                             std::shared_ptr<StreamDelegate> delegate, bool manual_clock,
                             std::function<std::chrono::steady_clock::time_point()> capture_clock)
    : FrameStream(
          std::move(delegate),
          [gate](std::function<void()> task) {
            // Answers go to the desktop's answer thread; once the gate is closed the lambda does
            // not run and the task is dropped.
            gate->with([&](VirtualDesktop& d) { d.answers_.post(std::move(task)); });
          },
          std::move(filter), std::move(config)),
      gate_(std::move(gate)),
      manual_(manual_clock),
      capture_clock_(std::move(capture_clock)) {}

VirtualStream::~VirtualStream() {
  auto left = halt(Halt::Release);
  // Let go while recording: the files still end, and their delegates hear of it while the desktop lives.
  bool told = gate_->with([&](VirtualDesktop&) {});
  for (auto& o : *left) {
    if (told) {
      o->detach(post_);
    } else {
      o->abandon();
    }
  }
}

void VirtualStream::answer(Call call, CaptureDone done, Effect effect) {
  // Indexed by Call's value, so this order has to follow Call's enumerators.
  static constexpr VirtualDesktop::AsyncCall kCalls[] = {
      VirtualDesktop::AsyncCall::StreamStart, VirtualDesktop::AsyncCall::StreamStop,
      VirtualDesktop::AsyncCall::StreamConfiguration, VirtualDesktop::AsyncCall::StreamFilter};
  gate_->with([&](VirtualDesktop& d) {
    d.respond_stream_call(kCalls[static_cast<std::size_t>(call)], std::move(done), std::move(effect));
  });
}

// ---- outputs ----------------------------------------------------------------------------------------

std::optional<std::string> VirtualStream::refuse_output(bool adding) {
  std::optional<std::string> refusal;
  gate_->with([&](VirtualDesktop& d) {
    // The desktop's script may refuse the next add or remove; with the gate closed the refusal
    // stays empty and the call goes ahead.
    refusal = d.next_refusal(adding ? VirtualDesktop::OutputCall::Add : VirtualDesktop::OutputCall::Remove);
  });
  return refusal;
}

void VirtualStream::prepare_late(VirtualRecordingOutput& output, const ContentFilter& filter,
                                 const StreamConfig& config) {
  VirtualScene scene;
  // An output attached to a running stream gets its file made from the current scene; nothing is
  // prepared when the desktop is gone or the filter shows nothing.
  if (gate_->with([&](VirtualDesktop& d) { scene = d.snapshot().scene; })) {
    if (auto shape = file_shape(scene, filter, config)) output.prepare(*shape);
  }
}

std::optional<VirtualRecordingOutput::Shape> VirtualStream::file_shape(const VirtualScene& scene,
                                                                       const ContentFilter& filter,
                                                                       const StreamConfig& config) const {
  auto geometry = capture_geometry(scene, filter, config);
  if (!geometry) return std::nullopt;
  // The file carries sound when the stream records either the system's sound or a microphone.
  return VirtualRecordingOutput::Shape{static_cast<int>(geometry->width), static_cast<int>(geometry->height),
                                       nominal_fps(interval_ns(config)),
                                       config.captures_audio || config.captures_microphone};
}

std::optional<std::int64_t> VirtualStream::end_time() const {
  std::lock_guard lock(mutex_);
  // Idle, or a manual clock with no capture clock: the timeline moves only with frames, so its end
  // is time_ns_, where the next frame is due.
  if (state_ == State::Idle || (manual_ && !capture_clock_)) return time_ns_;
  const auto now = capture_clock_ ? capture_clock_() : std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - origin_).count();
}

// ---- calls answered later -------------------------------------------------------------------------------

std::optional<std::string> VirtualStream::apply_start(const ContentFilter& filter, const StreamConfig& config) {
  std::optional<std::string> refusal;
  std::optional<int> microphone;
  std::optional<End> end;
  VirtualScene scene;
  const bool alive = gate_->with([&](VirtualDesktop& d) {
    scene = d.snapshot().scene;
    // A filter that shows nothing is reported ahead of an unusable microphone, because value_or
    // keeps the first refusal.
    if (auto shown = capture_geometry(scene, filter, config); !shown) refusal = shown.error();
    auto tone = d.microphone_tone(config);
    if (!tone) {
      refusal = refusal.value_or(tone.error());
    } else {
      microphone = *tone;
    }
    end = d.stream_end();
  });
  if (!alive) return "The capture facility is no longer available.";
  if (refusal) return refusal;

  {
    // The first picture is painted and the files are made now, as part of starting, so that the first
    // frame is not late.
    std::lock_guard delivering(deliver_mutex_);
    (void)renderer_.render(scene, filter, config);
  }
  // Files are made after the first paint and before the stream runs, so opening the encoder does
  // not delay the first frame.
  if (auto shape = file_shape(scene, filter, config)) prepare_outputs(*shape);
  return go_running(
      [&] {
        const auto now = capture_clock_ ? capture_clock_() : std::chrono::steady_clock::now();
        // The timeline carries on from time_ns_ rather than restarting: with time_ns_ at 2 s,
        // origin_ lies two seconds before now.
        origin_ = now - std::chrono::nanoseconds(time_ns_);
        microphone_hz_ = microphone;
        end_at_.reset();
        if (end) {
          // The scripted end counts from this start on top of frames made before a stop: 100
          // frames made and after_frames 5 end the stream at frames_ 105.
          end_at_ = frames_ + end->after_frames;
          end_failure_ = end->failure;
        }
      },
      [this] { return manual_ ? std::thread() : std::thread([this] { run_clock(); }); });
}

void VirtualStream::stopped() {
  // Taking and dropping deliver_mutex_ waits for a frame being made, so the files end after its
  // write.
  std::lock_guard delivering(deliver_mutex_);
}

std::optional<std::string> VirtualStream::apply_configuration(const StreamConfig& config) {
  // Starts as the unavailable error, so a closed gate refuses the change.
  std::expected<std::optional<int>, std::string> tone = std::unexpected("The capture facility is no longer available.");
  gate_->with([&](VirtualDesktop& d) { tone = d.microphone_tone(config); });
  if (!tone) return tone.error();
  std::lock_guard lock(mutex_);
  config_ = config;
  microphone_hz_ = *tone;
  wake_.notify_all();  // the interval may have changed
  return std::nullopt;
}

std::optional<std::string> VirtualStream::apply_filter(const ContentFilter& filter, const StreamConfig& config) {
  std::optional<std::string> refusal = "The capture facility is no longer available.";
  gate_->with([&](VirtualDesktop& d) {
    auto shown = capture_geometry(d.snapshot().scene, filter, config);
    refusal = shown ? std::nullopt : std::optional<std::string>(shown.error());
  });
  if (refusal) return refusal;
  std::lock_guard lock(mutex_);
  filter_ = filter;
  return std::nullopt;
}

void VirtualStream::close() {
  // The desktop is going: the clock stops and files are completed with no word to the delegates.
  auto attached = halt(Halt::Close);
  stopped();
  for (auto& o : *attached) o->abandon();
}

// ---- frames -----------------------------------------------------------------------------------------

bool VirtualStream::deliver_one() {
  ContentFilter filter;
  StreamConfig config;
  std::vector<std::shared_ptr<VirtualRecordingOutput>> outputs;
  std::int64_t time = 0, interval = 0;
  std::uint64_t sound_from = 0, sound_to = 0;
  SoundMix mix;
  std::optional<CaptureFailure> ended;
  std::optional<std::int64_t> last;
  std::chrono::steady_clock::time_point origin;
  // Frames say when their picture was taken, unless the manual clock has nothing to tell it by.
  const bool stamped = !manual_ || capture_clock_;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Running || closed_) return false;
    // Checked before making a frame as well, so after_frames 0 ends the stream before its first
    // frame.
    if (end_at_ && frames_ >= *end_at_) {
      ended = end_failure_;
    } else {
      filter = filter_;
      config = config_;
      outputs = attached_;
      time = time_ns_;
      interval = interval_ns(config_);
      sound_from = sound_frames_;
      last = last_frame_ns_;
      origin = origin_;
      mix.system = config_.captures_audio;
      mix.own_process = config_.captures_audio && !config_.excludes_current_process_audio;
      // Without a tone from the desktop the first microphone's 880 Hz is used.
      if (config_.captures_microphone) mix.microphone_hz = microphone_hz_.value_or(microphone_tone_hz(0));
    }
  }
  if (ended) {
    end_by_itself(*ended);
    return false;
  }

  VirtualScene scene;
  if (!gate_->with([&](VirtualDesktop& d) { scene = d.snapshot().scene; })) return false;
  if (stamped) {
    // The picture shows the desktop as it is now, however late the frame is.
    const auto now = capture_clock_ ? capture_clock_() : std::chrono::steady_clock::now();
    // Real time since the timeline's origin, so a late frame gets its late moment rather than the
    // one it was due at.
    time = std::chrono::duration_cast<std::chrono::nanoseconds>(now - origin).count();
  }
  // With the last frame at 1'000'000 ns and a reading of 1'000'000 ns, this frame is stamped
  // 1'001'000.
  if (last && time <= *last) time = *last + 1000;  // times must grow, by a microsecond at least
  // The sound runs to the end of this frame's span, and max keeps it from going back: time 0 with
  // an interval of 16'666'666 ns gives sample frames 0 to 799.
  sound_to = std::max(sound_from, sound_frames_until(time + interval));
  std::optional<std::chrono::steady_clock::time_point> captured_at;
  if (stamped) captured_at = origin + std::chrono::nanoseconds(time);
  // What the stream showed is gone (a display unplugged, a window closed): the stream ends, whether
  // anything is recording or not.
  if (auto shown = capture_geometry(scene, filter, config); !shown) {
    end_by_itself({shown.error(), kStreamLostContent, std::string(kVirtualCaptureDomain)});
    return false;
  }
  // With nothing attached nothing is painted or sounded, but the timeline below still advances.
  if (!outputs.empty()) {
    auto picture = renderer_.render(scene, filter, config);
    if (!picture) {
      end_by_itself({picture.error(), kStreamLostContent, std::string(kVirtualCaptureDomain)});
      return false;
    }
    // sound_ is reused from frame to frame, sized to two floats for each sample frame of the span.
    sound_.resize(static_cast<std::size_t>(sound_to - sound_from) * kVirtualSoundChannels);
    render_sound(mix, sound_from, sound_);
    const bool has_sound = config.captures_audio || config.captures_microphone;
    // sound_at and missed stay unset, so each output reckons dropped frames from the frames'
    // times.
    const VirtualRecordingOutput::Frame frame{*picture, time, nominal_fps(interval), sound_, has_sound, captured_at};
    for (const auto& o : outputs) o->write(frame, post_);
  }

  bool end_now = false;
  CaptureFailure failure;
  {
    std::lock_guard lock(mutex_);
    // The next frame is due one interval after this frame's stamped time, so a late frame pushes
    // the schedule back.
    time_ns_ = time + interval;
    last_frame_ns_ = time;
    sound_frames_ = sound_to;
    ++frames_;
    if (end_at_ && frames_ >= *end_at_) {
      end_now = true;
      failure = end_failure_;
    }
  }
  if (end_now) end_by_itself(failure);
  return true;
}

std::uint64_t VirtualStream::advance(std::uint64_t frames) {
  // A real-time stream makes its frames on its own thread only.
  if (!manual_) return 0;
  std::lock_guard delivering(deliver_mutex_);
  std::uint64_t made = 0;
  while (made < frames && deliver_one()) ++made;
  return made;
}

void VirtualStream::run_clock() {
  pthread_setname_np(pthread_self(), "capture-frames");
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  // Real time of the stream's time 0: a restarted stream carries on its timeline from where it stopped.
  const auto origin = Clock::now() - std::chrono::nanoseconds(time_ns_);
  while (state_ == State::Running && !closed_) {
    const auto due = origin + std::chrono::nanoseconds(time_ns_);
    if (Clock::now() < due) {
      // Also woken by wake_, as when apply_configuration changes the interval; the loop then works
      // out the due time again.
      wake_.wait_until(lock, due);
      continue;
    }
    // mutex_ is let go while a frame is made, because deliver_one takes it itself.
    lock.unlock();
    {
      std::lock_guard delivering(deliver_mutex_);
      deliver_one();
    }
    lock.lock();
    // Frames whose time has already passed are left out, as a facility drops frames it cannot deliver.
    const std::int64_t interval = interval_ns(config_);
    const std::int64_t behind = (Clock::now() - (origin + std::chrono::nanoseconds(time_ns_))).count();
    if (state_ == State::Running && behind > interval) {
      // With an interval of 16'666'666 ns and 40 ms behind, 2 frames are skipped and time_ns_
      // moves 33'333'332 ns on.
      const std::int64_t missed = behind / interval;
      time_ns_ += missed * interval;
      skipped_ += static_cast<std::uint64_t>(missed);
    }
  }
}

// ---- what the stream is doing ---------------------------------------------------------------------------

ContentFilter VirtualStream::filter() const {
  std::lock_guard lock(mutex_);
  return filter_;
}

StreamConfig VirtualStream::configuration() const {
  std::lock_guard lock(mutex_);
  return config_;
}

std::size_t VirtualStream::attached_count() const {
  std::lock_guard lock(mutex_);
  return attached_.size();
}

std::uint64_t VirtualStream::paints() const {
  // renderer_ is used while a frame is made, so its count is read under deliver_mutex_.
  std::lock_guard lock(deliver_mutex_);
  return renderer_.paints();
}

}  // namespace kestrovia::platform
