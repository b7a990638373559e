#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/paced_stream.h"

namespace kestrovia::platform {

namespace x11 {
class Session;
}

// The domain of the failures the X11 capture facility reports on its own; the codes are the virtual
// facility's (kOutputWriteFailed, kOutputNoFrames, kStreamLostContent).
inline constexpr std::string_view kX11CaptureDomain = "kestrovia.x11-capture";

// A capture stream of the X screen. Its frame thread ("x11-frames", with an X connection of its own) reads
// the pictures through XShm and draws the pointer when asked; pacing, sound and the outputs are the
// PacedStream's. A window that goes away, or a display that is unplugged, ends the stream with
// kStreamLostContent.
class X11Stream : public PacedStream {
 public:
  X11Stream(std::shared_ptr<x11::Session> session, std::shared_ptr<AnswerThread> answers,
            std::shared_ptr<CaptureDevices> devices, ContentFilter filter, StreamConfig config,
            std::shared_ptr<StreamDelegate> delegate);
  ~X11Stream() override;

 private:
  struct Reader;
  void prepare_late(VirtualRecordingOutput& output, const ContentFilter& filter, const StreamConfig& config) override;
  std::optional<std::string> apply_start(const ContentFilter& filter, const StreamConfig& config) override;
  std::optional<std::string> apply_configuration(const StreamConfig& config) override;
  std::optional<std::string> apply_filter(const ContentFilter& filter, const StreamConfig& config) override;

  const std::shared_ptr<x11::Session> session_;
};

}  // namespace kestrovia::platform
