#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/media/mp4_writer.h"
#include "platform/screen.h"
#include "platform/virtual/virtual_frames.h"

namespace kestrovia::platform {

// The domain and codes of the failures the virtual capture facility reports on its own.
inline constexpr std::string_view kVirtualCaptureDomain = "kestrovia.virtual-capture";
inline constexpr std::int64_t kOutputWriteFailed = 1;  // the file could not be made or written
inline constexpr std::int64_t kOutputNoFrames = 2;     // detached before any frame reached it
inline constexpr std::int64_t kStreamLostContent = 3;  // what the stream showed went away

// A recording output of the virtual desktop: one fragmented MP4 file (H.264, with AAC sound when its
// stream has sound; playable while it grows) made by media::Mp4Writer from the frames of the stream it
// is attached to. The file is created
// when the output is attached to a running stream, or when its stream starts (opening an encoder takes
// longer than a frame lasts), never over an existing file; it starts writing with the first frame that
// reaches it, and its times start at 0 with that frame. A file that could not be made fails the output
// at that first frame. Detaching it ends the file (finished, or failed with the writer's error); an
// output detached before any frame reached it fails and leaves no file. An output writes one file only:
// it cannot be attached twice.
//
// The stream drives it; what the delegate hears goes through the facility's answer thread, started before
// failed or finished.
class VirtualRecordingOutput : public RecordingOutput, public std::enable_shared_from_this<VirtualRecordingOutput> {
 public:
  // A scripted failure: the output fails after writing `after_frames` frames (keeping them in a playable
  // file), or with 0 as it starts writing, before its file is made.
  struct Fault {
    std::uint64_t after_frames = 0;
    CaptureFailure failure;
  };
  enum class Phase { Unused, Attached, Writing, Ending, Failed, Finished };

  // How files are encoded; queue_frames as in Mp4WriterOptions (0: on the stream's thread).
  struct Encoding {
    std::string preset = "veryfast";
    int crf = 23;
    std::size_t queue_frames = 0;
  };

  // What the file will hold, known before its first frame: the picture's size in pixels, the stream's
  // nominal rate and whether it records sound.
  struct Shape {
    int width = 0;
    int height = 0;
    int fps = 30;
    bool has_sound = false;
  };

  // What one frame brings: the picture, its time on the stream's timeline, the stream's nominal rate,
  // the sound of the frame's span (interleaved stereo at kVirtualSoundRate), whether the stream records
  // sound at all, and the monotonic instant the picture was taken when the stream can say. A stream that
  // keeps its sound on its timeline says where the sound begins (`sound_at`, in sample frames of the
  // timeline); the file then takes the sound from its first picture's moment on, silent where none came.
  // A stream that counts the frames it could not make since its previous frame says so in `missed`;
  // otherwise the output reckons them from the frames' times.
  struct Frame {
    FrameView picture;
    std::int64_t time_ns = 0;
    int fps = 30;
    std::span<const float> sound;
    bool has_sound = false;
    std::optional<std::chrono::steady_clock::time_point> captured_at;
    std::optional<std::int64_t> sound_at;
    std::optional<std::uint64_t> missed;
  };

  // Runs a task on the facility's answer thread (or drops it when the facility is going).
  using Post = std::function<void(std::function<void()>)>;

  VirtualRecordingOutput(std::filesystem::path path, std::shared_ptr<StreamDelegate> delegate,
                         std::optional<Fault> fault, Encoding encoding);
  // A file still open is completed; nobody hears of it.
  ~VirtualRecordingOutput() override;

  const std::filesystem::path& path() const override { return path_; }
  std::optional<std::chrono::steady_clock::time_point> first_frame_at() const override;
  // Dropped: the frames the stream could not make within the file's span (as it counts them, or else the
  // frames of the nominal rate missing between the frames that came), and those the encoder could not
  // keep up with.
  FrameCounts frame_counts() const override;
  Phase phase() const;
  std::uint64_t frames_written() const;
  // The writer's counts, kept once the file has ended; none before the file was made.
  std::optional<media::Mp4WriterStats> writer_stats() const;

  // ---- driven by VirtualStream ----
  // Marks the output attached; the refusal text when it was attached before.
  std::optional<std::string> attach();
  // Makes the file ahead of the first frame (when attached and not made yet); a failure waits for that
  // frame to be reported.
  void prepare(const Shape& shape);
  // Writes one frame; the first makes the file. What the delegate must hear is posted before the call
  // returns, under the output's lock, so that it comes before anything a later detach() posts.
  void write(const Frame& frame, const Post& post);
  // Sound that follows the frames, beginning at sample frame `at` of the timeline (as Frame::sound_at):
  // the rest of the file's sound, up to where it ends, when the output is about to be detached.
  void write_sound(std::span<const float> sound, std::int64_t at, const Post& post);
  // It was detached, or its stream stopped or ended: no frame is taken any more, and a task posted now
  // completes the file and tells the delegate. `end_ns`: the moment on the stream's timeline at which
  // that happened, where the file's last picture ends.
  void detach(const Post& post, std::optional<std::int64_t> end_ns = std::nullopt);
  // Completes the file at once and tells nobody: the facility is going.
  void abandon();

 private:
  struct Reports {
    bool started = false;
    std::optional<CaptureFailure> failed;
    bool finished = false;
  };
  void fail_locked(CaptureFailure failure, Reports& reports);
  core::VoidResult open_locked(const Shape& shape);
  // Closes a file that no frame reached and removes it: it was this output's own, and holds nothing.
  void discard_unwritten_locked();
  void complete();
  // Puts sound that begins at sample frame `at` of the timeline after the file's sound so far: what
  // lies before it is left out, a gap before it is silent.
  core::VoidResult push_sound_locked(std::span<const float> sound, std::int64_t at);
  void tell(const Reports& reports);

  const std::filesystem::path path_;
  const std::shared_ptr<StreamDelegate> delegate_;
  const std::optional<Fault> fault_;
  const Encoding encoding_;

  mutable std::mutex mutex_;
  Phase phase_ = Phase::Unused;
  std::unique_ptr<media::Mp4Writer> writer_;
  bool writer_has_sound_ = false;
  std::optional<CaptureFailure> open_failure_;
  std::int64_t first_ns_ = 0;
  std::int64_t last_ns_ = 0;
  std::optional<std::int64_t> end_ns_;
  std::optional<std::chrono::steady_clock::time_point> first_at_;
  std::uint64_t frames_ = 0;
  int fps_ = 0;  // the stream's nominal rate, as the frames tell it
  // The sample frames of the timeline where the file's sound begins and where its next sound goes, for a
  // stream that says where its sound lies.
  std::int64_t sound_first_ = 0;
  std::optional<std::int64_t> sound_next_;
  // Frames the stream said it could not make within the file's span; none when it does not say.
  std::optional<std::uint64_t> missed_;
  std::optional<media::Mp4WriterStats> final_stats_;
};

}  // namespace kestrovia::platform
