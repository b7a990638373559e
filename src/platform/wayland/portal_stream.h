#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/linux/paced_stream.h"
#include "platform/wayland/portal_capture.h"

namespace kestrovia::platform {

// A capture stream of a screencast session's display or window. Starting it starts (or joins) the
// session, which ends when the stream stops unless another capture holds it; its frame thread
// ("portal-frames") takes the newest PipeWire frame at each turn and cuts and scales it as the
// configuration says; pacing, sound and the outputs are the PacedStream's, as in the X11 streams. A stream
// of the compositor that ends ends this one with kStreamLostContent.
class PortalStream : public PacedStream {
 public:
  PortalStream(std::shared_ptr<wayland::Sessions> sessions, std::shared_ptr<AnswerThread> answers,
               std::shared_ptr<CaptureDevices> devices, ContentFilter filter, StreamConfig config,
               std::shared_ptr<StreamDelegate> delegate);
  ~PortalStream() override;

 private:
  void prepare_late(VirtualRecordingOutput& output, const ContentFilter& filter, const StreamConfig& config) override;
  std::optional<std::string> apply_start(const ContentFilter& filter, const StreamConfig& config) override;
  std::optional<std::string> apply_configuration(const StreamConfig& config) override;
  std::optional<std::string> apply_filter(const ContentFilter& filter, const StreamConfig& config) override;
  // The picture size a configuration gives for a source.
  static std::pair<int, int> picture_size(const wayland::Source& source, const StreamConfig& config);

  const std::shared_ptr<wayland::Sessions> sessions_;
  // The session while the stream runs (its frame thread holds it, so that it ends with the stream); under
  // mutex_.
  std::weak_ptr<wayland::Session> session_;
};

}  // namespace kestrovia::platform
