/*
 * Sits between callers and one Mp4Encoder, checking every push and then encoding it either on the
 * calling thread under the mutex or, when a queue size was given, on a worker thread. Queued video
 * moves through a fixed set of slots: from free_ into the ring in arrival order, then back to
 * free_ once the worker has encoded it. Sound is appended to a pending buffer that the worker
 * swaps out whole. The first error is kept and refuses later pushes. finish() stops intake, joins
 * the worker and finishes the encoder once, then caches the outcome for later calls and the
 * destructor.
 */
#include "platform/media/mp4_writer.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "core/log.h"
#include "platform/media/av_util.h"
#include "platform/media/mp4_encoder.h"

namespace kestrovia::platform::media {
namespace {

// The stride must cover four bytes per pixel of a row: width 1920 needs a stride of at least 7680.
core::VoidResult check_frame(const BgraFrame& frame) {
  if (frame.data == nullptr || frame.width <= 0 || frame.height <= 0 || frame.stride < frame.width * 4 ||
      frame.pts_us < 0) {
    return core::fail(core::AppError::invalid(fmt::format("not a usable frame: {}x{}, stride {}, time {} µs",
                                                          frame.width, frame.height, frame.stride, frame.pts_us)));
  }
  return {};
}

}  // namespace

VideoSettings recording_video_settings(int width, int height, int fps) {
  VideoSettings v;
  v.width = width;
  v.height = height;
  v.fps = fps;
  v.reorder_frames = false;
  constexpr double kFullHd30 = 1920.0 * 1080.0 * 30.0;
  // fps is raised to at least 1, so a zero or negative rate still yields a nonzero rate.
  const double rate = static_cast<double>(width) * height * std::max(fps, 1);
  const int cores = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  // Two threads per 1080p30 of pixel rate. 1280x720 at 60 fps is 0.89 of it, giving ceil(1.78) = 2
  // threads; 2560x1440 at 30 fps is 1.78 of it, giving 4 threads when the machine has that many
  // cores.
  v.threads = std::clamp(static_cast<int>(std::ceil(2.0 * rate / kFullHd30)), 2, cores);
  v.lookahead = 5;
  // Slices share out one picture only so far: past twice 1080p at 30 fps, pictures in parallel keep up,
  // as many as x264 finds useful for the machine.
  v.sliced_threads = rate <= 2 * kFullHd30;
  // 3840x2160 at 30 fps, four times the 1080p30 rate, takes this path, and its thread count is
  // left at 0.
  if (!v.sliced_threads) v.threads = 0;
  return v;
}

// The encoder opens first, so a file that cannot be created never starts a worker thread.
core::Result<std::unique_ptr<Mp4Writer>> Mp4Writer::open(std::filesystem::path path, Mp4WriterOptions options) {
  auto encoder = Mp4Encoder::open(path, options);
  if (!encoder) return core::fail(encoder.error());
  return std::unique_ptr<Mp4Writer>(new Mp4Writer(std::move(path), std::move(*encoder), options));
}

Mp4Writer::Mp4Writer(std::filesystem::path path, std::unique_ptr<Mp4Encoder> encoder, const Mp4WriterOptions& options)
    : path_(std::move(path)),
      has_audio_(options.audio.has_value()),
      audio_channels_(options.audio ? options.audio->channels : 0),
      encoder_(std::move(encoder)) {
  // With no queue there is no worker, and every push encodes on the caller's thread.
  if (options.queue_frames == 0) return;
  slots_.resize(options.queue_frames);
  ring_.resize(options.queue_frames);
  // Slot numbers are pushed in reverse, so free_.back() hands out slot 0 first.
  for (std::size_t i = options.queue_frames; i > 0; --i) free_.push_back(i - 1);
  worker_ = std::thread([this] { run_worker(); });
}

void Mp4Writer::FreePicture::operator()(AVFrame* picture) const {
  av_frame_free(&picture);
}

Mp4Writer::~Mp4Writer() {
  // finish() on a writer already finished returns the cached outcome at once, so destruction after
  // the owner's own finish does no more work.
  bool owner_finished = false;
  {
    std::lock_guard lock(mutex_);
    owner_finished = finished_;
  }
  // The owner already heard the outcome of its own finish(); only a file finished here is reported.
  auto ok = finish();
  if (!ok && !owner_finished) core::log_warn(kMediaTarget, "mp4: {}", ok.error().message);
}

// Finishing is checked before the stored error, so once finish() has begun a push is told that,
// even after an encoding failure.
core::VoidResult Mp4Writer::refuse_locked() const {
  if (finishing_) {
    return core::fail(core::AppError::invalid(fmt::format("the recording is already finished: {}", path_text(path_))));
  }
  if (error_) return core::fail(*error_);
  return {};
}

// Equal times are refused as well as earlier ones, compared with the last time accepted, including
// that of a frame later dropped for want of a slot.
core::VoidResult Mp4Writer::check_time_locked(std::int64_t pts_us) const {
  if (last_video_us_ && pts_us <= *last_video_us_) {
    return core::fail(core::AppError::invalid(
        fmt::format("frame time {} µs is not after the previous frame's {} µs", pts_us, *last_video_us_)));
  }
  return {};
}

void Mp4Writer::keep_error_locked(const core::AppError& error) {
  if (!error_) error_ = error;
}

core::VoidResult Mp4Writer::push_video(const BgraFrame& frame) {
  if (auto ok = check_frame(frame); !ok) return ok;
  if (worker_.joinable()) return queue_video(frame);
  std::lock_guard lock(mutex_);
  if (auto ok = refuse_locked(); !ok) return ok;
  if (auto ok = check_time_locked(frame.pts_us); !ok) return ok;
  // The time is recorded before encoding, so a frame that fails still counts as pushed and its
  // time cannot be used again.
  last_video_us_ = frame.pts_us;
  frames_pushed_.fetch_add(1, std::memory_order_relaxed);
  auto done = encoder_->video(frame);
  if (!done) {
    keep_error_locked(done.error());
    return done;
  }
  frames_encoded_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

core::VoidResult Mp4Writer::queue_video(const BgraFrame& frame) {
  std::size_t slot = 0;
  {
    std::lock_guard lock(mutex_);
    if (auto ok = refuse_locked(); !ok) return ok;
    if (auto ok = check_time_locked(frame.pts_us); !ok) return ok;
    last_video_us_ = frame.pts_us;
    frames_pushed_.fetch_add(1, std::memory_order_relaxed);
    // With every slot busy the frame is dropped: it still counts as pushed, its time still
    // advances last_video_us_, and the call succeeds.
    if (free_.empty()) {
      frames_dropped_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    slot = free_.back();
    free_.pop_back();
    // in_flight_ keeps the worker from ending during finish while this slot is being filled
    // outside the lock.
    ++in_flight_;
  }
  // The conversion (or copy) happens outside the lock so that the worker can take the next frame
  // meanwhile; the slot belongs to this call until it is queued. Its buffers are kept, so steady
  // recording allocates nothing.
  Slot& s = slots_[slot];
  s.converted = false;
  if (encoder_->converts_directly(frame.width, frame.height)) {
    if (!s.picture) s.picture.reset(encoder_->new_picture());
    // When the picture cannot be allocated or converted, converted stays false and the frame falls
    // back to a raw BGRA copy below.
    s.converted = s.picture && encoder_->convert(frame, s.picture.get());
  }
  if (s.converted) {
    // Swapping with an empty vector releases the copy buffer, which a converted slot does not
    // need.
    std::vector<std::uint8_t>().swap(s.pixels);
  } else {
    // Rows are copied tightly packed, without the caller's stride padding, which is why the worker
    // later passes width * 4 as the stride.
    const std::size_t row = static_cast<std::size_t>(frame.width) * 4;
    if (s.pixels.size() < row * frame.height) s.pixels.resize(row * frame.height);
    for (int y = 0; y < frame.height; ++y) {
      std::memcpy(s.pixels.data() + row * y, frame.data + static_cast<std::size_t>(frame.stride) * y, row);
    }
  }
  s.width = frame.width;
  s.height = frame.height;
  s.pts_us = frame.pts_us;
  {
    std::lock_guard lock(mutex_);
    // The ring has as many entries as there are slots and only slots taken from free_ enter it, so
    // it cannot overflow.
    ring_[(ring_head_ + ring_count_) % ring_.size()] = slot;
    ++ring_count_;
    --in_flight_;
  }
  wake_.notify_one();
  return {};
}

core::VoidResult Mp4Writer::push_audio(std::span<const float> samples, std::int64_t pts_us) {
  if (!has_audio_) {
    return core::fail(core::AppError::invalid(fmt::format("{} is written without sound", path_text(path_))));
  }
  // The sound check above returns first when there is no sound, so the modulo never runs with the
  // 0 channel count set then; with 2 channels, 1023 floats are refused.
  if (samples.size() % audio_channels_ != 0 || pts_us < 0) {
    return core::fail(core::AppError::invalid(
        fmt::format("sound must come in whole frames of {} channels at a time not before 0", audio_channels_)));
  }
  std::unique_lock lock(mutex_);
  if (auto ok = refuse_locked(); !ok) return ok;
  // Only the first push's time is kept and passed to the encoder on every call; the times of later
  // pushes are not used.
  if (!audio_anchor_us_) audio_anchor_us_ = pts_us;
  if (worker_.joinable()) {
    pending_audio_.insert(pending_audio_.end(), samples.begin(), samples.end());
    lock.unlock();
    wake_.notify_one();
    return {};
  }
  auto done = encoder_->audio(samples, *audio_anchor_us_);
  if (!done) keep_error_locked(done.error());
  return done;
}

void Mp4Writer::run_worker() {
  pthread_setname_np(pthread_self(), "mp4-encode");
  std::unique_lock lock(mutex_);
  for (;;) {
    // Wakes for sound, for a queued frame, or for finishing once no push is still filling a slot
    // outside the lock.
    wake_.wait(lock, [&] { return ring_count_ > 0 || !pending_audio_.empty() || (finishing_ && in_flight_ == 0); });
    // Sound is taken before video on each round, so a steady run of frames cannot hold it back.
    if (!pending_audio_.empty()) {
      // Both buffers keep their capacity: after the first seconds, handing sound over allocates nothing.
      worker_audio_.swap(pending_audio_);
      const std::int64_t anchor = *audio_anchor_us_;
      // After an error, work is still taken out so that slots return to free_ and finishing can
      // proceed, but nothing more reaches the encoder.
      const bool failed = error_.has_value();
      lock.unlock();
      core::VoidResult done;
      if (!failed) done = encoder_->audio(worker_audio_, anchor);
      worker_audio_.clear();
      lock.lock();
      if (!done) keep_error_locked(done.error());
      continue;
    }
    if (ring_count_ > 0) {
      const std::size_t slot = ring_[ring_head_];
      ring_head_ = (ring_head_ + 1) % ring_.size();
      --ring_count_;
      const bool failed = error_.has_value();
      lock.unlock();
      core::VoidResult done;
      if (!failed) {
        const Slot& s = slots_[slot];
        done = s.converted ? encoder_->video_picture(s.picture.get(), s.pts_us)
                           : encoder_->video(BgraFrame{s.pixels.data(), s.width, s.height, s.width * 4, s.pts_us});
      }
      lock.lock();
      free_.push_back(slot);
      if (!done) {
        keep_error_locked(done.error());
      } else if (!failed) {
        frames_encoded_.fetch_add(1, std::memory_order_relaxed);
      }
      continue;
    }
    return;  // finishing, and everything that was accepted is encoded
  }
}

// finish_mutex_ serialises concurrent calls: a second caller waits, then returns the first
// caller's outcome.
core::VoidResult Mp4Writer::finish(std::optional<std::int64_t> end_us) {
  std::lock_guard finishing(finish_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (finished_) return outcome_;
    finishing_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  // From here on no other thread touches the encoder: pushes are refused and the worker is gone.
  auto done = encoder_->finish(end_us);
  std::lock_guard lock(mutex_);
  // An error kept from a push takes precedence over the encoder's own finish result, even though
  // the file was still completed as far as possible.
  if (error_) {
    outcome_ = core::fail(*error_);
  } else if (!done) {
    outcome_ = done;
  }
  finished_ = true;
  return outcome_;
}

// The loads are relaxed: each counter is exact on its own, but the three may be read at slightly
// different moments.
Mp4WriterStats Mp4Writer::stats() const {
  return {frames_pushed_.load(std::memory_order_relaxed), frames_encoded_.load(std::memory_order_relaxed),
          frames_dropped_.load(std::memory_order_relaxed)};
}

}  // namespace kestrovia::platform::media
