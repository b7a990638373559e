/*
 * Implements screen capture for an X11 display on one shared x11::Session, whose `with` runs a
 * callback with the connection and the grabber. Content listings and still pictures are posted to
 * an AnswerThread and reported through a completion that receives either a value or a message.
 * Monitors, the pointer, filter info and icons are answered on the calling thread. Streams and
 * recording outputs are built from the same session, answer thread and devices, and recording
 * outputs also use the preset and crf set beforehand.
 */
#include "platform/linux/x11_capture.h"

#include <X11/Xatom.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/log.h"
#include "platform/linux/x11_hide.h"
#include "platform/linux/x11_session.h"
#include "platform/linux/x11_stream.h"
#include "platform/virtual/answer_thread.h"
#include "platform/virtual/virtual_recording_output.h"

namespace kestrovia::platform {

namespace {

constexpr const char* kLogTarget = "kestrovia::x11";

// An upper bound for the screen to settle after windows leave it for a grab; only a client that never
// repaints, or a compositor that stopped, reaches it.
constexpr auto kSettleBound = std::chrono::seconds(3);

// The plan's area in root pixels, within what exists to be shown.
x11::PixelRect pixel_area(const x11::PicturePlan& plan) {
  // Intersects the area with the clip in points, then scales and rounds outward so partly covered
  // pixels are included. With scale 2 and an area from x 10.3 to 15.3, left is 20.6 floored to 20
  // and right is 30.6 ceiled to 31, giving width 11; an area outside the clip gives width 0.
  const double left = std::max(plan.area.x, plan.clip.x) * plan.scale;
  const double top = std::max(plan.area.y, plan.clip.y) * plan.scale;
  const double right = std::min(plan.area.x + plan.area.width, plan.clip.x + plan.clip.width) * plan.scale;
  const double bottom = std::min(plan.area.y + plan.area.height, plan.clip.y + plan.clip.height) * plan.scale;
  const int x = static_cast<int>(std::floor(left)), y = static_cast<int>(std::floor(top));
  return {x, y, std::max(0, static_cast<int>(std::ceil(right)) - x),
          std::max(0, static_cast<int>(std::ceil(bottom)) - y)};
}

// The icon of the given size, or the nearest larger, or the largest, from a _NET_WM_ICON list
// (width, height, then width x height ARGB pixels, again and again).
std::optional<std::pair<std::size_t, std::pair<unsigned long, unsigned long>>> pick_icon(
    const std::vector<unsigned long>& data, std::uint32_t size) {
  // Holds the index of the chosen icon's first pixel and its width and height. Prefers the
  // smallest icon whose longer side reaches `size`, and otherwise the largest one. Among sides 16,
  // 32 and 48, size 24 picks 32 and size 64 picks 48; on equal sides the earlier icon is kept.
  std::optional<std::pair<std::size_t, std::pair<unsigned long, unsigned long>>> best;
  std::size_t at = 0;
  while (at + 2 <= data.size()) {
    const unsigned long w = data[at], h = data[at + 1];
    // Parsing stops at a zero side, a side over 4096, or an icon running past the data; icons read
    // before that remain candidates.
    if (w == 0 || h == 0 || w > 4096 || h > 4096 || at + 2 + w * h > data.size()) break;
    const unsigned long side = std::max(w, h);
    if (!best) {
      best = {{at + 2, {w, h}}};
    } else {
      const unsigned long best_side = std::max(best->second.first, best->second.second);
      const bool fits = side >= size, best_fits = best_side >= size;
      if ((fits && (!best_fits || side < best_side)) || (!fits && !best_fits && side > best_side)) {
        best = {{at + 2, {w, h}}};
      }
    }
    at += 2 + w * h;
  }
  return best;
}

}  // namespace

core::Result<std::shared_ptr<X11Capture>> X11Capture::open(const std::string& display,
                                                           std::shared_ptr<CaptureDevices> devices) {
  auto session = std::make_shared<x11::Session>(display);
  // An empty request proves the display can be reached, so a bad display fails here and not at
  // first use.
  if (auto reached = session->with([](x11::Connection&, x11::Grabber&) {}); !reached) {
    return core::fail(reached.error());
  }
  std::shared_ptr<X11Capture> capture(new X11Capture());
  capture->session_ = std::move(session);
  capture->devices_ = std::move(devices);
  capture->answers_ = std::make_shared<AnswerThread>();
  return capture;
}

X11Capture::~X11Capture() = default;

// Read only by create_recording_output, so they apply to outputs created after this call.
void X11Capture::set_recording_encoding(std::string preset, int crf) {
  preset_ = std::move(preset);
  crf_ = crf;
}

std::vector<Monitor> X11Capture::monitors() {
  auto read =
      session_->with([](x11::Connection& c, x11::Grabber&) { return x11::read_monitors(c, x11::read_scale(c)); });
  // A failed read gives an empty list.
  return read ? *read : std::vector<Monitor>{};
}

std::optional<PointF> X11Capture::pointer_location() {
  auto read = session_->with([](x11::Connection& c, x11::Grabber&) -> std::optional<PointF> {
    ::Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    Bool same = False;
    // A nonzero result from trapped means the request raised an X error; `same` is False when the
    // pointer is on another screen. Root pixels are divided by the scale to give points.
    if (c.trapped([&] { same = XQueryPointer(c.get(), c.root(), &root, &child, &x, &y, &wx, &wy, &mask); }) != 0 ||
        !same) {
      return std::nullopt;  // on another screen of the server, or no answer
    }
    const double scale = x11::read_scale(c);
    return PointF{x / scale, y / scale};
  });
  return read ? *read : std::nullopt;
}

std::int32_t X11Capture::own_pid() {
  return static_cast<std::int32_t>(::getpid());
}

std::map<std::uint32_t, std::string> X11Capture::screen_names() {
  // Asked on the main thread: the latest listing's names serve, so no request waits on the server there.
  auto desktop = session_->last_desktop();
  // A live listing is made only when none has been made yet.
  const auto listed = desktop ? desktop->monitors : monitors();
  std::map<std::uint32_t, std::string> out;
  for (const auto& m : listed) {
    if (m.name) out.emplace(m.id, *m.name);
  }
  return out;
}

void X11Capture::shareable_content(CaptureCompletion<ShareableContent> done) {
  // Runs on the answer thread; done receives either the content or the error message, never both.
  answers_->post([session = session_, done = std::move(done)] {
    auto desktop = session->desktop();
    if (!desktop) return done(std::nullopt, desktop.error().message);
    done(std::move(desktop->content), std::nullopt);
  });
}

FilterInfo X11Capture::filter_info(const ContentFilter& filter) {
  // Uses the cached listing when there is one and otherwise reads a fresh one; a failed read gives
  // a default FilterInfo. An id that matches nothing leaves content_rect at its default.
  auto desktop = session_->last_desktop();
  if (!desktop) {
    auto read = session_->desktop();
    if (!read) return {};
    desktop = std::move(*read);
  }
  FilterInfo info{desktop->scale, {}};
  if (filter.kind == ContentFilter::Kind::Window) {
    for (const auto& w : desktop->content.windows) {
      if (w.id == filter.window_id) info.content_rect = w.frame;
    }
  } else {
    for (const auto& d : desktop->content.displays) {
      if (d.id == filter.display_id) info.content_rect = d.frame;
    }
  }
  return info;
}

void X11Capture::capture_image(const ContentFilter& filter, const StreamConfig& config,
                               CaptureCompletion<Bitmap> done) {
  // On the answer thread: a fresh listing and plan, then one session->with call that prepares the
  // screen, paints, and undoes its changes before the session is released.
  answers_->post([session = session_, filter, config, done = std::move(done)] {
    auto desktop = session->desktop();
    if (!desktop) return done(std::nullopt, desktop.error().message);
    auto plan = x11::plan_picture(*desktop, filter, config);
    if (!plan) return done(std::nullopt, plan.error());
    auto pixels = std::make_shared<std::vector<std::uint8_t>>();
    auto unsettled = std::make_shared<bool>(false);
    auto painted = session->with([&](x11::Connection& c, x11::Grabber& grabber) {
      const auto deadline = std::chrono::steady_clock::now() + kSettleBound;
      x11::HiddenWindows hidden;
      x11::OwnPicture own;
      // For a display or area picture, the excluded top-level windows over the area are hidden,
      // with this process's pid passed along. For a window picture, the window is given its own
      // picture if it has none.
      if (!plan->window) {
        // What the filter leaves out goes off the screen for the grab, and comes back as it was.
        const x11::PixelRect area = pixel_area(*plan);
        auto tops = x11::excluded_top_levels(c, filter, static_cast<std::int32_t>(::getpid()), area);
        if (!tops.empty() && !hidden.hide(c, tops, area, deadline)) {
          core::log_warn(kLogTarget, "capture: the screen still showed windows left out of the picture");
          *unsettled = true;
        }
      } else {
        // A compositor keeps the window's picture already, unless it left this one on the screen (it is then
        // redirected here when covered, as without a compositor).
        const ::Window top = x11::top_level_of(c, plan->window->window);
        if (!x11::has_own_picture(c, top) && own.take(c, top, deadline)) grabber.set_window_redirected(true);
      }
      // The undo steps run whatever paint returned: redirection off, the own picture released, and
      // the hidden windows restored.
      auto result = grabber.paint(*plan, config.shows_cursor, *pixels);
      grabber.set_window_redirected(false);
      own.release();
      hidden.restore();
      return result;
    });
    // The outer error means the session failed; a value inside means paint failed with that
    // message; an empty value means the pixels were filled.
    if (!painted) return done(std::nullopt, painted.error().message);
    if (*painted) return done(std::nullopt, **painted);
    Bitmap bitmap;
    bitmap.width = plan->width;
    bitmap.height = plan->height;
    bitmap.bits_per_pixel = 32;
    bitmap.bytes_per_row = static_cast<std::size_t>(plan->width) * 4;
    bitmap.bitmap_info = 0x2000 | 2;  // BGRA in memory, alpha 255 wherever the screen was read
    bitmap.data = std::move(pixels);
    // Set when hiding timed out, so excluded windows may show in the picture.
    bitmap.left_out_may_show = *unsettled;
    done(std::move(bitmap), std::nullopt);
  });
}

std::optional<Bitmap> X11Capture::application_icon(std::int32_t pid, std::uint32_t size) {
  // Sizes outside 1 to 1024 and pids of 0 or below get no icon. The icon comes from the first
  // window of the process with a non-empty _NET_WM_ICON.
  if (pid <= 0 || size == 0 || size > 1024) return std::nullopt;
  auto desktop = session_->desktop();
  if (!desktop) return std::nullopt;
  std::vector<unsigned long> icon;
  for (const auto& w : desktop->windows) {
    if (!w.info.owner || w.info.owner->pid != pid) continue;
    auto read = session_->with(
        [&](x11::Connection& c, x11::Grabber&) { return c.cardinals(w.window, "_NET_WM_ICON", XA_CARDINAL); });
    if (read && *read && !(*read)->empty()) {
      icon = std::move(**read);
      break;
    }
  }
  auto picked = pick_icon(icon, size);
  if (!picked) return std::nullopt;
  const auto [at, dims] = *picked;
  const auto [iw, ih] = dims;
  // Scaled into the square keeping its shape, centred; what the icon does not cover stays transparent.
  const double k = static_cast<double>(size) / static_cast<double>(std::max(iw, ih));
  const double left = (size - iw * k) / 2, top = (size - ih * k) / 2;
  auto data = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(size) * size * 4, 0);
  for (std::uint32_t j = 0; j < size; ++j) {
    // Nearest-neighbour sampling at each pixel's centre; rows and columns whose centre falls
    // outside the icon stay zero.
    const double v = (j + 0.5 - top) / k;
    if (v < 0 || v >= static_cast<double>(ih)) continue;
    for (std::uint32_t i = 0; i < size; ++i) {
      const double u = (i + 0.5 - left) / k;
      if (u < 0 || u >= static_cast<double>(iw)) continue;
      const unsigned long argb = icon[at + static_cast<std::size_t>(v) * iw + static_cast<std::size_t>(u)];
      const unsigned a = (argb >> 24) & 0xFF;
      std::uint8_t* px = data->data() + (static_cast<std::size_t>(j) * size + i) * 4;
      // _NET_WM_ICON is straight alpha; the bitmap is premultiplied.
      px[0] = static_cast<std::uint8_t>((argb & 0xFF) * a / 255);
      px[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xFF) * a / 255);
      px[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xFF) * a / 255);
      px[3] = static_cast<std::uint8_t>(a);
    }
  }
  Bitmap bitmap;
  bitmap.width = size;
  bitmap.height = size;
  bitmap.bytes_per_row = static_cast<std::size_t>(size) * 4;
  bitmap.bitmap_info = 0x2000 | 2;
  bitmap.data = std::move(data);
  return bitmap;
}

std::shared_ptr<CaptureStream> X11Capture::create_stream(const ContentFilter& filter, const StreamConfig& config,
                                                         std::shared_ptr<StreamDelegate> delegate) {
  // The stream shares the session, answer thread and devices with this object.
  return std::make_shared<X11Stream>(session_, answers_, devices_, filter, config, std::move(delegate));
}

std::shared_ptr<RecordingOutput> X11Capture::create_recording_output(const std::filesystem::path& path,
                                                                     std::shared_ptr<StreamDelegate> delegate) {
  // Uses the preset and crf current at the time of this call.
  return paced_recording_output(path, std::move(delegate), preset_, crf_);
}

}  // namespace kestrovia::platform
