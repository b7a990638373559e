/*
 * Takes still screenshots and writes them as PNG files. capture_screenshot resolves the captures
 * folder, and capture_screenshot_to grabs one target without the cursor, encodes the pixels,
 * writes them under a random partial name and renames that into place. capture_span_to covers an
 * area that may cross several displays: span_layout clips the area to each display and places the
 * pieces on one canvas at the highest scale among them, then each piece is grabbed at its canvas
 * size and copied in row by row. Either way, a grab taken before the application's windows could
 * be left out adds a warning and shows a notice.
 */
#include "capture/screenshots.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include "capture/image_codec.h"
#include "core/fs.h"
#include "capture/still_image.h"
#include "capture/targets.h"
#include "capture/watchdog.h"
#include "common/text.h"
#include "core/log.h"
#include "notify/notify.h"

namespace kestrovia::capture {

namespace fs = std::filesystem;

namespace {

// Rounded half away from zero and not below 0; the caller bounds it above.
double canvas_edge(double v) {
  // Worked example: 12.5 gives 13, 12.4 gives 12, and -0.4 gives 0.
  return std::max(0.0, std::round(v));
}

struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

// On failure the partial file is removed and an I/O error is returned.
core::VoidResult move_into_place(const fs::path& partial, const fs::path& path) {
  std::error_code ec;
  fs::rename(partial, path, ec);
  if (ec) {
    fs::remove(partial, ec);
    return core::fail(core::AppError::io(ec));
  }
  return {};
}

// Created or truncated with 0666 before the umask, like every capture the user can open elsewhere.
core::VoidResult write_whole_file(const fs::path& path, std::string_view bytes) {
  auto created = core::create_fresh_file(path, 0666);
  if (!created) return core::fail(created.error());
  int fd = *created;
  // Short writes are continued from where they stopped, and a write interrupted by a signal is
  // retried.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return core::fail(core::AppError::io_errno(err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failing close is reported as a failed write.
  if (::close(fd) != 0) return core::fail(core::AppError::io_errno(errno));
  return {};
}

core::VoidResult check_utf8(const fs::path& partial) {
  if (!common::valid_utf8(partial.native())) return core::fail(core::AppError::invalid("media path is not UTF-8"));
  return {};
}

}  // namespace

// "warning" appears only when there is one.
Json SavedCapture::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["width"] = width;
  j["height"] = height;
  if (warning) j["warning"] = *warning;
  return j;
}

// Fails Invalid when the area has a non-finite value, lies on no display by at least
// kMinRegionSide on both sides, or would make a canvas side larger than kMaxSpanSide.
core::Result<SpanLayout> span_layout(const Rect& area, const std::vector<SpanDisplay>& displays) {
  if (!std::isfinite(area.x) || !std::isfinite(area.y) || !std::isfinite(area.width) || !std::isfinite(area.height)) {
    return core::fail(core::AppError::invalid("the selected area is not a rectangle"));
  }
  SpanLayout layout;
  const double area_right = area.x + area.width;
  const double area_bottom = area.y + area.height;
  std::vector<std::pair<SpanPiece, double>> kept;  // with the display's scale
  for (const auto& d : displays) {
    // Each display's share is the intersection of the area with its frame, in global points;
    // example: an area from x 1800 to 2200 over a display ending at 1920 and one starting there
    // gives pieces 120 and 280 points wide.
    double left = std::max(area.x, d.frame.x);
    double top = std::max(area.y, d.frame.y);
    double width = std::min(area_right, d.frame.x + d.frame.width) - left;
    double height = std::min(area_bottom, d.frame.y + d.frame.height) - top;
    // The negated comparison also drops a NaN width or height.
    if (!(width >= kMinRegionSide) || !(height >= kMinRegionSide)) continue;
    SpanPiece piece;
    piece.display_id = d.id;
    piece.covered = {left, top, width, height};
    // `local` is the same rectangle relative to the display's top-left corner, as a region target
    // expects.
    piece.local = {left - d.frame.x, top - d.frame.y, width, height};
    kept.emplace_back(piece, d.scale);
  }
  if (kept.empty()) return core::fail(core::AppError::invalid("the selected area is not on any display"));

  // The canvas spans the covered pieces only, so parts of the area that lie on no display are cut
  // off at its edges.
  double left = kept.front().first.covered.x, top = kept.front().first.covered.y;
  double right = left + kept.front().first.covered.width, bottom = top + kept.front().first.covered.height;
  // The canvas uses the largest scale among the kept displays, and never less than 1; with a 1x
  // and a 2x display it is 2, and the 1x piece is scaled up.
  double scale = 1;
  for (const auto& [p, s] : kept) {
    left = std::min(left, p.covered.x);
    top = std::min(top, p.covered.y);
    right = std::max(right, p.covered.x + p.covered.width);
    bottom = std::max(bottom, p.covered.y + p.covered.height);
    if (s > scale) scale = s;
  }
  // Worked example: covered points from 1800 to 2200 at scale 2 give a canvas 800 pixels wide.
  const double width = canvas_edge((right - left) * scale);
  const double height = canvas_edge((bottom - top) * scale);
  if (width > kMaxSpanSide || height > kMaxSpanSide) {
    return core::fail(core::AppError::invalid("the selected area is too large to capture as one picture"));
  }
  layout.width = static_cast<std::uint32_t>(width);
  layout.height = static_cast<std::uint32_t>(height);
  layout.scale = scale;
  for (auto& [p, s] : kept) {
    // Each edge is rounded on its own, so neighbouring pieces meet at the same pixel; right and
    // bottom edges are held inside the canvas.
    double l = canvas_edge(scale * (p.covered.x - left));
    double r = std::min(canvas_edge(scale * (p.covered.x + p.covered.width - left)), width);
    double t = canvas_edge(scale * (p.covered.y - top));
    double b = std::min(canvas_edge(scale * (p.covered.y + p.covered.height - top)), height);
    // A piece that rounds to no pixels is dropped, so there can be fewer pieces than displays
    // touched.
    if (!(r > l) || !(b > t)) continue;
    p.left = static_cast<std::uint32_t>(l);
    p.top = static_cast<std::uint32_t>(t);
    p.width = static_cast<std::uint32_t>(r - l);
    p.height = static_cast<std::uint32_t>(b - t);
    layout.pieces.push_back(p);
  }
  return layout;
}

