#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/x11_connection.h"
// XShm.h needs Xlib's types first.
#include <X11/extensions/XShm.h>
#include "platform/linux/x11_desktop.h"
#include "platform/screen.h"

// Pictures of the X screen: where a filter looks (the same rules as the virtual desktop's pictures: the
// output pixel (i, j) samples the point at its centre), and the pixels read through XShm, or XGetImage
// where shared memory is not available (a remote server).
namespace kestrovia::platform::x11 {

// The error texts of the capture facility, shared by pictures and streams.
inline constexpr const char* kWindowNotFound = "The window could not be found.";
inline constexpr const char* kDisplayNotFound = "The display could not be found.";
inline constexpr const char* kWindowNotShown = "The window is not on screen.";
inline constexpr const char* kPictureTooLarge = "The picture size is not supported.";
inline constexpr const char* kPixelsUnreadable = "The screen's pixels could not be read.";

// Where one picture looks: `area` is what it shows, `clip` what exists to be shown there (global
// points), `k` output pixels per point and `scale` screen pixels per point.
struct PicturePlan {
  CaptureRect area;
  CaptureRect clip;
  double k = 1;
  double scale = 1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // A window filter: the window, read from its own picture when a compositor keeps one, else where it
  // shows on the screen, or from a picture redirected for the grab when other windows cover part of it.
  std::optional<DesktopWindow> window;
};

// The plan for a filter on the desktop as it is; the facility's error text when the filter names nothing.
std::expected<PicturePlan, std::string> plan_picture(const Desktop& desktop, const ContentFilter& filter,
                                                     const StreamConfig& config);

// Reads pictures for one connection; used by one thread at a time.
class Grabber {
 public:
  explicit Grabber(Connection& c);
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // Paints the picture into `out` (width x height BGRA pixels, rows width x 4 bytes apart, alpha 255
  // where painted, transparent black where the plan shows nothing), the pointer drawn when asked.
  // The facility's error text when the window went away or the pixels could not be read.
  std::optional<std::string> paint(const PicturePlan& plan, bool pointer, std::vector<std::uint8_t>& out);

  bool uses_shared_memory() const { return shm_ok_; }

  // While set, a covered window is read from its own picture even when no compositor runs: the caller
  // has redirected it for the grab (x11_hide.h).
  void set_window_redirected(bool redirected) { window_redirected_ = redirected; }

  // Pixels [x, x + w) x [y, y + h) of a drawable as 32-bit BGRX rows, valid until the next read: the
  // server's image itself in the usual 24-bit TrueColor layout, else a converted copy. Null when the
  // pixels could not be read.
  struct Rows {
    const std::uint8_t* data = nullptr;
    std::size_t stride = 0;
  };

  // As paint, for the frames of a stream: where the picture is the screen's pixels unscaled (a display or
  // an area of it), `frame` points into the image read from the server, valid until the next read, and
  // `out` is left alone: no frame-sized copy. Its fourth byte is the server's filler, not an opaque
  // alpha. Otherwise the picture is painted into `out` and `frame` points there.
  std::optional<std::string> paint_frame(const PicturePlan& plan, bool pointer, std::vector<std::uint8_t>& out,
                                         Rows& frame);

 private:
  Rows read(::Drawable drawable, int x, int y, int w, int h);
  const XImage* read_shm(::Drawable drawable, int x, int y, int w, int h);
  const XImage* read_plain(::Drawable drawable, int x, int y, int w, int h);
  Rows rows_of(const XImage* image, int w, int h);
  void release_shm();
  // `columns` and `rows`: the screen pixel each output pixel shows, or -1.
  void draw_pointer(const PicturePlan& plan, const std::vector<int>& columns, const std::vector<int>& rows,
                    std::uint8_t* out, std::size_t stride);
  bool compositor_running();

  Connection& c_;
  bool shm_ok_ = false;
  XShmSegmentInfo shm_{};
  XImage* shm_image_ = nullptr;
  bool composite_ok_ = false;
  bool xfixes_ok_ = false;
  bool window_redirected_ = false;
  XImage* plain_image_ = nullptr;      // the last XGetImage answer
  std::vector<std::uint8_t> scratch_;  // pixels of another layout, converted
};

}  // namespace kestrovia::platform::x11
