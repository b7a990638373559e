#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/screen.h"
#include "platform/virtual/virtual_recording_output.h"

namespace kestrovia::platform {

// What the capture streams share around their frame thread: the attached recording outputs, the state, the
// calls that take effect on the facility's answer thread just before their completion is called, and the
// ending of the outputs' files when the stream stops or ends by itself. A stream built on it says how its
// calls are answered, what starting and the updates do, and how its frames are made.
class FrameStream : public CaptureStream, public std::enable_shared_from_this<FrameStream> {
 public:
  enum class State { Idle, Running, Stopped, Ended };

  std::optional<std::string> add_recording_output(const std::shared_ptr<RecordingOutput>& output) final;
  std::optional<std::string> remove_recording_output(const std::shared_ptr<RecordingOutput>& output) final;
  void start(CaptureDone done) final;
  void stop(CaptureDone done) final;
  void update_configuration(const StreamConfig& config, CaptureDone done) final;
  void update_filter(const ContentFilter& filter, CaptureDone done) final;

  State state() const;
  // Frames made since the stream was created, and frames left out because the frame thread fell behind.
  std::uint64_t frames() const;
  std::uint64_t frames_skipped() const;

 protected:
  using Outputs = std::vector<std::shared_ptr<VirtualRecordingOutput>>;
  using Effect = std::function<std::optional<std::string>()>;
  enum class Call { Start, Stop, Configuration, Filter };

  FrameStream(std::shared_ptr<StreamDelegate> delegate, VirtualRecordingOutput::Post post, ContentFilter filter,
              StreamConfig config);

  // Has `effect` take place on the facility's answer thread, then answers `done` with what it said.
  virtual void answer(Call call, CaptureDone done, Effect effect) = 0;
  // A refusal the facility gives to adding or removing an output before the stream looks at it.
  virtual std::optional<std::string> refuse_output(bool adding);
  // An output was attached to the running stream: its file is made now, not on the frame clock.
  virtual void prepare_late(VirtualRecordingOutput& output, const ContentFilter& filter,
                            const StreamConfig& config) = 0;
  // Where on the stream's timeline the files of outputs that end now end (none: at their last frame).
  virtual std::optional<std::int64_t> end_time() const;
  // Ends the files of outputs that were taken off the stream (detached, or the stream stopped or ended):
  // each is detached at end_time().
  virtual void end_files(Outputs outputs);
  // Starts a stream that is not running, with what it shows as it is now.
  virtual std::optional<std::string> apply_start(const ContentFilter& filter, const StreamConfig& config) = 0;
  virtual std::optional<std::string> apply_configuration(const StreamConfig& config) = 0;
  // A new filter, for the configuration as it is now.
  virtual std::optional<std::string> apply_filter(const ContentFilter& filter, const StreamConfig& config) = 0;
  // After the frame thread of a stopped stream was joined and the outputs' files were ended.
  virtual void stopped() {}

  // The frame thread's time between two frames for a configuration, and the frame rate a file is made with.
  static std::int64_t interval_ns(const StreamConfig& config);
  static int nominal_fps(std::int64_t interval);

  // Hands the attached outputs their file's shape, as part of starting, so that the first frame is not late.
  void prepare_outputs(const VirtualRecordingOutput::Shape& shape);
  // The last step of starting: joins a frame thread that left its loop when its stream ended by itself,
  // marks the stream running (`running` runs under mutex_ then) and starts the frame thread that `launch`
  // answers (under thread_mutex_; none when it answers an empty thread).
  std::optional<std::string> go_running(const std::function<void()>& running,
                                        const std::function<std::thread()>& launch);
  // Stops the frame thread and answers the outputs that were attached, for the caller to end. `how`:
  // Stop only stops a running stream (nothing otherwise); Release stops whatever it is doing, as the
  // stream is let go; Close also refuses everything from now on.
  enum class Halt { Stop, Release, Close };
  std::optional<Outputs> halt(Halt how);
  // The stream ends by itself: the delegate hears stream_stopped with `failure`, then each attached output
  // ends its file. false when it was not running.
  bool end_by_itself(const CaptureFailure& failure);
  void end_outputs(Outputs outputs);
  void post(std::function<void()> task);

  const std::shared_ptr<StreamDelegate> delegate_;
  const VirtualRecordingOutput::Post post_;

  mutable std::mutex mutex_;  // what follows, up to thread_mutex_, and what the streams keep beside it
  std::condition_variable wake_;
  State state_ = State::Idle;
  bool closed_ = false;
  ContentFilter filter_;
  StreamConfig config_;
  Outputs attached_;
  std::int64_t time_ns_ = 0;  // the stream's timeline: where the next frame is due
  std::uint64_t frames_ = 0;
  std::uint64_t skipped_ = 0;

  std::mutex thread_mutex_;  // the frame thread's handle; never taken by that thread
  std::thread thread_;

 private:
  std::optional<std::string> starting();
  std::optional<std::string> filtering(const ContentFilter& filter);
  std::optional<std::string> apply_stop();
};

}  // namespace kestrovia::platform
