#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/audio.h"
#include "platform/linux/stream_sound.h"
#include "platform/screen.h"
#include "platform/virtual/answer_thread.h"
#include "platform/virtual/frame_stream.h"
#include "platform/wayland/portal_capture.h"

namespace kestrovia::platform {

// A capture stream of a screencast session's display or window. Starting it starts (or joins) the
// session; once started, a thread of its own ("portal-frames") takes the newest PipeWire frame every
// minimum_frame_interval (60 a second when that is 0), cuts and scales it as the configuration says,
// takes the sound recorded since the last frame (PulseAudio, as the X11 streams do) and hands both to
// every attached recording output. Times, left-out frames and the outputs' files are as in the X11
// streams. A stream of the compositor that ends ends this one with kStreamLostContent.
class PortalStream : public FrameStream {
 public:
  PortalStream(std::shared_ptr<wayland::Sessions> sessions, std::shared_ptr<AnswerThread> answers,
               std::shared_ptr<CaptureDevices> devices, ContentFilter filter, StreamConfig config,
               std::shared_ptr<StreamDelegate> delegate);
  ~PortalStream() override;

 private:
  void answer(Call call, CaptureDone done, Effect effect) override;
  void prepare_late(VirtualRecordingOutput& output, const ContentFilter& filter, const StreamConfig& config) override;
  std::optional<std::string> apply_start(const ContentFilter& filter, const StreamConfig& config) override;
  std::optional<std::string> apply_configuration(const StreamConfig& config) override;
  std::optional<std::string> apply_filter(const ContentFilter& filter, const StreamConfig& config) override;
  void stopped() override;
  void run_frames(std::shared_ptr<StreamSound> sound, std::shared_ptr<wayland::Session> session);
  // The picture size a configuration gives for a source.
  static std::pair<int, int> picture_size(const wayland::Source& source, const StreamConfig& config);

  const std::shared_ptr<wayland::Sessions> sessions_;
  const std::shared_ptr<AnswerThread> answers_;
  const std::shared_ptr<CaptureDevices> devices_;

  // Under mutex_:
  std::shared_ptr<wayland::Session> session_;
  std::optional<std::string> microphone_;

  std::shared_ptr<StreamSound> sound_;  // the frame thread's sound; under thread_mutex_
};

}  // namespace kestrovia::platform
