#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/app_error.h"
#include "platform/audio.h"
#include "platform/input.h"
#include "platform/screen.h"

namespace kestrovia::platform {

class AnswerThread;
namespace x11 {
class Session;
}

// The X11 screen-capture facility: displays from XRandR, windows from the window manager's client list
// (or the root's mapped children), still pictures through XShm (XGetImage as fallback; a covered window
// through XComposite when a compositor keeps window pictures), streams (x11_stream.h) into the MP4
// recording outputs, application icons from _NET_WM_ICON and the pointer from XQueryPointer.
//
// X11 has no way to leave chosen windows out of a picture of the screen: a still picture takes the
// windows its filter leaves out off the screen for the grab and puts them back (x11_hide.h); a stream's
// frames show the screen as it is. Every asynchronous answer comes on the facility's answer thread.
class X11Capture : public Screen, public Input, public ScreenCapture {
 public:
  // `display` empty: the environment's DISPLAY. Fails when no X server answers there.
  static core::Result<std::shared_ptr<X11Capture>> open(const std::string& display = {},
                                                        std::shared_ptr<CaptureDevices> devices = nullptr);
  ~X11Capture() override;

  // x264's preset and quality for recordings (default "veryfast", 23).
  void set_recording_encoding(std::string preset, int crf);

  // Screen
  std::vector<Monitor> monitors() override;
  // Input
  std::optional<PointF> pointer_location() override;
  // ScreenCapture
  std::int32_t own_pid() override;
  std::map<std::uint32_t, std::string> screen_names() override;
  void shareable_content(CaptureCompletion<ShareableContent> done) override;
  FilterInfo filter_info(const ContentFilter& filter) override;
  void capture_image(const ContentFilter& filter, const StreamConfig& config, CaptureCompletion<Bitmap> done) override;
  std::optional<Bitmap> application_icon(std::int32_t pid, std::uint32_t size) override;
  bool can_record() override { return true; }
  std::shared_ptr<CaptureStream> create_stream(const ContentFilter& filter, const StreamConfig& config,
                                               std::shared_ptr<StreamDelegate> delegate) override;
  std::shared_ptr<RecordingOutput> create_recording_output(const std::filesystem::path& path,
                                                           std::shared_ptr<StreamDelegate> delegate) override;

 private:
  X11Capture() = default;

  std::shared_ptr<x11::Session> session_;
  std::shared_ptr<CaptureDevices> devices_;
  std::string preset_ = "veryfast";
  int crf_ = 23;
  std::shared_ptr<AnswerThread> answers_;
};

}  // namespace kestrovia::platform
