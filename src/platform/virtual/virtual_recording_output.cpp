/*
 * Writes a recording's frames and sound into a fragmented MP4 file through `media::Mp4Writer`. An
 * output moves from Unused through Attached (`attach`) and Writing (first frame) to Ending
 * (`detach`), and from there to Finished or Failed. `prepare` can open the writer ahead of time;
 * otherwise the first `write` opens it at the frame's size. All state is guarded by `mutex_`, and
 * delegate notifications go through `tell` outside the lock, either posted by the caller's `Post`
 * or called directly by `complete`. An injected `Fault` fails the output after a given number of
 * frames, and a file that never received a frame is removed.
 */
#include "platform/virtual/virtual_recording_output.h"

#include <algorithm>

#include "platform/virtual/virtual_sound.h"

namespace kestrovia::platform {

namespace {

// Keeps the writer's message and labels it with the write-failure code in the virtual capture
// domain.
CaptureFailure write_failure(const core::AppError& error) {
  return {error.message, kOutputWriteFailed, std::string(kVirtualCaptureDomain)};
}

// The file's size: the frame's, made even (the encoder halves both sides for colour).
int even_side(int pixels) {
  // Clears the low bit, with a minimum of 2. For example, 1281 gives 1280 and 1 gives 2.
  return std::max(2, pixels & ~1);
}

// The sample frame of the timeline at a time of it, towards the past.
std::int64_t sound_frame_at(std::int64_t time_ns) {
  constexpr std::int64_t kSecondNs = 1'000'000'000;
  const std::int64_t whole = time_ns / kSecondNs, part = time_ns % kSecondNs;
  std::int64_t frames = whole * kVirtualSoundRate + part * kVirtualSoundRate / kSecondNs;
  // Turns C++'s truncation toward zero into flooring for negative times, so -1 ns falls in sample
  // frame -1 rather than 0.
  if (part < 0 && (part * kVirtualSoundRate) % kSecondNs != 0) --frames;
  return frames;
}

}  // namespace

VirtualRecordingOutput::VirtualRecordingOutput(std::filesystem::path path, std::shared_ptr<StreamDelegate> delegate,
                                               std::optional<Fault> fault, Encoding encoding)
    : path_(std::move(path)),
      delegate_(std::move(delegate)),
      fault_(std::move(fault)),
      encoding_(std::move(encoding)) {}

VirtualRecordingOutput::~VirtualRecordingOutput() {
  std::lock_guard lock(mutex_);
  discard_unwritten_locked();  // a file with frames is completed by the writer itself
}

std::optional<std::chrono::steady_clock::time_point> VirtualRecordingOutput::first_frame_at() const {
  std::lock_guard lock(mutex_);
  return first_at_;
}

RecordingOutput::FrameCounts VirtualRecordingOutput::frame_counts() const {
  std::lock_guard lock(mutex_);
  // Uses the live writer's statistics, or those saved when the writer was finished, so counts
  // survive the end of the recording.
  const auto stats = writer_ ? std::optional(writer_->stats()) : final_stats_;
  FrameCounts counts;
  // When frames report what they missed, those counts are summed. Otherwise the drop count is
  // inferred from the timestamps.
  if (missed_) {
    counts.dropped = *missed_;
  } else if (frames_ > 0 && fps_ > 0) {
    // What the nominal rate makes of the span from the first frame to the last, against what came.
    const std::int64_t interval = 1'000'000'000 / fps_;
    // For example, at 30 fps the interval is 33,333,333 ns. A span of 1 s rounds to 30 intervals,
    // so 31 frames were due, and 25 that came means 6 dropped.
    const auto due = static_cast<std::uint64_t>((last_ns_ - first_ns_ + interval / 2) / interval) + 1;
    if (due > frames_) counts.dropped = due - frames_;
  }
  if (stats) {
    counts.written = stats->frames_encoded;
    counts.dropped += stats->frames_dropped;
  }
  return counts;
}

VirtualRecordingOutput::Phase VirtualRecordingOutput::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

std::uint64_t VirtualRecordingOutput::frames_written() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::optional<media::Mp4WriterStats> VirtualRecordingOutput::writer_stats() const {
  std::lock_guard lock(mutex_);
  if (writer_) return writer_->stats();
  return final_stats_;
}

std::optional<std::string> VirtualRecordingOutput::attach() {
  std::lock_guard lock(mutex_);
  // An output serves exactly one recording and cannot be attached again.
  if (phase_ != Phase::Unused) return "The recording output was already used for a recording.";
  phase_ = Phase::Attached;
  return std::nullopt;
}

// The caller must hold `mutex_`. `writer_has_sound_` records whether an audio track exists, since
// sound is pushed only when it does.
core::VoidResult VirtualRecordingOutput::open_locked(const Shape& shape) {
  media::Mp4WriterOptions options;
  // Frames come when the capture makes them, not on a fixed beat: the file's length follows their times.
  options.video = media::recording_video_settings(even_side(shape.width), even_side(shape.height), shape.fps);
  options.video.preset = encoding_.preset;
  options.video.crf = encoding_.crf;
  if (shape.has_sound) options.audio = media::AudioSettings{kVirtualSoundRate, kVirtualSoundChannels, 128000};
  options.replace_existing = false;  // a recording never replaces a file that is there
  // Should the application die while recording, what was written up to the last fragment still plays.
  options.fragmented = true;
  options.mark = std::string(kScreenRecordingMark);
  options.queue_frames = encoding_.queue_frames;
  auto writer = media::Mp4Writer::open(path_, options);
  if (!writer) return core::fail(writer.error());
  writer_ = std::move(*writer);
  writer_has_sound_ = shape.has_sound;
  return {};
}

void VirtualRecordingOutput::prepare(const Shape& shape) {
  std::lock_guard lock(mutex_);
  // Does nothing once a writer exists or an earlier open has failed. The failure is kept in
  // `open_failure_` and reported on the first `write`, because `prepare` has no way to post a
  // report.
  if (phase_ != Phase::Attached || writer_ || open_failure_) return;
  if (fault_ && fault_->after_frames == 0) return;  // fails before it makes anything
  if (auto opened = open_locked(shape); !opened) open_failure_ = write_failure(opened.error());
}

void VirtualRecordingOutput::discard_unwritten_locked() {
  // Only a writer without frames is discarded. It is finished so the file is closed before being
  // removed, and any removal error is ignored.
  if (!writer_ || frames_ > 0) return;
  (void)writer_->finish();
  writer_.reset();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void VirtualRecordingOutput::fail_locked(CaptureFailure failure, Reports& reports) {
  // What was written stays playable: the writer completes the file as far as it got.
  if (writer_) {
    (void)writer_->finish();
    // The statistics are saved before the writer goes, so `frame_counts` and `writer_stats` still
    // answer afterwards.
    final_stats_ = writer_->stats();
    writer_.reset();
  }
  phase_ = Phase::Failed;
  reports.failed = std::move(failure);
}

void VirtualRecordingOutput::write(const Frame& frame, const Post& post) {
  std::lock_guard lock(mutex_);
  Reports r;
  // The first frame settles whether the output starts at all. It opens the writer at the picture's
  // size if `prepare` did not, then falls through to the Writing block below, so that same frame
  // is written too.
  if (phase_ == Phase::Attached) {
    if (fault_ && fault_->after_frames == 0) {
      fail_locked(fault_->failure, r);
    } else if (open_failure_) {
      fail_locked(*open_failure_, r);
    } else if (auto opened = writer_
                                 ? core::VoidResult{}
                                 : open_locked({frame.picture.width, frame.picture.height, frame.fps, frame.has_sound});
               !opened) {
      fail_locked(write_failure(opened.error()), r);
    } else {
      first_ns_ = frame.time_ns;
      last_ns_ = frame.time_ns;
      first_at_ = frame.captured_at;
      if (frame.missed) missed_ = 0;  // what was missed before the first frame is not the file's
      if (frame.sound_at && writer_has_sound_) {
        // Anchors the sound timeline at the first frame's time, so sample positions become offsets
        // from the file's start.
        sound_first_ = sound_frame_at(frame.time_ns);
        sound_next_ = sound_first_;
      }
      phase_ = Phase::Writing;
      r.started = true;
    }
  }
  if (phase_ == Phase::Writing) {
    last_ns_ = frame.time_ns;
    fps_ = frame.fps;
    // Presentation time in microseconds from the first frame, so the first frame sits at 0.
    const std::int64_t pts_us = (frame.time_ns - first_ns_) / 1000;
    const auto& p = frame.picture;
    auto pushed = writer_->push_video({p.data, p.width, p.height, p.stride, pts_us});
    if (pushed && writer_has_sound_) {
      // With an anchored timeline, sound is placed by its own sample position. Otherwise it is
      // pushed at the picture's time.
      if (sound_next_ && frame.sound_at) {
        pushed = push_sound_locked(frame.sound, *frame.sound_at);
      } else if (!frame.sound.empty()) {
        pushed = writer_->push_audio(frame.sound, pts_us);
      }
    }
    if (!pushed) {
      fail_locked(write_failure(pushed.error()), r);
    } else {
      // Skips the first frame's own missed count, which `missed_ = 0` already set aside.
      if (frames_ > 0 && missed_ && frame.missed) *missed_ += *frame.missed;
      ++frames_;
      // For example, with after_frames of 3 the third frame is written and then the output fails,
      // leaving a playable three-frame file.
      if (fault_ && frames_ == fault_->after_frames) fail_locked(fault_->failure, r);
    }
  }
  // The report is posted holding `shared_from_this`, so the output outlives the task, and the
  // delegate runs without the lock.
  if (r.started || r.failed) post([self = shared_from_this(), r] { self->tell(r); });
}

core::VoidResult VirtualRecordingOutput::push_sound_locked(std::span<const float> sound, std::int64_t at) {
  constexpr auto ch = static_cast<std::size_t>(kVirtualSoundChannels);
  const auto count = static_cast<std::int64_t>(sound.size() / ch);
  std::int64_t& next = *sound_next_;
  // Sound that the timeline has already passed is dropped whole.
  if (sound.empty() || at + count <= next) return {};
  const auto pts_us = [&] { return (next - sound_first_) * 1'000'000 / kVirtualSoundRate; };
  // For example, with next at 1000 and a chunk at 1100, 100 silent frames are pushed first. For a
  // chunk at 900 of 300 frames, the first 100 are skipped below and 200 are pushed, leaving next
  // at 1200.
  if (at > next) {
    // Nothing came for the moments before it: they are silent, so that what follows stays in its place.
    const std::vector<float> silence(static_cast<std::size_t>(at - next) * ch, 0.0f);
    if (auto ok = writer_->push_audio(silence, pts_us()); !ok) return ok;
    next = at;
  }
  const auto skip = static_cast<std::size_t>(next - at) * ch;
  const auto rest = sound.subspan(skip);
  if (auto ok = writer_->push_audio(rest, pts_us()); !ok) return ok;
  next += static_cast<std::int64_t>(rest.size() / ch);
  return {};
}

void VirtualRecordingOutput::write_sound(std::span<const float> sound, std::int64_t at, const Post& post) {
  std::lock_guard lock(mutex_);
  // Sound between frames is taken only while writing with an anchored timeline; otherwise it is
  // ignored.
  if (phase_ != Phase::Writing || !writer_has_sound_ || !sound_next_) return;
  if (auto ok = push_sound_locked(sound, at); !ok) {
    Reports r;
    fail_locked(write_failure(ok.error()), r);
    post([self = shared_from_this(), r] { self->tell(r); });
  }
}

void VirtualRecordingOutput::detach(const Post& post, std::optional<std::int64_t> end_ns) {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::Attached && phase_ != Phase::Writing) return;
  phase_ = Phase::Ending;
  end_ns_ = end_ns;
  // Finishing is deferred to the posted `complete`, so `detach` returns without waiting for the
  // file.
  post([self = shared_from_this()] { self->complete(); });
}

void VirtualRecordingOutput::complete() {
  Reports r;
  {
    std::lock_guard lock(mutex_);
    // Runs once: `detach` alone moves the phase to Ending, and this block leaves it.
    if (phase_ != Phase::Ending) return;
    if (frames_ == 0) {
      discard_unwritten_locked();
      fail_locked({"The recording output ended before it received any frame.", kOutputNoFrames,
                   std::string(kVirtualCaptureDomain)},
                  r);
    } else {
      // The last picture stays on screen until the file was let go.
      std::optional<std::int64_t> end_us;
      // The end is made relative to the first frame so the last picture lasts until `end_ns`.
      // Without it, the writer decides the end.
      if (end_ns_) end_us = (*end_ns_ - first_ns_) / 1000;
      auto done = writer_->finish(end_us);
      final_stats_ = writer_->stats();
      writer_.reset();
      if (done) {
        phase_ = Phase::Finished;
        r.finished = true;
      } else {
        fail_locked(write_failure(done.error()), r);
      }
    }
  }
  // Called directly, since `complete` already runs as a posted task and the lock is released.
  tell(r);
}

// Stops without telling the delegate anything, and moves any live phase to Finished. Failed,
// Unused and Finished stay as they are.
void VirtualRecordingOutput::abandon() {
  std::lock_guard lock(mutex_);
  discard_unwritten_locked();
  if (writer_) {
    (void)writer_->finish();
    final_stats_ = writer_->stats();
    writer_.reset();
  }
  if (phase_ == Phase::Attached || phase_ == Phase::Writing || phase_ == Phase::Ending) phase_ = Phase::Finished;
}

void VirtualRecordingOutput::tell(const Reports& reports) {
  if (!delegate_) return;
  // Reports go out in the order started, failed, finished, so a single report that both starts and
  // fails reaches the delegate in sequence.
  if (reports.started) delegate_->output_started(*this);
  if (reports.failed) delegate_->output_failed(*this, *reports.failed);
  if (reports.finished) delegate_->output_finished(*this);
}

}  // namespace kestrovia::platform