namespace {

// The screen could not be seen without the application's windows before the grab: they may show in the
// picture. The person hears of it, whichever window or shortcut asked for the shot.
std::string own_windows_warning(host::App& app) {
  std::string text =
      "Kestrovia's own windows may show in this screenshot: the screen did not settle before it was taken.";
  notify::Notice notice;
  notice.title = "Screenshot saved";
  notice.body = text;
  notice.tone = notify::Tone::Failed;
  notify::notify_show(app, notice);
  return text;
}

}  // namespace

fs::path partial_path_for(const fs::path& path) {
  // The generator is seeded once per thread; the 16 hexadecimal digits give each save of "a.png"
  // its own "a.png.<digits>.partial" file.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return path.parent_path() / fmt::format("{}.{:016x}.partial", path.filename().native(), rng());
}

core::Result<fs::path> screenshot_path(const media::MediaDir& dir, const std::string& name) {
  // The captures folder is resolved first, and its failure is returned before any name is joined.
  if (auto ready = media::resolve_captures_folder(dir); !ready) return core::fail(ready.error());
  return media::media_path(dir, name);
}

core::Result<SavedCapture> capture_screenshot(host::App& app, const media::MediaDir& dir, const TargetRef& target,
                                              const std::string& name) {
  auto path = screenshot_path(dir, name);
  if (!path) return core::fail(path.error());
  return capture_screenshot_to(app, *path, target, name);
}

core::Result<SavedCapture> capture_screenshot_to(host::App& app, const fs::path& path, const TargetRef& target,
                                                 const std::string& name) {
  auto resolved = capture_resolve_target(app, target);
  if (!resolved) return core::fail(resolved.error());
  auto config = capture_stream_config(*resolved);
  // The cursor is always left out of a screenshot.
  config.shows_cursor = false;
  auto picture = capture_still_image(app, resolved->filter, config);
  if (!picture) return core::fail(picture.error());
  // Read before the picture's data can be released below.
  const bool unsettled = picture->left_out_may_show;

  auto partial = partial_path_for(path);
  if (auto ok = check_utf8(partial); !ok) return core::fail(ok.error());
  // The screen's own pixels are encoded where they lie; only another layout is converted first.
  std::optional<RgbaView> view = image_png_view(*picture);
  RgbaImage converted;
  if (!view) {
    auto pixels = image_rgba_pixels(*picture);
    picture->data.reset();  // the picture is not needed twice over
    if (!pixels) {
      core::log_warn(kCaptureTarget, "capture: screenshot pixels unreadable: {}", pixels.error().message);
      return core::fail(core::AppError::capture("the screenshot could not be encoded"));
    }
    converted = std::move(*pixels);
    view = RgbaView{converted.pixels.data(), converted.width, converted.height, std::size_t{converted.width} * 4};
  }
  auto png = png_encode(*view);
  // An empty encoding counts as a failure; only a real encoder error is logged.
  if (!png || png->empty()) {
    if (!png) core::log_warn(kCaptureTarget, "capture: screenshot not encoded: {}", png.error().message);
    return core::fail(core::AppError::capture("the screenshot could not be encoded"));
  }
  // A failed write removes the partial file, logs the cause and answers a general message.
  if (auto written = write_whole_file(partial, *png); !written) {
    std::error_code ec;
    fs::remove(partial, ec);
    core::log_warn(kCaptureTarget, "capture: screenshot not written: {}", written.error().message);
    return core::fail(core::AppError::capture("the screenshot could not be written"));
  }
  if (auto moved = move_into_place(partial, path); !moved) return core::fail(moved.error());
  // The reported size is that of the encoded image.
  SavedCapture saved{name, view->width, view->height};
  // The notice is shown only once the file is in place.
  if (unsettled) saved.warning = own_windows_warning(app);
  return saved;
}

