#include "capture/recording_delegate.h"

#include <fmt/format.h>

#include "capture/recording_engine.h"
#include "core/log.h"
#include "notify/notify.h"

namespace kestrovia::capture {

RecordingDelegate::RecordingDelegate(SegmentSender completions, std::shared_ptr<RecordingClock> clock,
                                     std::shared_ptr<StreamStopReport> report,
                                     std::shared_ptr<std::atomic<bool>> stopping, StreamEndedHandler ended,
                                     std::function<Instant()> now)
    : completions_(std::move(completions)),
      clock_(std::move(clock)),
      report_(std::move(report)),
      stopping_(std::move(stopping)),
      ended_(std::move(ended)),
      now_(std::move(now)) {}

void RecordingDelegate::stream_stopped(const platform::CaptureFailure& failure) {
  stream_ended_.store(true);
  core::log_error(kCaptureSystemTarget, "capture: the stream stopped by itself: {} (code {}, domain {})",
                  failure.description, failure.code, failure.domain);
  if (stopping_->load()) {
    core::log_warn(kCaptureSystemTarget, "capture: after Stop, ScreenCaptureKit reported: {}", failure.description);
    return;
  }
  failed_by_itself(failure.description);
}

void RecordingDelegate::output_started(platform::RecordingOutput& output) {
  // The segment's file begins with its first picture: the clock starts there, not when the report of it
  // arrives, which may wait behind the end of the previous segment's file.
  clock_->segment_started(output.first_frame_at().value_or(now_()));
}

void RecordingDelegate::output_failed(platform::RecordingOutput& output, const platform::CaptureFailure& failure) {
  core::log_error(kCaptureSystemTarget, "capture: the recording output failed: {}", failure.description);
  if (first_end_of(output)) {
    note_dropped_frames(output);
    completions_.send(failure.description);
  }
  if (stopping_->load()) {
    core::log_warn(kCaptureSystemTarget, "capture: after Stop, ScreenCaptureKit reported: {}", failure.description);
    return;
  }
  failed_by_itself(failure.description);
}

void RecordingDelegate::output_finished(platform::RecordingOutput& output) {
  if (report_->read()) core::log_info(kCaptureSystemTarget, "capture: a segment was written after its stream ended");
  if (first_end_of(output)) {
    note_dropped_frames(output);
    completions_.send(std::nullopt);
  }
}

void RecordingDelegate::note_dropped_frames(const platform::RecordingOutput& output) {
  const auto counts = output.frame_counts();
  if (counts.dropped == 0) return;
  core::log_warn(kCaptureTarget, "capture: {} of {} frames were dropped in {}", counts.dropped,
                 counts.dropped + counts.written, output.path().filename().string());
}

bool RecordingDelegate::first_end_of(const platform::RecordingOutput& output) {
  std::lock_guard lock(ended_outputs_mutex_);
  return ended_outputs_.insert(output.path()).second;
}

void RecordingDelegate::failed_by_itself(const std::string& text) {
  if (report_->record(text, now_()) && ended_) ended_(text);
}

void capture_stream_ended(host::App& app, const std::string& failure) {
  core::log_error(kCaptureTarget, "capture: the recording stream ended by itself: {}", failure);
  auto& neighbours = recording_engine(app).neighbours;
  notify::Notice notice;
  notice.title = "Recording stopped";
  notice.body = fmt::format("{} What was recorded is being saved.", failure);
  notice.tone = notify::Tone::Failed;  // the default sound
  neighbours.notify_show(app, notice);
  // The facility may call the delegate from inside a call the engine makes while it holds the running
  // recording (a pause detaching its output); the stop request reads the capture state, so it goes out
  // as a task of its own rather than on the calling thread.
  app.runtime.spawn([&app] { recording_engine(app).neighbours.request_recording_stop(app); });
}

platform::CaptureDone capture_done(ErrorChannel& channel) {
  return [done = channel.completion()](std::optional<std::string> error) {
    if (error) {
      done(std::nullopt, std::move(error));
    } else {
      done(std::monostate{}, std::nullopt);
    }
  };
}

}  // namespace kestrovia::capture
