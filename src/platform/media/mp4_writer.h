#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/app_error.h"

struct AVFrame;

// One MP4 file written as it is recorded: H.264 video (libx264, yuv420p, BT.709 limited range) from
// 32-bit BGRA frames and, optionally, AAC sound (FFmpeg's native encoder) from interleaved float
// samples.
//
// The file is written append-only while recording: the media data grows at the end of the file and
// the index (the "moov" box) is appended by finish(). Moving the index to the front ("faststart")
// rewrites the whole file at the end, so it is off unless asked for. A fragmented file instead carries
// its index piece by piece, a fragment at least every half second, each on disk as soon as it is
// complete, so that a file whose writer died plays up to its last complete fragment: less than a second
// short of what was pushed, frames held by the encoder included.
namespace kestrovia::platform::media {

struct VideoSettings {
  int width = 0;   // of the file, in pixels: positive and even (yuv420p halves both for colour)
  int height = 0;  // frames of another size are scaled to this one
  int fps = 30;    // the nominal rate: rate control and the keyframe interval count in it
  std::string preset = "veryfast";
  int crf = 23;               // constant quality 0..51, used while `bitrate` is 0
  std::int64_t bitrate = 0;   // bits per second; above 0 selects an average bitrate instead of `crf`
  int keyframe_interval = 0;  // in frames; 0 means two seconds' worth (2 × fps)
  // false: no B-frames. An MP4 file takes each picture's length from the decoding order, which with
  // reordered pictures follows other pictures' times; frames that come at irregular times (a capture
  // that drops some) then make the file longer or shorter than what was recorded. Without reordering
  // the file is exactly as long as its frames' times say, and the encoder holds fewer frames back.
  bool reorder_frames = true;
  int threads = 0;     // the encoder's threads; 0: as many as x264 finds useful for the machine
  int lookahead = -1;  // frames the rate control looks ahead; -1: the preset's
  // true: the threads share each picture (slices) instead of each encoding a picture of its own: one
  // picture in the encoder instead of one a thread, for a file a little larger.
  bool sliced_threads = false;
};

// How a screen recording is encoded: frames at the times they were captured (no reordering), and an
// encoder sized to the picture's pixel rate rather than to the machine. Every picture x264 holds (one a
// frame thread, one a frame of lookahead) takes several copies of it, so its own choice (1.5 frame
// threads a core, ten frames ahead) costs hundreds of megabytes at 1080p for no gain in keeping up:
// sliced threads keep one picture in the encoder and add little delay. Two threads carry 1080p at 30 fps
// with room to spare, and up to twice that rate four; beyond it slices alone no longer keep up, and
// x264 encodes several pictures at once with as many threads as it finds useful.
VideoSettings recording_video_settings(int width, int height, int fps);

struct AudioSettings {
  int sample_rate = 48000;  // of the samples pushed; resampled when the encoder cannot take it
  int channels = 2;         // 1..8, interleaved
  std::int64_t bitrate = 128000;
};

struct Mp4WriterOptions {
  VideoSettings video;
  std::optional<AudioSettings> audio;  // none: a file without sound
  bool faststart = false;              // index at the front; rewrites the file when it is finished
  bool fragmented = false;             // playable while it grows; `faststart` is then ignored
  std::string mark;                    // kept in the file's index as its comment, to know the file by
  // false: the file must not exist yet (it is created exclusively, so a recording never replaces a
  // file that is already there); true: an existing file is truncated.
  bool replace_existing = false;
  // 0: frames are converted and encoded on the pushing thread. N above 0: a worker thread encodes;
  // a pushed frame is copied into one of N slots and a frame that finds every slot taken is dropped
  // and counted, so the pushing thread never waits for the encoder.
  std::size_t queue_frames = 0;
};

// A view of one picture in memory: rows of `width` BGRA pixels, `stride` bytes apart. Its time is in
// microseconds from the start of the file; times must grow from frame to frame.
struct BgraFrame {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  std::int64_t pts_us = 0;
};

// Without a failure, frames_encoded + frames_dropped == frames_pushed once finish() has returned;
// after an encoder or write failure, frames still queued are discarded without being counted.
struct Mp4WriterStats {
  std::uint64_t frames_pushed = 0;   // accepted by push_video
  std::uint64_t frames_encoded = 0;  // handed to the encoder
  std::uint64_t frames_dropped = 0;  // found the queue full (worker mode only)
};

class Mp4Encoder;

// Threading: every method may be called from any thread and they may overlap; the writer locks
// internally. Video frames must come from one thread at a time, in time order, and so must sound.
// Once finish() has begun, pushes are refused with Invalid "the recording is already finished: {}";
// a push that was accepted before still reaches the file.
//
// Errors: a failing encoder or a failing write is kept; every later push answers it, and finish()
// still writes the index so that what was encoded stays playable, then answers the first error.
class Mp4Writer {
 public:
  // Creates the file and writes its header. Errors: Invalid for settings that cannot work, Io when
  // the file cannot be created (FFmpeg's sentence), Capture when an encoder cannot start.
  static core::Result<std::unique_ptr<Mp4Writer>> open(std::filesystem::path path, Mp4WriterOptions options);

