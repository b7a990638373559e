#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/screen.h"
#include "platform/virtual/frame_stream.h"
#include "platform/virtual/virtual_frames.h"
#include "platform/virtual/virtual_recording_output.h"

namespace kestrovia::platform {

class VirtualDesktop;

// Lets the streams of a desktop reach it while it lives, and never after: the desktop closes the gate
// first thing as it goes, which waits for whoever is inside. Nobody stays inside for long (no waiting,
// no encoding), so closing never waits on a frame.
class DesktopGate {
 public:
  explicit DesktopGate(VirtualDesktop* desktop) : desktop_(desktop) {}
  // Runs fn(desktop) unless the desktop is going; answers whether it ran.
  template <class Fn>
  bool with(Fn&& fn) {
    std::shared_lock lock(mutex_);
    if (desktop_ == nullptr) return false;
    fn(*desktop_);
    return true;
  }
  void close() {
    std::unique_lock lock(mutex_);
    desktop_ = nullptr;
  }

 private:
  std::shared_mutex mutex_;
  VirtualDesktop* desktop_;
};

// A capture stream of the virtual desktop. Once started it makes a frame every minimum_frame_interval
// (60 a second when that is 0): the desktop's rendering of the filter as it is at that moment (the pointer
// drawn when the configuration shows it), with the sound of the frame's span (virtual_sound.h), and hands
// both to every attached recording output. While nothing is attached, frames pass unrendered.
//
// Its clock is real time, on a thread of its own ("capture-frames"; frames whose time passed while one
// took too long are left out and counted), or manual: frames come only when advance() is called, on the
// calling thread, each one interval later on the stream's timeline than the one before. A frame's time is
// on the stream's timeline: in real time (and on the manual clock when a capture clock is given) the
// moment its picture was taken, so a frame that comes late is stamped late rather than where it was due.
//
// start, stop, update_configuration and update_filter answer on the desktop's answer thread as the
// desktop's script says (VirtualDesktop::AsyncCall); a call that is answered with success (or whose
// answer is dropped) takes effect on that thread just before its completion is called, a call answered
// with an error changes nothing, and a call held by Answer::never() takes effect when it is released.
// Starting paints the first picture and makes the files of the attached outputs, so that the first frame
// is on time. Stopping, and a stream that ends by itself, end the files of the attached outputs before
// the completion (or after stream_stopped) is heard. The stream's own failures: a filter that shows
// nothing any more (a display unplugged) ends it with kStreamLostContent.
class VirtualStream : public FrameStream {
 public:
  // A stream that ends by itself with `failure` right after its `after_frames`-th frame since it
  // started (0: before its first).
  struct End {
    std::uint64_t after_frames = 0;
    CaptureFailure failure;
  };

  // `capture_clock`: what stamps the frames (VirtualDesktop::set_capture_clock); may be empty.
  VirtualStream(std::shared_ptr<DesktopGate> gate, ContentFilter filter, StreamConfig config,
                std::shared_ptr<StreamDelegate> delegate, bool manual_clock,
                std::function<std::chrono::steady_clock::time_point()> capture_clock = {});
  // Stops the clock; attached outputs end their files (their delegates hear of it while the desktop lives).
  ~VirtualStream() override;

  // Manual clock: makes up to `frames` frames now, on the calling thread; fewer when the stream is not
  // running or ends on the way. Answers how many. A real-time stream answers 0.
  std::uint64_t advance(std::uint64_t frames);
  // The stream ends by itself now: the delegate hears stream_stopped with `failure`, then each attached
  // output ends its file. false when it was not running.
  using FrameStream::end_by_itself;

  ContentFilter filter() const;
  StreamConfig configuration() const;
  bool manual_clock() const { return manual_; }
  std::size_t attached_count() const;
  // How often the whole picture had to be painted (the rest moved only the pointer).
  std::uint64_t paints() const;

  // The desktop is going: the clock stops and the outputs' files are completed without a word.
  void close();

 private:
  friend class VirtualDesktop;
  void answer(Call call, CaptureDone done, Effect effect) override;
  std::optional<std::string> refuse_output(bool adding) override;
  void prepare_late(VirtualRecordingOutput& output, const ContentFilter& filter, const StreamConfig& config) override;
  // Now on the stream's timeline: the capture clock's reading where frames are stamped, else where the
  // next frame is due.
  std::optional<std::int64_t> end_time() const override;
  std::optional<std::string> apply_start(const ContentFilter& filter, const StreamConfig& config) override;
  std::optional<std::string> apply_configuration(const StreamConfig& config) override;
  std::optional<std::string> apply_filter(const ContentFilter& filter, const StreamConfig& config) override;
  // A manual frame in the making is finished before the files end.
  void stopped() override;
  // Makes one frame (the caller holds deliver_mutex_); false when the stream is not running.
  bool deliver_one();
  void run_clock();
  // The shape of the files of outputs attached now (none when the filter shows nothing).
  std::optional<VirtualRecordingOutput::Shape> file_shape(const VirtualScene& scene, const ContentFilter& filter,
                                                          const StreamConfig& config) const;

  const std::shared_ptr<DesktopGate> gate_;
  const bool manual_;
  const std::function<std::chrono::steady_clock::time_point()> capture_clock_;

  // Under mutex_:
  std::optional<int> microphone_hz_;
  std::optional<std::int64_t> last_frame_ns_;       // of the last frame made
  std::chrono::steady_clock::time_point origin_{};  // the monotonic instant of the timeline's 0
  std::uint64_t sound_frames_ = 0;                  // sample frames made so far
  std::optional<std::uint64_t> end_at_;             // frames_ at which the stream ends by itself
  CaptureFailure end_failure_;

  mutable std::mutex deliver_mutex_;  // one frame at a time; what follows
  FrameRenderer renderer_;
  std::vector<float> sound_;
};

}  // namespace kestrovia::platform