core::Result<SavedCapture> capture_span_to(host::App& app, const fs::path& path, const Rect& area,
                                           bool include_own_windows, const std::string& name) {
  // Only displays are kept from the target list, each with its frame and scale.
  auto targets = capture_list_targets(app, {}, false);
  if (!targets) return core::fail(targets.error());
  std::vector<SpanDisplay> displays;
  for (const auto& t : *targets) {
    if (t.kind == TargetKind::Display) displays.push_back({t.id, t.frame, t.scale});
  }
  auto layout = span_layout(area, displays);
  if (!layout) return core::fail(layout.error());

  // Allocated only now, after the size check; zeroed so that what no display covers stays transparent.
  const std::size_t stride = std::size_t{layout->width} * 4;
  const std::size_t bytes = stride * layout->height;
  // A zero size still asks for one byte, so a null pointer always means the allocation failed.
  std::unique_ptr<std::uint8_t, FreeDeleter> canvas(static_cast<std::uint8_t*>(std::calloc(bytes ? bytes : 1, 1)));
  if (!canvas) {
    return core::fail(core::AppError::capture(
        fmt::format("there is not enough memory for a picture of {} by {} pixels", layout->width, layout->height)));
  }

  bool unsettled = false;
  for (const auto& piece : layout->pieces) {
    // Each piece is grabbed as a display region, with the caller's choice about the application's
    // windows passed on.
    TargetRef target{TargetKind::Display, piece.display_id, piece.local, include_own_windows};
    auto resolved = capture_resolve_target(app, target);
    if (!resolved) return core::fail(resolved.error());
    auto config = capture_stream_config(*resolved);
    // The stream is sized to the piece's canvas cell and scaled to fit, so each display's pixels
    // reach the canvas scale.
    config.width = piece.width;
    config.height = piece.height;
    config.scales_to_fit = true;
    config.shows_cursor = false;
    auto picture = capture_still_image(app, resolved->filter, config);
    if (!picture) return core::fail(picture.error());
    unsettled = unsettled || picture->left_out_may_show;
    auto pixels = image_rgba_pixels(*picture);
    if (!pixels) return core::fail(pixels.error());
    // Only the overlap of the piece and the picture is copied; a smaller picture leaves the rest
    // of its cell transparent.
    const std::uint32_t rows = std::min(piece.height, pixels->height);
    const std::size_t row_bytes = std::size_t{std::min(piece.width, pixels->width)} * 4;
    for (std::uint32_t row = 0; row < rows; ++row) {
      // A row outside the canvas ends this piece; the layout keeps them inside, this keeps memory safe.
      if (piece.top + row >= layout->height || piece.left + row_bytes / 4 > layout->width) break;
      std::memcpy(canvas.get() + (std::size_t{piece.top} + row) * stride + std::size_t{piece.left} * 4,
                  pixels->pixels.data() + std::size_t{row} * pixels->width * 4, row_bytes);
    }
  }

  auto partial = partial_path_for(path);
  RgbaView view{canvas.get(), layout->width, layout->height, stride};
  if (auto written = png_write_file(partial, view); !written) {
    std::error_code ec;
    fs::remove(partial, ec);
    return core::fail(written.error());
  }
  // The canvas memory is released before the rename.
  canvas.reset();
  if (auto moved = move_into_place(partial, path); !moved) return core::fail(moved.error());
  SavedCapture saved{name, layout->width, layout->height};
  if (unsettled) saved.warning = own_windows_warning(app);
  return saved;
}

}  // namespace kestrovia::capture