  // Finishes the file when finish() was not called (a failure is logged), and joins the worker.
  ~Mp4Writer();
  Mp4Writer(const Mp4Writer&) = delete;
  Mp4Writer& operator=(const Mp4Writer&) = delete;

  // Converts and encodes the frame (or queues a copy of it). The frame's memory is not used after
  // the call returns.
  core::VoidResult push_video(const BgraFrame& frame);

  // Interleaved float samples, a whole number of frames of the configured channels. The time of
  // the first call places the sound on the file's timeline; after that the sound is continuous and
  // later times are not looked at. Invalid when the file has no sound.
  core::VoidResult push_audio(std::span<const float> samples, std::int64_t pts_us);

  // Encodes what is queued, flushes the encoders and writes the index. `end_us`: where the pictures
  // end, in the frames' time (the last one lasts until then; when it is not after that picture, or not
  // given, the last one lasts one frame at the nominal rate). Called again, answers the first call's
  // outcome.
  core::VoidResult finish(std::optional<std::int64_t> end_us = std::nullopt);

  Mp4WriterStats stats() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  struct FreePicture {
    void operator()(AVFrame* picture) const;
  };
  // A frame waiting for the encoder: converted ahead into `picture` when the encoder allows (its own
  // size), else its BGRA pixels.
  struct Slot {
    std::unique_ptr<AVFrame, FreePicture> picture;
    bool converted = false;
    std::vector<std::uint8_t> pixels;
    int width = 0;
    int height = 0;
    std::int64_t pts_us = 0;
  };

  Mp4Writer(std::filesystem::path path, std::unique_ptr<Mp4Encoder> encoder, const Mp4WriterOptions& options);
  core::VoidResult refuse_locked() const;
  core::VoidResult check_time_locked(std::int64_t pts_us) const;
  core::VoidResult queue_video(const BgraFrame& frame);
  void keep_error_locked(const core::AppError& error);
  void run_worker();

  const std::filesystem::path path_;
  const bool has_audio_;
  const int audio_channels_;
  std::unique_ptr<Mp4Encoder> encoder_;

  std::mutex finish_mutex_;   // one finish at a time; a second caller waits for the first's outcome
  mutable std::mutex mutex_;  // the state below; in direct mode also the encoder itself
  std::condition_variable wake_;
  bool finishing_ = false;
  bool finished_ = false;
  std::optional<core::AppError> error_;
  core::VoidResult outcome_;
  std::optional<std::int64_t> last_video_us_;
  std::optional<std::int64_t> audio_anchor_us_;

  // Worker mode: slots cycle between free_, a pusher's hands (in_flight_) and the ready ring.
  std::vector<Slot> slots_;
  std::vector<std::size_t> free_;
  std::vector<std::size_t> ring_;
  std::size_t ring_head_ = 0;
  std::size_t ring_count_ = 0;
  std::size_t in_flight_ = 0;
  std::vector<float> pending_audio_;
  std::vector<float> worker_audio_;
  std::thread worker_;

  std::atomic<std::uint64_t> frames_pushed_{0};
  std::atomic<std::uint64_t> frames_encoded_{0};
  std::atomic<std::uint64_t> frames_dropped_{0};
};

}  // namespace kestrovia::platform::media
