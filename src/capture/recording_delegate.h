#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "capture/watchdog.h"
#include "host/app.h"
#include "platform/screen.h"

// How a screen recording hears from its stream and its outputs: the recording clock across segments,
// the end of each segment for the save, and a stream that ends without being asked to.
namespace kestrovia::capture {

// Called once, with the first failure of a recording that nobody had asked to stop.
using StreamEndedHandler = std::function<void(const std::string& failure)>;

// The delegate of one recording's stream and of every one of its outputs. The capture facility calls it
// on threads of its own, in any order; each piece of shared state it touches has its own lock, held only
// for the update, and it never waits.
class RecordingDelegate final : public platform::StreamDelegate {
 public:
  RecordingDelegate(SegmentSender completions, std::shared_ptr<RecordingClock> clock,
                    std::shared_ptr<StreamStopReport> report, std::shared_ptr<std::atomic<bool>> stopping,
                    StreamEndedHandler ended, std::function<Instant()> now);

  void stream_stopped(const platform::CaptureFailure& failure) override;
  // The first segment starts the recording clock; each later one ends the pause before it.
  void output_started(platform::RecordingOutput& output) override;
  void output_failed(platform::RecordingOutput& output, const platform::CaptureFailure& failure) override;
  void output_finished(platform::RecordingOutput& output) override;

  // Whether the stream itself has ended (not merely one of its outputs failed): its outputs then end by
  // themselves, and nothing more can be detached from it or changed on it.
  bool stream_ended() const { return stream_ended_.load(); }

 private:
  // The save waits for one message per segment, so each output's end is sent once: a segment that
  // reports a failure and then a finish (or twice anything) must not stand in for another segment that
  // is still being written.
  bool first_end_of(const platform::RecordingOutput& output);
  // Once per segment, as it ends: how many frames never reached its file.
  static void note_dropped_frames(const platform::RecordingOutput& output);
  // A failure while nobody asked to stop: the first one of the recording asks for the stop.
  void failed_by_itself(const std::string& text);

  SegmentSender completions_;
  std::shared_ptr<RecordingClock> clock_;
  std::shared_ptr<StreamStopReport> report_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  StreamEndedHandler ended_;
  std::function<Instant()> now_;
  std::atomic<bool> stream_ended_{false};
  std::mutex ended_outputs_mutex_;
  // By file, not by address: a segment's output is gone by the time a later one may take its address.
  std::set<std::filesystem::path> ended_outputs_;
};

// The stream of a screen recording ended by itself: logged, told to the user ("Recording stopped"), and
// passed on as a stop request, after which the page stops and saves the recording as usual.
void capture_stream_ended(host::App& app, const std::string& failure);

// The native side of a screen recording: the capture stream, its configuration, the recording outputs
// (one per segment, in order; the last one is the current segment's) and the delegate handed to each.
struct RecordingStream {
  std::shared_ptr<platform::CaptureStream> stream;
  platform::StreamConfig config;
  std::vector<std::shared_ptr<platform::RecordingOutput>> outputs;
  std::shared_ptr<RecordingDelegate> delegate;
};

// The completion of a stream operation, answering on `channel`.
platform::CaptureDone capture_done(ErrorChannel& channel);

}  // namespace kestrovia::capture
