/*
 * Carries the capture loop the Linux streams share. start_sound starts the PulseAudio recorders,
 * and run marks the stream running through go_running and starts a frame thread. That thread wakes
 * at each due time, copies the turn's settings under mutex_ and reads one picture without the
 * lock. deliver and end_files both hold deliver_mutex_, so a file's closing sound is always taken
 * after the sound of its last frame. origin_ and ending_sound_ are kept for ending files and
 * cleared by stopped(), while reconfigure swaps the microphone recorder inside the running
 * thread's StreamSound.
 */
#include "platform/linux/paced_stream.h"

#include <pthread.h>

#include "core/log.h"
#include "platform/linux/pulse_audio.h"

namespace kestrovia::platform {

namespace {
constexpr std::string_view kCaptureTarget = "kestrovia::capture";
}

// The posting function holds its own copy of the answer thread pointer, so FrameStream's tasks and
// answer() both go to the same thread in the order posted.
PacedStream::PacedStream(std::shared_ptr<AnswerThread> answers, std::shared_ptr<CaptureDevices> devices,
                         ContentFilter filter, StreamConfig config, std::shared_ptr<StreamDelegate> delegate)
    : FrameStream(
          std::move(delegate), [answers](std::function<void()> task) { answers->post(std::move(task)); },
          std::move(filter), std::move(config)),
      answers_(std::move(answers)),
      devices_(std::move(devices)) {}

void PacedStream::release() {
  // halt answers the outputs still attached, if any; their files end before stopped() clears the
  // sound that end_files needs.
  auto left = halt(Halt::Release);
  if (left) end_outputs(std::move(*left));
  stopped();
}

// The call kind plays no part: the effect runs on the answer thread, and its error, if any, goes
// to done only when done is set.
void PacedStream::answer(Call, CaptureDone done, Effect effect) {
  answers_->post([effect = std::move(effect), done = std::move(done)] {
    auto error = effect();
    if (done) done(std::move(error));
  });
}

std::expected<PacedStream::Sound, std::string> PacedStream::start_sound(const StreamConfig& config) {
  // The microphone is resolved first, so an unknown one fails before any recorder has started.
  auto mic = stream_microphone(devices_, config);
  if (!mic) return std::unexpected(mic.error());
  auto sound = std::make_shared<StreamSound>();
  // has_sound follows the configuration rather than which recorders started, so a system recorder
  // that fails still leaves a sound track.
  sound->has_sound = config.captures_audio || config.captures_microphone;
  if (config.captures_audio) {
    if (auto r = pulse::Recorder::start(std::nullopt)) {
      sound->system.replace(std::move(*r));
    } else {
      // The recording goes on with silence in place of the system's sound rather than not at all.
      core::log_warn(kCaptureTarget, "capture: the system's sound is not recorded: {}", r.error().message);
    }
  }
  // *mic is the microphone's name, or none when none is recorded; if it fails, the system recorder
  // already started is released along with the local sound.
  if (*mic) {
    auto r = pulse::Recorder::start(*mic);
    if (!r) return std::unexpected(r.error().message);
    sound->microphone.replace(std::move(*r));
  }
  return Sound{std::move(sound), std::move(*mic)};
}

std::optional<std::string> PacedStream::run(Sound sound, const char* thread_name, const std::function<void()>& running,
                                            ReadFrame read) {
  // Both functions capture by reference, so go_running must call them before it returns: the first
  // under mutex_ as the stream is marked running, the second to build the frame thread.
  return go_running(
      [&] {
        microphone_ = sound.microphone;
        // replan_ makes the first turn treat the configuration as new; microphone_ lets
        // reconfigure tell whether the microphone changed.
        replan_ = true;
        if (running) running();
      },
      [&] {
        sound_ = sound.sound;
        {
          std::lock_guard delivering(deliver_mutex_);
          // Published before the thread starts, so a file ended at once still finds the sound.
          ending_sound_ = sound.sound;
        }
        return std::thread(
            [this, s = sound.sound, thread_name, read = std::move(read)] { run_frames(s, thread_name, read); });
      });
}

void PacedStream::stopped() {
  {
    std::lock_guard delivering(deliver_mutex_);
    // Cleared first, so no later end_files writes sound from this run; origin_ is left as it was.
    ending_sound_.reset();
  }
  std::lock_guard threads(thread_mutex_);
  sound_.reset();
}

std::optional<std::int64_t> PacedStream::end_time() const {
  std::lock_guard delivering(deliver_mutex_);
  // None until a frame thread has set the timeline's origin; after a restart the value carries on
  // from where the stream stopped.
  if (!origin_) return std::nullopt;
  return (Clock::now() - *origin_).count();
}

void PacedStream::end_files(Outputs outputs) {
  if (outputs.empty()) return;
  std::lock_guard delivering(deliver_mutex_);
  std::optional<std::int64_t> end;
  if (origin_) end = (Clock::now() - *origin_).count();
  if (end && ending_sound_) {
    // take with the end time mixes the sound up to now; every output gets the same mixed block
    // before detaching with that end, or with none when there was no origin.
    ending_sound_->take(*end, true);
    for (const auto& o : outputs) o->write_sound(ending_sound_->mixed, ending_sound_->mixed_at, post_);
  }
  for (const auto& o : outputs) o->detach(post_, end);
}

std::optional<std::string> PacedStream::reconfigure(const StreamConfig& config) {
  // The new recorder is started outside every lock, since starting can wait on the server for up
  // to its query limit; only the swap happens under the locks.
  auto mic = stream_microphone(devices_, config);
  if (!mic) return mic.error();
  std::unique_ptr<pulse::Recorder> recorder;
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    // Only a running stream swaps recorders; an idle one only stores the configuration and
    // microphone for its next start.
    changed = state_ == State::Running && *mic != microphone_;
  }
  // When the microphone changes to none, recorder stays empty, and that empty recorder is what
  // replaces the old one.
  if (changed && *mic) {
    auto r = pulse::Recorder::start(*mic);
    if (!r) return r.error().message;
    recorder = std::move(*r);
  }
  {
    // thread_mutex_ keeps stopped() from clearing sound_ during the swap; the sound's own mutex
    // keeps the frame thread's takes out of it.
    std::lock_guard threads(thread_mutex_);
    if (changed && sound_) {
      std::lock_guard lock(sound_->mutex);
      sound_->microphone.replace(std::move(recorder));
    }
  }
  std::lock_guard lock(mutex_);
  config_ = config;
  microphone_ = *mic;
  replan_ = true;
  wake_.notify_all();  // the interval may have changed
  return std::nullopt;
}

