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
#include "platform/linux/stream_sound.h"
#include "platform/screen.h"
#include "platform/virtual/answer_thread.h"
#include "platform/virtual/frame_stream.h"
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
class X11Stream : public FrameStream {
 public:
  X11Stream(std::shared_ptr<x11::Session> session, std::shared_ptr<AnswerThread> answers,
            std::shared_ptr<CaptureDevices> devices, ContentFilter filter, StreamConfig config,
            std::shared_ptr<StreamDelegate> delegate);
  ~X11Stream() override;

 private:
  using Sound = StreamSound;
  struct Running;
  void answer(Call call, CaptureDone done, Effect effect) override;
  void prepare_late(VirtualRecordingOutput& output, const ContentFilter& filter, const StreamConfig& config) override;
  std::optional<std::string> apply_start(const ContentFilter& filter, const StreamConfig& config) override;
  std::optional<std::string> apply_configuration(const StreamConfig& config) override;
  std::optional<std::string> apply_filter(const ContentFilter& filter, const StreamConfig& config) override;
  void stopped() override;
  // The microphone the configuration records (none when it records none), or the refusal.
  std::expected<std::optional<std::string>, std::string> microphone(const StreamConfig& config);
  void run_frames(std::shared_ptr<Sound> sound);

  const std::shared_ptr<x11::Session> session_;
  const std::shared_ptr<AnswerThread> answers_;
  const std::shared_ptr<CaptureDevices> devices_;

  // Under mutex_:
  bool replan_ = true;  // the filter or the configuration changed since the frames' plan was made
  std::optional<std::string> microphone_;

  std::shared_ptr<Sound> sound_;  // the frame thread's sound; under thread_mutex_
};

}  // namespace kestrovia::platform
