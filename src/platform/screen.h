#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovia::platform {

// A connected display as the system reports it: position and size in physical pixels, the work area
// (what panels and docks leave free) likewise, and the display's own scale factor.
struct Monitor {
  std::uint32_t id = 0;
  std::optional<std::string> name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::int32_t work_x = 0, work_y = 0;
  std::uint32_t work_width = 0, work_height = 0;
  double scale = 1.0;
};

class Screen {
 public:
  virtual ~Screen() = default;
  // In the system's display order; empty when no display is connected.
  virtual std::vector<Monitor> monitors() = 0;
};

// ---- screen capture -------------------------------------------------------------------------------
//
// What the recording engine asks of the system's capture facility: the shareable content (displays,
// windows, applications), filters over it, still pictures and streams. Geometry is in points in
// the global display space: the origin at the top-left corner of the first display, y growing downwards.
// An X11 backend maps displays onto XRandR monitors, windows onto the window manager's client list and
// pictures onto XGetImage/XShm; the virtual desktop renders known patterns.

struct CaptureRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const CaptureRect&) const = default;
};

struct ShareableApplication {
  std::int32_t pid = 0;
  std::string name;
  bool operator==(const ShareableApplication&) const = default;
};

struct ShareableDisplay {
  std::uint32_t id = 0;
  CaptureRect frame;
};

struct ShareableWindow {
  std::uint32_t id = 0;
  CaptureRect frame;
  std::optional<std::string> title;
  std::int32_t layer = 0;  // 0 for ordinary windows; menus, panels and the like sit higher
  bool on_screen = true;
  std::optional<ShareableApplication> owner;
};

// One snapshot, each list in the system's order. Desktop windows are left out, off-screen windows kept.
struct ShareableContent {
  std::vector<ShareableDisplay> displays;
  std::vector<ShareableWindow> windows;
  std::vector<ShareableApplication> applications;
};

// What a picture or a stream shows.
struct ContentFilter {
  enum class Kind {
    // One display without the listed windows.
    DisplayExcludingWindows,
    // One display without the windows of the listed applications, except the excepted windows.
    DisplayExcludingApplications,
    // One window alone, whatever lies above or below it.
    Window,
  };
  Kind kind = Kind::DisplayExcludingWindows;
  std::uint32_t display_id = 0;                // display kinds
  std::vector<std::uint32_t> excluded_windows;  // DisplayExcludingWindows
  std::vector<std::int32_t> excluded_pids;      // DisplayExcludingApplications
  std::vector<std::uint32_t> excepted_windows;  // DisplayExcludingApplications
  std::uint32_t window_id = 0;                  // Window
};

// What the system says of a filter: its point-to-pixel scale and the size of what it shows, in points.
struct FilterInfo {
  double point_pixel_scale = 1.0;
  CaptureRect content_rect;
};

// How pictures of a filter are made. The output is width x height pixels; without scales_to_fit the
// content is drawn at its own pixel size from the top-left corner (cut or left empty), with it the content
// is scaled into the output keeping its aspect ratio. source_rect picks part of a display (points,
// relative to the display's top-left corner).
struct StreamConfig {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool scales_to_fit = false;
  std::optional<CaptureRect> source_rect;
  bool shows_cursor = true;
  // Seconds between frames of a stream; 0 means as fast as the content changes.
  double minimum_frame_interval = 0;
  // Sound of a stream: the system's sound (without this process's own when asked), and a microphone
  // (the default one when no id is given).
  bool captures_audio = false;
  bool excludes_current_process_audio = false;
  bool captures_microphone = false;
  std::optional<std::string> microphone_id;
};

// A picture as the system hands it over: rows from the top, `bytes_per_row` apart (at least width x 4
// for 32-bit pixels), the channel layout given by the bitmap-info bits.
struct Bitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bits_per_pixel = 32;
  std::size_t bytes_per_row = 0;
  // Byte-order field (mask 0x7000): 0x2000 is 32-bit little-endian. Alpha field (mask 0x1F): 1
  // premultiplied-last, 2 premultiplied-first, 3 last, 4 first, 5 none-skip-last, 6 none-skip-first.
  std::uint32_t bitmap_info = 0x2000 | 2;  // little-endian, premultiplied first: BGRA in memory
  // Null when the system could not hand the pixels over.
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  // Set when the windows the picture was to leave out could not be seen off the screen before it was taken.
  bool left_out_may_show = false;
};

// An answer that arrives later, on a thread of the capture facility: a value, an error text, or neither
// (the system gave no reason). A call whose completion is dropped without being called never answered.
template <class T>
using CaptureCompletion = std::function<void(std::optional<T> value, std::optional<std::string> error)>;

