#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio.h"
#include "platform/linux/stream_sound.h"
#include "platform/screen.h"
#include "platform/virtual/answer_thread.h"
#include "platform/virtual/frame_stream.h"

namespace kestrovia::platform {

// What the real desktops' capture streams share: their calls take effect on the facility's answer thread,
// a frame thread of their own reads a picture every minimum_frame_interval (60 a second when that is 0)
// and hands it, with the sound PulseAudio recorded since the last picture (the system's sound and a
// microphone, as the configuration says), to every attached recording output. A frame's time is when its
// picture was read, on the stream's timeline (a restarted stream carries on from where it stopped);
// frames whose time passed while one took too long are left out and counted, and each output hears how
// many of its span were. The sound keeps to the timeline: a file's sound starts with its first picture
// and ends where its last picture ends, silent where the recorders delivered nothing. A stream built on it says
// how it starts and how one picture is read.
class PacedStream : public FrameStream {
 protected:
  using Clock = std::chrono::steady_clock;

  // One turn of the frame thread, read under the stream's lock when the frame was due.
  struct Tick {
    ContentFilter filter;
    StreamConfig config;
    bool replan = false;  // the filter or the configuration changed since the last turn
    Outputs outputs;
    std::int64_t interval_ns = 0;
    Clock::time_point origin;   // real time of the timeline's 0
    std::int64_t first_ns = 0;  // the timeline's time when the frame thread started
    std::shared_ptr<StreamSound> sound;
    // Frames whose time passed while the thread was behind, since the last frame it delivered.
    mutable std::uint64_t missed = 0;

    // Where on the timeline this moment is.
    std::int64_t now_ns() const { return (Clock::now() - origin).count(); }
  };
  // Reads and delivers one picture (through deliver()), or answers why the stream ends.
  using ReadFrame = std::function<std::optional<CaptureFailure>(const Tick&)>;

  PacedStream(std::shared_ptr<AnswerThread> answers, std::shared_ptr<CaptureDevices> devices, ContentFilter filter,
              StreamConfig config, std::shared_ptr<StreamDelegate> delegate);

  // The stream is let go: the frame thread stops and the files still end, their delegates hearing of it.
  // Streams call it first in their destructor, while what their frame thread uses is still there.
  void release();

  // The recorders a configuration asks for, started, and the microphone it records (none when it records
  // none). The system's sound that cannot be recorded is logged and left silent; a microphone that cannot
  // be recorded fails the start.
  struct Sound {
    std::shared_ptr<StreamSound> sound;
    std::optional<std::string> microphone;
  };
  std::expected<Sound, std::string> start_sound(const StreamConfig& config);
  // The last step of a start whose outputs were prepared: runs the frame thread, named `thread_name`, with
  // `read`; `running` runs under mutex_ as the stream is marked running.
  std::optional<std::string> run(Sound sound, const char* thread_name, const std::function<void()>& running,
                                 ReadFrame read);
  // A new configuration for a running or idle stream: a changed microphone is recorded from now on.
  std::optional<std::string> reconfigure(const StreamConfig& config);

  // Hands a picture read at `shot_ns` on the timeline, with the sound taken up to then, to the outputs.
  void deliver(const Tick& tick, FrameView picture, std::int64_t shot_ns);

  bool replan_ = true;  // under mutex_: the filter or the configuration changed since the last turn

 private:
  void answer(Call call, CaptureDone done, Effect effect) final;
  void stopped() final;
  // The outputs' files end now: each takes the sound up to this moment, and its last picture lasts until it.
  void end_files(Outputs outputs) final;
  std::optional<std::int64_t> end_time() const final;
  void run_frames(std::shared_ptr<StreamSound> sound, const char* thread_name, const ReadFrame& read);

  const std::shared_ptr<AnswerThread> answers_;
  const std::shared_ptr<CaptureDevices> devices_;
  std::optional<std::string> microphone_;  // under mutex_
  std::shared_ptr<StreamSound> sound_;     // the frame thread's sound; under thread_mutex_
  // Held while frames go to the outputs and while outputs' files end, so that an ending file's last sound
  // follows the sound of its last frame.
  mutable std::mutex deliver_mutex_;
  std::shared_ptr<StreamSound> ending_sound_;                // the running stream's sound; under deliver_mutex_
  std::optional<Clock::time_point> origin_;                   // real time of the timeline's 0; under deliver_mutex_
};

// A recording output for a paced stream's frames at an encoder preset and quality: the frame clock never
// waits for the encoder (a few frames of slack, then drops, counted).
std::shared_ptr<RecordingOutput> paced_recording_output(const std::filesystem::path& path,
                                                        std::shared_ptr<StreamDelegate> delegate, std::string preset,
                                                        int crf);

}  // namespace kestrovia::platform
