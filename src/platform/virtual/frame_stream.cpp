/*
 * Implements the part that all virtual capture streams share: the frame-interval arithmetic,
 * attaching and detaching recording outputs under mutex_, and the four asynchronous calls, each
 * wrapped as an effect that the subclass's answer() runs on the facility's answer thread before
 * the completion. Starting copies the filter and configuration under the lock and passes them to
 * apply_start, whose last step is go_running. Stopping goes through halt, which joins the frame
 * thread outside mutex_ and hands back the attached outputs so that end_outputs can detach them at
 * end_time(). end_by_itself takes the outputs without joining, and the next go_running or halt
 * joins that thread.
 */
#include "platform/virtual/frame_stream.h"

#include <algorithm>
#include <cmath>

namespace kestrovia::platform {

namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;
constexpr std::int64_t kFastestNs = kSecondNs / 60;  // "as fast as the content changes": at most 60 a second
constexpr std::int64_t kShortestNs = kSecondNs / 1000;

}  // namespace

FrameStream::FrameStream(std::shared_ptr<StreamDelegate> delegate, VirtualRecordingOutput::Post post,
                         ContentFilter filter, StreamConfig config)
    : delegate_(std::move(delegate)), post_(std::move(post)), filter_(std::move(filter)), config_(std::move(config)) {}

std::int64_t FrameStream::interval_ns(const StreamConfig& config) {
  // Written as !(x > 0) so that zero, negative and NaN intervals all fall back to the fastest
  // rate.
  if (!(config.minimum_frame_interval > 0)) return kFastestNs;
  // The cap of one hour keeps llround in range for huge values. Example: 0.5 s gives 500,000,000
  // ns, and 1e-6 s gives 1,000 ns, which the next line raises to kShortestNs.
  const double ns = std::min(config.minimum_frame_interval * 1e9, 3600.0 * 1e9);
  return std::max(kShortestNs, static_cast<std::int64_t>(std::llround(ns)));
}

int FrameStream::nominal_fps(std::int64_t interval) {
  // Division rounded to nearest. Example: kFastestNs = 16,666,666 gives (1e9 + 8,333,333) /
  // 16,666,666 = 60. One hour gives 0, which is clamped to 1. kShortestNs gives 1000, which is
  // clamped to 240.
  return static_cast<int>(std::clamp<std::int64_t>((kSecondNs + interval / 2) / interval, 1, 240));
}

void FrameStream::post(std::function<void()> task) {
  post_(std::move(task));
}

// No refusal by default; a facility that scripts refusals overrides this.
std::optional<std::string> FrameStream::refuse_output(bool) {
  return std::nullopt;
}

// None by default, so each file ends at its own last frame.
std::optional<std::int64_t> FrameStream::end_time() const {
  return std::nullopt;
}

// ---- outputs ----------------------------------------------------------------------------------------

std::optional<std::string> FrameStream::add_recording_output(const std::shared_ptr<RecordingOutput>& output) {
  // Only outputs made by the virtual facility can be attached; any other type, or a null pointer,
  // fails this cast.
  auto out = std::dynamic_pointer_cast<VirtualRecordingOutput>(output);
  if (!out) return "The recording output does not belong to this capture facility.";
  // The facility's refusal comes before the closed check and before the lock is taken.
  if (auto refusal = refuse_output(true)) return refusal;
  ContentFilter filter;
  StreamConfig config;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return "The capture facility is no longer available.";
    // When the output itself refuses, its text is passed on and it is not added to attached_.
    if (auto refused = out->attach()) return refused;
    attached_.push_back(out);
    // A stream that is not running prepares this output later, through prepare_outputs when it
    // starts.
    if (state_ != State::Running) return std::nullopt;
    // Copies are taken under the lock so that prepare_late runs without holding mutex_.
    filter = filter_;
    config = config_;
  }
  // Attached to a running stream (a resumed recording): the file is made now, not on the frame clock.
  prepare_late(*out, filter, config);
  return std::nullopt;
}

std::optional<std::string> FrameStream::remove_recording_output(const std::shared_ptr<RecordingOutput>& output) {
  if (auto refusal = refuse_output(false)) return refusal;
  std::shared_ptr<VirtualRecordingOutput> out;
  {
    std::lock_guard lock(mutex_);
    // Matched by pointer identity, not by type or path.
    auto it = std::find_if(attached_.begin(), attached_.end(), [&](const auto& o) { return o.get() == output.get(); });
    if (it == attached_.end()) return "The recording output is not attached to this stream.";
    out = std::move(*it);
    attached_.erase(it);
  }
  // The file is ended outside mutex_, because detach posts work and may take a while.
  end_files({std::move(out)});
  return std::nullopt;
}