// ---- streams and recording outputs ----------------------------------------------------------------

// A failure the capture facility reports on its own: its description, code and domain.
struct CaptureFailure {
  std::string description;
  std::int64_t code = 0;
  std::string domain;
};

// Kept in the index of every segment file a recording output writes (as the file's comment), so that a
// segment left behind by a crash is told from other MP4 files written in fragments.
inline constexpr std::string_view kScreenRecordingMark = "Kestrovia screen recording";

// Writes the frames and sound of a stream into one MP4 file (H.264 video, AAC sound) while it is
// attached to the stream. Detaching it ends its file; the file is complete once the delegate hears of
// it (finished or failed).
class RecordingOutput {
 public:
  virtual ~RecordingOutput() = default;
  virtual const std::filesystem::path& path() const = 0;
  // When the picture of its first frame was taken, on the monotonic clock, once it has begun writing;
  // none when the facility cannot say (the start report's arrival is then the best estimate).
  virtual std::optional<std::chrono::steady_clock::time_point> first_frame_at() const { return std::nullopt; }
  // Frames written into the file, and frames of its span that never reached it (left out by the
  // capture, or by an encoder that could not keep up); final once the file has ended.
  struct FrameCounts {
    std::uint64_t written = 0;
    std::uint64_t dropped = 0;
  };
  virtual FrameCounts frame_counts() const { return {}; }
};

// Hears from a stream and from each of its recording outputs, on the capture facility's own threads, in
// any order relative to the application's threads and to each other.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  // The stream ended without being asked to (or reported a failure while stopping).
  virtual void stream_stopped(const CaptureFailure& failure) = 0;
  // The output began writing its file.
  virtual void output_started(RecordingOutput& output) = 0;
  // The output could not write its file; it will not report finished.
  virtual void output_failed(RecordingOutput& output, const CaptureFailure& failure) = 0;
  // The output's file is complete.
  virtual void output_finished(RecordingOutput& output) = 0;
};

// One answer of a stream operation: no text is success, a text the failure. A completion dropped without
// being called never answered.
using CaptureDone = std::function<void(std::optional<std::string> error)>;

// A running capture of one filter. Frames flow at the configuration's interval into the attached
// recording outputs; the stream keeps running while no output is attached (a paused recording).
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Answer at once; a text when the facility refuses.
  virtual std::optional<std::string> add_recording_output(const std::shared_ptr<RecordingOutput>& output) = 0;
  virtual std::optional<std::string> remove_recording_output(const std::shared_ptr<RecordingOutput>& output) = 0;
  virtual void start(CaptureDone done) = 0;
  virtual void stop(CaptureDone done) = 0;
  virtual void update_configuration(const StreamConfig& config, CaptureDone done) = 0;
  virtual void update_filter(const ContentFilter& filter, CaptureDone done) = 0;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  // The process the application's own windows belong to.
  virtual std::int32_t own_pid() = 0;
  // The displays' names by display id, read on the main thread by the caller. May be empty.
  virtual std::map<std::uint32_t, std::string> screen_names() = 0;
  // Asks for the shareable content; answers on the completion.
  virtual void shareable_content(CaptureCompletion<ShareableContent> done) = 0;
  // Answers at once; the filter must name content of a recent snapshot.
  virtual FilterInfo filter_info(const ContentFilter& filter) = 0;
  // One picture of the filter made with the configuration; answers on the completion.
  virtual void capture_image(const ContentFilter& filter, const StreamConfig& config,
                             CaptureCompletion<Bitmap> done) = 0;
  // The icon of a running application as a square 32-bit picture of about `size` pixels, or none.
  virtual std::optional<Bitmap> application_icon(std::int32_t pid, std::uint32_t size) = 0;
  // Whether an application runs under this process id, so that a missing icon can be told from a
  // missing application. Real backends ask the process table.
  virtual bool application_running(std::int32_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

  // Whether streams can record into files here at all.
  virtual bool can_record() = 0;
  // A stream of the filter; it does nothing until started. The delegate is kept as long as the stream.
  virtual std::shared_ptr<CaptureStream> create_stream(const ContentFilter& filter, const StreamConfig& config,
                                                       std::shared_ptr<StreamDelegate> delegate) = 0;
  // An output that will write `path` (H.264 in MP4) once attached. It never replaces an existing file:
  // an output whose file exists already fails when it starts writing.
  virtual std::shared_ptr<RecordingOutput> create_recording_output(const std::filesystem::path& path,
                                                                   std::shared_ptr<StreamDelegate> delegate) = 0;
};

}  // namespace kestrovia::platform
