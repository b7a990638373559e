#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/audio.h"
#include "platform/screen.h"
#include "platform/virtual/answer_thread.h"
#include "platform/virtual/virtual_recording_output.h"

namespace kestrovia::platform {

namespace x11 {
class Session;
}

// The domain of the failures the X11 capture facility reports on its own; the codes are the virtual
// facility's (kOutputWriteFailed, kOutputNoFrames, kStreamLostContent).
inline constexpr std::string_view kX11CaptureDomain = "kestrovia.x11-capture";

// A capture stream of the X screen. Once started, a thread of its own ("x11-frames", with its own X
// connection) reads a picture every minimum_frame_interval (60 a second when that is 0) through XShm,
// draws the pointer when asked, takes the sound recorded since the last frame (PulseAudio: the system's
// sound and a microphone, as the configuration says) and hands both to every attached recording output.
// A frame's time is when its picture was read, on the stream's timeline (a restarted stream carries on
// from where it stopped); frames whose time passed while one took too long are left out and counted.
//
// start, stop, update_configuration and update_filter take effect on the facility's answer thread, just
// before their completion is called. Stopping ends the files of the attached outputs. A window that goes
// away, or a display that is unplugged, ends the stream with kStreamLostContent.
class X11Stream : public CaptureStream, public std::enable_shared_from_this<X11Stream> {
 public:
  enum class State { Idle, Running, Stopped, Ended };

  X11Stream(std::shared_ptr<x11::Session> session, std::shared_ptr<AnswerThread> answers,
            std::shared_ptr<CaptureDevices> devices, ContentFilter filter, StreamConfig config,
            std::shared_ptr<StreamDelegate> delegate);
  ~X11Stream() override;

  std::optional<std::string> add_recording_output(const std::shared_ptr<RecordingOutput>& output) override;
  std::optional<std::string> remove_recording_output(const std::shared_ptr<RecordingOutput>& output) override;
  void start(CaptureDone done) override;
  void stop(CaptureDone done) override;
  void update_configuration(const StreamConfig& config, CaptureDone done) override;
  void update_filter(const ContentFilter& filter, CaptureDone done) override;

  State state() const;
  // Frames made since the stream was created, and frames left out because a frame took too long.
  std::uint64_t frames() const;
  std::uint64_t frames_skipped() const;

 private:
  struct Sound;
  struct Running;
  void call(CaptureDone done, std::function<std::optional<std::string>()> effect);
  std::optional<std::string> apply_start();
  std::optional<std::string> apply_stop();
  std::optional<std::string> apply_configuration(const StreamConfig& config);
  std::optional<std::string> apply_filter(const ContentFilter& filter);
  // The microphone the configuration records (none when it records none), or the refusal.
  std::expected<std::optional<std::string>, std::string> microphone(const StreamConfig& config);
  void end_by_itself(const CaptureFailure& failure);
  void end_outputs(std::vector<std::shared_ptr<VirtualRecordingOutput>> outputs);
  void run_frames(std::shared_ptr<Sound> sound);
  void post(std::function<void()> task);

  const std::shared_ptr<x11::Session> session_;
  const std::shared_ptr<AnswerThread> answers_;
  const std::shared_ptr<CaptureDevices> devices_;
  const std::shared_ptr<StreamDelegate> delegate_;
  const VirtualRecordingOutput::Post post_;

  mutable std::mutex mutex_;  // what follows, up to thread_mutex_
  std::condition_variable wake_;
  State state_ = State::Idle;
  ContentFilter filter_;
  StreamConfig config_;
  bool replan_ = true;  // the filter or the configuration changed since the frames' plan was made
  std::optional<std::string> microphone_;
  std::vector<std::shared_ptr<VirtualRecordingOutput>> attached_;
  std::int64_t time_ns_ = 0;  // the stream's timeline: where the next frame is due
  std::uint64_t frames_ = 0;
  std::uint64_t skipped_ = 0;

  std::mutex thread_mutex_;  // the frame thread's handle and its sound; never taken by that thread
  std::thread thread_;
  std::shared_ptr<Sound> sound_;
};

}  // namespace kestrovia::platform