void FrameStream::prepare_outputs(const VirtualRecordingOutput::Shape& shape) {
  Outputs attached;
  {
    std::lock_guard lock(mutex_);
    // The list is copied so that each output is prepared without holding mutex_.
    attached = attached_;
  }
  for (auto& o : attached) o->prepare(shape);
}

void FrameStream::end_outputs(Outputs outputs) {
  end_files(std::move(outputs));
}

void FrameStream::end_files(Outputs outputs) {
  // end_time() is read once, so every output ended in one batch ends at the same point.
  const auto end = end_time();
  for (auto& o : outputs) o->detach(post_, end);
}

// ---- calls answered later -------------------------------------------------------------------------------

void FrameStream::start(CaptureDone done) {
  // shared_from_this keeps the stream alive until the effect has run, so the stream must be owned
  // by a shared_ptr.
  answer(Call::Start, std::move(done), [self = shared_from_this()] { return self->starting(); });
}

void FrameStream::stop(CaptureDone done) {
  answer(Call::Stop, std::move(done), [self = shared_from_this()] { return self->apply_stop(); });
}

void FrameStream::update_configuration(const StreamConfig& config, CaptureDone done) {
  answer(Call::Configuration, std::move(done),
         [self = shared_from_this(), config] { return self->apply_configuration(config); });
}

void FrameStream::update_filter(const ContentFilter& filter, CaptureDone done) {
  answer(Call::Filter, std::move(done), [self = shared_from_this(), filter] { return self->filtering(filter); });
}

std::optional<std::string> FrameStream::starting() {
  ContentFilter filter;
  StreamConfig config;
  {
    std::lock_guard lock(mutex_);
    // Checked here and again in go_running, because the state can change after this lock is
    // released.
    if (state_ == State::Running) return "The stream is already running.";
    filter = filter_;
    config = config_;
  }
  return apply_start(filter, config);
}

std::optional<std::string> FrameStream::filtering(const ContentFilter& filter) {
  StreamConfig config;
  {
    std::lock_guard lock(mutex_);
    config = config_;
  }
  return apply_filter(filter, config);
}

std::optional<std::string> FrameStream::go_running(const std::function<void()>& running,
                                                   const std::function<std::thread()>& launch) {
  // thread_mutex_ is held from the join through the launch, so a concurrent start or halt cannot
  // touch thread_ in between.
  std::lock_guard threads(thread_mutex_);
  // A frame thread whose stream ended by itself has left its loop; it only needs joining.
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return "The capture facility is no longer available.";
    if (state_ == State::Running) return "The stream is already running.";
    // The state becomes Running before the thread exists, so the frame loop sees Running from its
    // first check.
    state_ = State::Running;
    running();
  }
  thread_ = launch();
  return std::nullopt;
}

std::optional<FrameStream::Outputs> FrameStream::halt(Halt how) {
  Outputs attached;
  // Locks are taken in the same order as in go_running, thread_mutex_ before mutex_, which keeps
  // the two from deadlocking.
  std::lock_guard threads(thread_mutex_);
  {
    std::lock_guard lock(mutex_);
    // Stop on a stream that is not running returns none, and apply_stop turns that into "not
    // running". Release and Close go on regardless.
    if (how == Halt::Stop && state_ != State::Running) return std::nullopt;
    if (how == Halt::Close) closed_ = true;
    // Idle and Ended are left as they are; only Running becomes Stopped.
    if (state_ == State::Running) state_ = State::Stopped;
    attached.swap(attached_);
    // Wakes a frame thread waiting on wake_ so that it sees the new state and leaves its loop.
    wake_.notify_all();
  }
  // Joined after mutex_ is released, because the frame thread needs mutex_ to leave its wait.
  if (thread_.joinable()) thread_.join();
  return attached;
}

std::optional<std::string> FrameStream::apply_stop() {
  auto attached = halt(Halt::Stop);
  if (!attached) return "The stream is not running.";
  end_outputs(std::move(*attached));
  stopped();
  return std::nullopt;
}

// Takes only mutex_, never thread_mutex_, so the frame thread itself may call this; its exited
// thread is joined later by go_running or halt.
bool FrameStream::end_by_itself(const CaptureFailure& failure) {
  Outputs attached;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Running) return false;
    state_ = State::Ended;
    attached.swap(attached_);
    wake_.notify_all();
  }
  // The delegate's notification is posted before the outputs' files are ended, so it comes first
  // on the queue.
  if (delegate_) post([delegate = delegate_, failure] { delegate->stream_stopped(failure); });
  end_outputs(std::move(attached));
  return true;
}

// ---- what the stream is doing ---------------------------------------------------------------------------

FrameStream::State FrameStream::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::uint64_t FrameStream::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::uint64_t FrameStream::frames_skipped() const {
  std::lock_guard lock(mutex_);
  return skipped_;
}

}  // namespace kestrovia::platform
