#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"

// The export of an edited recording. The page draws every frame with its compositor; this side reads the
// recording's frames for it in order (decoding on, never seeking per frame), and writes the file as the drawn
// frames come: scaled to the asked height, encoded and muxed by FFmpeg's libraries straight into a partial file,
// with the edit's sound mixed alongside by a filter graph. Nothing of the file is held in memory.
namespace kestrovia::av {

enum class ExportFormat { Mp4, Webm, Gif };

std::optional<ExportFormat> export_format_from(std::string_view text);
const char* export_extension(ExportFormat format);

// One stretch of sound in the export: `input` empty for the recording's own sound, else a file's path;
// the stretch from..to of that file (seconds on its own timeline) is heard from `at` (seconds of the export)
// at `tempo` times its speed, at `volume`, with fades at its ends (seconds of the export).
struct SoundPart {
  std::filesystem::path input;
  double from = 0, to = 0, at = 0;
  double tempo = 1, volume = 1;
  double fade_in = 0, fade_out = 0;
};

struct ExportSpec {
  ExportFormat format = ExportFormat::Mp4;
  int canvas_width = 0, canvas_height = 0;  // the frames the page pushes
  int width = 0, height = 0;                // the file's picture
  double frame_rate = 30;
  double duration = 0;  // seconds of the export
  std::vector<SoundPart> sound;
  bool level_voice = false;  // the mixed sound measured first and brought to a normal speech loudness
};

// The loudness of a sound: integrated, in LUFS (minus infinity for silence), and its highest sample (linear).
struct Loudness {
  double lufs = -std::numeric_limits<double>::infinity();
  double peak = 0;
};

// The gain that brings speech measured at `measured` to a normal loudness (-16 LUFS) without its peaks going
// over -1 dBFS; 1 for silence.
double voice_gain(const Loudness& measured);

// The even output size for a canvas at `height` (0: the canvas's own).
std::pair<int, int> export_size(int canvas_width, int canvas_height, int height);

struct SourceInfo {
  int width = 0, height = 0;
  double frame_rate = 30;
  double duration = 0;  // seconds
  bool audio = false;
};

// Reads a recording's frames in time order as RGBA at its own size.
class FrameSource {
 public:
  static core::Result<std::unique_ptr<FrameSource>> open(const std::filesystem::path& path);
  ~FrameSource();
  const SourceInfo& info() const;
  // The frame shown at `seconds` (the last one starting at or before it; the first before the first),
  // decoded on from the last one asked; a time before it, or far past it, seeks.
  core::Result<std::string> frame_at(double seconds);

 private:
  struct Impl;
  explicit FrameSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a page's own video decoder needs to read a recording's picture: the codec as WebCodecs names it, the
// stream's set-up bytes (H.264's avcC record; empty for VP8 and VP9) and the picture's size.
struct DecoderConfig {
  std::string codec;
  std::string description;
  int width = 0, height = 0;
};

// Reads a recording's compressed picture in decoding order, for a page that decodes the frames itself: far less
// to carry than decoded pixels. The frames' times are those FrameSource gives them.
class PacketSource {
 public:
  static core::Result<std::unique_ptr<PacketSource>> open(const std::filesystem::path& path);
  ~PacketSource();
  // None for a picture no page decoder is known to take (it is read by FrameSource instead).
  const std::optional<DecoderConfig>& config() const;
  // The next packets come from the key frame at or before `seconds`.
  void seek(double seconds);
  // The next packets in decoding order, up to about `max_bytes`: each as its presentation time in microseconds
  // (f64), 1 for a key frame else 0 (u8), its size (u32) and its bytes, little-endian. Empty at the end.
  core::Result<std::string> next(std::size_t max_bytes);

 private:
  struct Impl;
  explicit PacketSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes the export into `path` as the frames come.
class ExportWriter {
 public:
  static core::Result<std::unique_ptr<ExportWriter>> open(const std::filesystem::path& path, const ExportSpec& spec);
  ~ExportWriter();
  // The next frame: canvas_width × canvas_height RGBA pixels, top row first (or, bottom_up, last row first,
  // as a drawing buffer is read).
  core::VoidResult push(std::string_view rgba, bool bottom_up = false);
  // The next frame as NV12 at the canvas's size (BT.709, video range): its rows of luma, then its rows of
  // interleaved chroma, every row nv12_stride() bytes. Not for a GIF, which is made from colours.
  core::VoidResult push_nv12(std::string_view nv12);
  int nv12_stride() const;
  // The rest of the sound, the encoders' last packets and the file's index; the file is complete after it.
  core::VoidResult finish();
  std::int64_t frames() const;

 private:
  struct Impl;
  explicit ExportWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A drawn frame on its way to the encoder, as the page sent it.
struct DrawnFrame {
  std::string bytes;
  bool nv12 = false;
  bool bottom_up = false;
};

// One running export: its window, the recording it reads and, once started, the file it writes.
struct EditExport {
  std::string id;
  std::string window;
  std::mutex source_mutex;
  std::unique_ptr<FrameSource> source;
  std::unique_ptr<PacketSource> packets;  // the same recording, for a page that decodes it
  std::mutex writer_mutex;
  std::condition_variable pushed;  // a frame was taken or written, or the export was stopped
  std::unique_ptr<ExportWriter> writer;
  ExportSpec spec;
  std::filesystem::path partial;      // where the file is written
  std::filesystem::path destination;  // where it goes when done
  bool chosen = false;                // the person chose the place in the save panel
  std::atomic<bool> finished{false};  // the file is in place
  std::atomic<bool> cancelled{false};
  bool page_loaded = false;  // opened by a page that had loaded (a later load is another page)

  // The drawn frames are encoded on a thread of the export's own, so that a frame is answered as soon as it is
  // taken and the page draws on while the one before is encoded. All under writer_mutex.
  std::deque<DrawnFrame> queue;              // taken, not yet written
  std::int64_t taken = 0;                    // frames taken so far (queued or written)
  std::optional<core::AppError> failure;     // why the encoder stopped: a frame that could not be written
  bool closing = false;                      // the encoder ends once the queue is empty
  std::condition_variable work;              // a frame was queued, or the encoder is to end

  // Starts the encoder once the writer is open (writer_mutex held).
  void start_encoder();
  // Takes the next frame for the encoder (writer_mutex held).
  void take(DrawnFrame frame);
  // Lets the encoder write what it holds and end (writer_mutex not held); its failure, if one came.
  core::VoidResult drain();
  // Cancels it; a frame waiting for its turn stops waiting, and the encoder stops after the frame in hand.
  void stop() {
    cancelled = true;
    { std::lock_guard lock(writer_mutex); }
    pushed.notify_all();
    work.notify_all();
  }
  // Waits for the encoder to end after stop(): the writer is the caller's alone then.
  void join_encoder();
  ~EditExport();  // an unfinished export's partial file is removed

 private:
  void encode();
  std::mutex encoder_mutex;  // one joiner at a time
  std::thread encoder;
};

// The managed state: at most one export runs in the whole application.
struct EditExports {
  std::mutex mutex;
  std::shared_ptr<EditExport> running;
  std::set<std::string> loaded;  // windows whose page has finished loading
};

inline constexpr const char* kExportBusy = "An export is already running";
inline constexpr const char* kNoExport = "No export is running for this window";

}  // namespace kestrovia::av