void PacedStream::deliver(const Tick& tick, FrameView picture, std::int64_t shot_ns) {
  std::lock_guard delivering(deliver_mutex_);
  // Called from read on the frame thread; the frame's real time is the origin plus shot_ns, and
  // missed is reset so each gap is reported once.
  tick.sound->take(shot_ns);
  const VirtualRecordingOutput::Frame frame{picture,
                                            shot_ns,
                                            nominal_fps(tick.interval_ns),
                                            tick.sound->mixed,
                                            tick.sound->has_sound,
                                            tick.origin + std::chrono::nanoseconds(shot_ns),
                                            tick.sound->mixed_at,
                                            tick.missed};
  tick.missed = 0;
  for (const auto& o : tick.outputs) o->write(frame, post_);
}

void PacedStream::run_frames(std::shared_ptr<StreamSound> sound, const char* thread_name, const ReadFrame& read) {
  pthread_setname_np(pthread_self(), thread_name);
  // mutex_ is held except while a picture is read, so settings change only between turns.
  std::unique_lock lock(mutex_);
  Tick tick;
  tick.sound = std::move(sound);
  // Real time of the stream's time 0: a restarted stream carries on its timeline from where it stopped.
  tick.origin = Clock::now() - std::chrono::nanoseconds(time_ns_);
  tick.first_ns = time_ns_;
  {
    std::lock_guard delivering(deliver_mutex_);
    origin_ = tick.origin;
  }
  while (state_ == State::Running) {
    const auto due = tick.origin + std::chrono::nanoseconds(time_ns_);
    if (Clock::now() < due) {
      // notify_all ends the wait early; continue re-checks state_ and the due time, so a stop is
      // seen at once.
      wake_.wait_until(lock, due);
      continue;
    }
    // Copied under the lock, so read sees one consistent configuration for the whole turn.
    tick.filter = filter_;
    tick.config = config_;
    tick.replan = std::exchange(replan_, false);
    tick.outputs = attached_;
    tick.interval_ns = interval_ns(config_);
    lock.unlock();

    if (auto failure = read(tick)) {
      end_by_itself(*failure);
      // Relocked because the unique_lock unlocks when it leaves scope.
      lock.lock();
      break;
    }
    // With no output (a paused recording) the sound of this moment belongs to no file: taken and dropped,
    // so that the next output starts with the sound of its own first picture.
    if (tick.outputs.empty()) {
      tick.sound->take(tick.now_ns());
      tick.missed = 0;
    }

    lock.lock();
    ++frames_;
    time_ns_ += tick.interval_ns;
    // Frames whose time has already passed are left out, as a facility drops frames it cannot deliver.
    const std::int64_t behind = (Clock::now() - (tick.origin + std::chrono::nanoseconds(time_ns_))).count();
    // A frame less than one interval late is read at once and counts as nothing missed.
    if (behind > tick.interval_ns) {
      const std::int64_t missed = behind / tick.interval_ns;
      time_ns_ += missed * tick.interval_ns;
      skipped_ += static_cast<std::uint64_t>(missed);
      // Missed frames reach the outputs only while some are attached; those of a paused span are
      // counted only in skipped_.
      if (!tick.outputs.empty()) tick.missed += static_cast<std::uint64_t>(missed);
    }
  }
}

std::shared_ptr<RecordingOutput> paced_recording_output(const std::filesystem::path& path,
                                                        std::shared_ptr<StreamDelegate> delegate, std::string preset,
                                                        int crf) {
  VirtualRecordingOutput::Encoding encoding;
  encoding.preset = std::move(preset);
  encoding.crf = crf;
  // Eight frames of queue are the slack before the encoder drops.
  encoding.queue_frames = 8;
  return std::make_shared<VirtualRecordingOutput>(path, std::move(delegate), std::nullopt, encoding);
}

}  // namespace kestrovia::platform
