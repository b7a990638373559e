/*
 * Works out where a capture filter looks on the X screen and reads those pixels into BGRA
 * pictures. plan_picture turns a filter and stream config into a PicturePlan: the area shown, the
 * clip that exists, the output size and the output pixels per point. Grabber::paint maps every
 * output pixel to a screen pixel with sample_map, then to a drawable pixel, reads the bounding
 * rectangle once through read, and copies runs of it into the output. paint_frame hands out the
 * server's image unchanged when the plan is an unscaled block of the root. The shared-memory
 * image, the last XGetImage answer and scratch_ are kept between calls, so any Rows a read returns
 * is valid only until the next read.
 */
#include "platform/linux/x11_grabber.h"

#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

namespace kestrovia::platform::x11 {

namespace {

// Upper bound on either output side. plan_picture checks it before narrowing the 64-bit sizes to
// 32 bits.
constexpr std::uint64_t kMaxSide = 16384;

// Where the output's pixels come from along one axis: the screen pixel each samples, or -1.
std::vector<int> sample_map(std::uint32_t size, double area_origin, double area_extent, double clip_origin,
                            double clip_extent, double k, double scale, int limit) {
  // Output pixel i samples the point at its centre, (i + 0.5) / k points into the area. Example
  // with k = scale = 2 and area origin 10: i = 0 gives g = 10.25 and pixel 20, and i = 1 gives g =
  // 10.75 and pixel 21, so the pixels are consecutive.
  std::vector<int> map(size, -1);
  for (std::uint32_t i = 0; i < size; ++i) {
    const double u = (static_cast<double>(i) + 0.5) / k;
    // u grows with i, so once it passes the area every later entry stays -1.
    if (u >= area_extent) break;
    const double g = area_origin + u;
    // Points of the area outside the clip, such as a source rect reaching past its display, stay
    // -1 and end up transparent black.
    if (g < clip_origin || g >= clip_origin + clip_extent) continue;
    const auto p = static_cast<int>(std::floor(g * scale));
    if (p >= 0 && p < limit) map[i] = p;
  }
  return map;
}

// Half-open range [lo, hi) of the mapped entries, or (-1, -1) when every entry is -1. Example:
// {-1, 5, 3, 6} gives (3, 7).
std::pair<int, int> span(const std::vector<int>& map) {
  int lo = -1, hi = -1;
  for (int p : map) {
    if (p < 0) continue;
    lo = lo < 0 ? p : std::min(lo, p);
    hi = std::max(hi, p + 1);
  }
  return {lo, hi};
}

// Looks only at the low 24 bits, because the fourth byte of BGRX rows is the server's filler.
bool all_black(const Grabber::Rows& rows, int width, int height) {
  for (int j = 0; j < height; ++j) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(rows.data + static_cast<std::size_t>(j) * rows.stride);
    for (int i = 0; i < width; ++i) {
      if ((row[i] & 0xFFFFFFu) != 0) return false;
    }
  }
  return true;
}

}  // namespace

std::expected<PicturePlan, std::string> plan_picture(const Desktop& desktop, const ContentFilter& filter,
                                                     const StreamConfig& config) {
  PicturePlan plan;
  plan.scale = desktop.scale;
  if (filter.kind == ContentFilter::Kind::Window) {
    auto w = std::find_if(desktop.windows.begin(), desktop.windows.end(),
                          [&](const DesktopWindow& x) { return x.info.id == filter.window_id; });
    // The window must be in the desktop snapshot and viewable, or the plan is refused with the
    // facility's text.
    if (w == desktop.windows.end()) return std::unexpected(kWindowNotFound);
    if (!w->viewable) return std::unexpected(kWindowNotShown);
    plan.area = w->info.frame;
    plan.clip = plan.area;
    plan.window = *w;
  } else {
    auto d = std::find_if(desktop.content.displays.begin(), desktop.content.displays.end(),
                          [&](const ShareableDisplay& x) { return x.id == filter.display_id; });
    if (d == desktop.content.displays.end()) return std::unexpected(kDisplayNotFound);
    plan.clip = d->frame;
    plan.area = plan.clip;
    // source_rect is relative to the display's origin and is not clipped here; sample_map drops
    // whatever falls outside the clip.
    if (config.source_rect) {
      plan.area = {plan.clip.x + config.source_rect->x, plan.clip.y + config.source_rect->y, config.source_rect->width,
                   config.source_rect->height};
    }
  }
  auto own_size = [&](double points) {
    // Points times scale, rounded and never below 1. Example: 1280.4 points at scale 1.5 gives
    // lround(1920.6) = 1921.
    return static_cast<std::uint64_t>(std::max(1L, std::lround(points * plan.scale)));
  };
  const std::uint64_t width = config.width ? config.width : own_size(plan.area.width);
  const std::uint64_t height = config.height ? config.height : own_size(plan.area.height);
  if (width > kMaxSide || height > kMaxSide) return std::unexpected(kPictureTooLarge);
  plan.width = static_cast<std::uint32_t>(width);
  plan.height = static_cast<std::uint32_t>(height);
  // When scaling to fit, the smaller ratio keeps the aspect and fits the whole area. Example: a
  // 1920x1080 area into 960x960 gives k = 0.5, and output rows from 540 on pass the area's end and
  // stay -1. Otherwise k equals scale, so each output pixel is one screen pixel.
  plan.k = config.scales_to_fit && plan.area.width > 0 && plan.area.height > 0
               ? std::min(static_cast<double>(width) / plan.area.width, static_cast<double>(height) / plan.area.height)
               : plan.scale;
  return plan;
}

// The connection is borrowed and must outlive the grabber. Each extension is probed once, and its
// flag decides which paths paint and draw_pointer take.
Grabber::Grabber(Connection& c) : c_(c) {
  ::Display* d = c_.get();
  int major = 0, minor = 0;
  Bool pixmaps = False;
  shm_ok_ = XShmQueryExtension(d) && XShmQueryVersion(d, &major, &minor, &pixmaps);
  int event_base = 0, error_base = 0;
  composite_ok_ = XCompositeQueryExtension(d, &event_base, &error_base);
  if (composite_ok_) {
    major = 0;
    minor = 2;
    // The version is asked as 0.2 and checked against it, because XCompositeNameWindowPixmap needs
    // Composite 0.2.
    composite_ok_ = XCompositeQueryVersion(d, &major, &minor) && (major > 0 || minor >= 2);
  }
  xfixes_ok_ = XFixesQueryExtension(d, &event_base, &error_base);
}

Grabber::~Grabber() {
  release_shm();
  if (plain_image_) XDestroyImage(plain_image_);
}

// The server detaches first, then the local image goes and the segment is unmapped. shm_ is reset
// so the next read_shm builds a new one.
void Grabber::release_shm() {
  if (!shm_image_) return;
  c_.trapped([&] { XShmDetach(c_.get(), &shm_); });  // nothing is sent when the server is gone
  XDestroyImage(shm_image_);
  shmdt(shm_.shmaddr);
  shm_image_ = nullptr;
  shm_ = {};
}

const XImage* Grabber::read_shm(::Drawable drawable, int x, int y, int w, int h) {
  ::Display* d = c_.get();
  // The segment is reused for as long as the requested size stays the same, and rebuilt when it
  // changes.
  if (!shm_image_ || shm_image_->width != w || shm_image_->height != h) {
    release_shm();
    const int screen = c_.screen();
    XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                    ZPixmap, nullptr, &shm_, static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (!image) return nullptr;
    // The segment holds exactly h rows of bytes_per_line bytes each.
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(h),
                        IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      XDestroyImage(image);
      return nullptr;
    }
    shm_.shmaddr = image->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      image->data = nullptr;
      XDestroyImage(image);
      return nullptr;
    }
    const int error = c_.trapped([&] { XShmAttach(d, &shm_); });
    // Marked for removal at once: the segment goes with the last detach, even if this process dies.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (error != 0) {
      // A server on another machine cannot see our memory; plain requests it is, from now on.
      shmdt(shm_.shmaddr);
      image->data = nullptr;
      XDestroyImage(image);
      shm_ = {};
      // A failed attach turns XShm off for the life of this grabber, so read goes straight to
      // XGetImage from then on.
      shm_ok_ = false;
      return nullptr;
    }
    shm_image_ = image;
  }
  Bool got = False;
  // A trapped error or a false answer returns null, and read then falls back to read_plain.
  if (c_.trapped([&] { got = XShmGetImage(d, drawable, shm_image_, x, y, AllPlanes); }) != 0 || !got) return nullptr;
  return shm_image_;
}

const XImage* Grabber::read_plain(::Drawable drawable, int x, int y, int w, int h) {
  // Each plain read frees the previous answer, which is why Rows from the previous read stop being
  // valid.
  if (plain_image_) {
    XDestroyImage(plain_image_);
    plain_image_ = nullptr;
  }
  XImage* image = nullptr;
  const int error = c_.trapped([&] {
    image = XGetImage(c_.get(), drawable, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  });
  if (error != 0 || !image) {
    if (image) XDestroyImage(image);
    return nullptr;
  }
  // A pixmap has no visual: the server leaves the masks out. A window's picture is in the screen's layout.
  if (image->red_mask == 0 && image->green_mask == 0 && image->blue_mask == 0 &&
      image->depth == DefaultDepth(c_.get(), c_.screen())) {
    const Visual* visual = DefaultVisual(c_.get(), c_.screen());
    image->red_mask = visual->red_mask;
    image->green_mask = visual->green_mask;
    image->blue_mask = visual->blue_mask;
  }
  plain_image_ = image;
  return image;
}

Grabber::Rows Grabber::read(::Drawable drawable, int x, int y, int w, int h) {
  // A window's own picture is read plainly, once for a still: the shared image is kept for the screen.
  const XImage* image = shm_ok_ && drawable == c_.root() ? read_shm(drawable, x, y, w, h) : nullptr;
  // Any XShm failure falls back to a plain read, unless the connection is broken.
  if (!image && !c_.broken()) image = read_plain(drawable, x, y, w, h);
  if (!image) return {};
  return rows_of(image, w, h);
}

// In the common 32-bit little-endian 0xFF0000/0xFF00/0xFF layout the server's image is returned as
// it is, with its own stride. Every other layout is converted into scratch_.
Grabber::Rows Grabber::rows_of(const XImage* image, int w, int h) {
  const bool bgrx = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
                    image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
  if (bgrx) {
    return {reinterpret_cast<const std::uint8_t*>(image->data), static_cast<std::size_t>(image->bytes_per_line)};
  }
  // Any other visual: each pixel through its masks.
  auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
    if (mask == 0) return 0;
    // Shifts the masked bits down and scales them to 0..255. Example: mask 0xF800 gives shift 11
    // and max 31, so a value of 16 becomes 16 * 255 / 31 = 131.
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    const unsigned long max = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
  };
  // Converted rows are packed tightly at w x 4 bytes, and the fourth byte is set opaque.
  const std::size_t row = static_cast<std::size_t>(w) * 4;
  scratch_.resize(row * static_cast<std::size_t>(h));
  for (int j = 0; j < h; ++j) {
    std::uint8_t* to = scratch_.data() + static_cast<std::size_t>(j) * row;
    for (int i = 0; i < w; ++i) {
      const unsigned long pixel = XGetPixel(const_cast<XImage*>(image), i, j);
      to[i * 4 + 0] = channel(pixel, image->blue_mask);
      to[i * 4 + 1] = channel(pixel, image->green_mask);
      to[i * 4 + 2] = channel(pixel, image->red_mask);
      to[i * 4 + 3] = 255;
    }
  }
  return {scratch_.data(), row};
}

bool Grabber::compositor_running() {
  if (!composite_ok_) return false;
  // A compositor is taken to be running when the _NET_WM_CM_S<screen> selection has an owner.
  const std::string name = "_NET_WM_CM_S" + std::to_string(c_.screen());
  return XGetSelectionOwner(c_.get(), c_.atom(name.c_str())) != 0;
}

std::optional<std::string> Grabber::paint(const PicturePlan& plan, bool pointer, std::vector<std::uint8_t>& out) {
  const std::size_t size = static_cast<std::size_t>(plan.width) * plan.height * 4;
  // An empty area gives an all-transparent picture and no error.
  if (plan.area.width <= 0 || plan.area.height <= 0) {
    out.assign(size, 0);
    return std::nullopt;
  }
  ::Display* d = c_.get();

  // The drawable read and where its top-left pixel lies on the root.
  ::Drawable source = c_.root();
  int origin_x = 0, origin_y = 0;
  int limit_w = 0, limit_h = 0;
  ::Pixmap pixmap = 0;
  {
    XWindowAttributes root{};
    // The root's size bounds the reads unless a window pixmap replaces the source below.
    if (c_.broken() || !XGetWindowAttributes(d, c_.root(), &root)) return kPixelsUnreadable;
    limit_w = root.width;
    limit_h = root.height;
  }
  if (plan.window) {
    // The window is looked up again now, because the plan may be older than the window's current
    // state.
    auto now = locate_window(c_, plan.window->window, plan.scale);
    if (!now) return kWindowNotFound;
    if (!now->viewable) return kWindowNotShown;
    // A compositor keeps every window's own picture, and the window is read from there: what the screen
    // shows is what the compositor last painted, which may still hold a layer that has just gone (the
    // window picker's own tint and frame). Without one the screen is the window's, unless it is covered,
    // and then only a window redirected for the grab has a picture of its own.
    if (compositor_running() || window_redirected_) {
      ::Window top = plan.window->window, parent = 0, root_return = 0;
      ::Window* children = nullptr;
      unsigned int count = 0;
      bool walked = true;
      // Climbs to the root's direct child, which is the window manager's frame when there is one,
      // because that is the window whose pixmap is named. A failed query ends the climb with
      // parent set to 0.
      while (walked) {
        walked = false;
        if (c_.trapped([&] {
              if (!XQueryTree(d, top, &root_return, &parent, &children, &count)) parent = 0;
            }) != 0) {
          parent = 0;
        }
        if (children) XFree(children);
        children = nullptr;
        if (parent != 0 && parent != c_.root()) {
          top = parent;
          walked = true;
        }
      }
      XWindowAttributes frame{};
      int fx = 0, fy = 0;
      ::Window child = 0;
      // A pixmap is used only when the climb really reached the root and every request succeeded.
      if (parent == c_.root() && c_.trapped([&] {
            if (XGetWindowAttributes(d, top, &frame)) {
              XTranslateCoordinates(d, top, c_.root(), 0, 0, &fx, &fy, &child);
              pixmap = XCompositeNameWindowPixmap(d, top);
            }
          }) == 0 &&
          pixmap != 0) {
        // The picture holds the window's border too: its first pixel is the border's outer corner.
        source = pixmap;
        // Screen coordinates of the pixmap's first pixel. The limits include both borders.
        origin_x = fx - frame.border_width;
        origin_y = fy - frame.border_width;
        limit_w = frame.width + 2 * frame.border_width;
        limit_h = frame.height + 2 * frame.border_width;
      } else if (pixmap != 0) {
        c_.trapped([&] { XFreePixmap(d, pixmap); });
        pixmap = 0;
      }
    }
  }

  // Output pixels to screen pixels, then the screen pixels to drawable pixels.
  const auto screen_columns =
      sample_map(plan.width, plan.area.x, plan.area.width, plan.clip.x, plan.clip.width, plan.k, plan.scale, 1 << 30);
  // The limit of 1 << 30 keeps these maps in screen coordinates without bounding them; map_onto
  // does the bounding against the drawable.
  const auto screen_rows = sample_map(plan.height, plan.area.y, plan.area.height, plan.clip.y, plan.clip.height, plan.k,
                                      plan.scale, 1 << 30);
  std::vector<int> columns, rows;
  int sx0 = -1, sx1 = -1, sy0 = -1, sy1 = -1;
  // Turns screen pixels into drawable pixels, or -1 where they fall outside. Example: with
  // origin_x 100 and limit_w 50, screen pixel 120 becomes 20 and 160 becomes -1. It is run again
  // whenever the source changes.
  auto map_onto = [&] {
    columns = screen_columns;
    rows = screen_rows;
    for (int& p : columns) p = (p >= origin_x && p < origin_x + limit_w) ? p - origin_x : -1;
    for (int& p : rows) p = (p >= origin_y && p < origin_y + limit_h) ? p - origin_y : -1;
    std::tie(sx0, sx1) = span(columns);
    std::tie(sy0, sy1) = span(rows);
  };
  map_onto();
  // Cleared only where the picture shows nothing: a full frame is written once, not twice.
  const bool covered = std::none_of(columns.begin(), columns.end(), [](int p) { return p < 0; }) &&
                       std::none_of(rows.begin(), rows.end(), [](int p) { return p < 0; });
  // When every output pixel maps somewhere, each one is overwritten below, so the old bytes are
  // left in place.
  if (covered) {
    out.resize(size);
  } else {
    out.assign(size, 0);
  }
  std::optional<std::string> failure;
  // When nothing maps into the drawable, the output stays cleared and no failure is reported.
  if (sx0 >= 0 && sy0 >= 0) {
    // One read covers the bounding rectangle of all sampled pixels. The copy indexes it relative
    // to (sx0, sy0).
    Rows from = read(source, sx0, sy0, sx1 - sx0, sy1 - sy0);
    if (from.data && pixmap != 0 && all_black(from, sx1 - sx0, sy1 - sy0)) {
      // A window picture the compositor never drew into: what the screen shows there is better.
      source = c_.root();
      origin_x = origin_y = 0;
      XWindowAttributes root{};
      XGetWindowAttributes(d, c_.root(), &root);
      limit_w = root.width;
      limit_h = root.height;
      map_onto();
      from = sx0 >= 0 && sy0 >= 0 ? read(source, sx0, sy0, sx1 - sx0, sy1 - sy0) : Rows{};
    }
    // A failed read is reported as a missing window if the window can no longer be found, and as
    // unreadable pixels otherwise.
    if (!from.data) {
      failure =
          plan.window && !locate_window(c_, plan.window->window, plan.scale) ? kWindowNotFound : kPixelsUnreadable;
    } else {
      for (std::uint32_t j = 0; j < plan.height; ++j) {
        if (rows[j] < 0) continue;
        const auto* src =
            reinterpret_cast<const std::uint32_t*>(from.data + static_cast<std::size_t>(rows[j] - sy0) * from.stride);
        auto* dst = reinterpret_cast<std::uint32_t*>(out.data() + static_cast<std::size_t>(j) * plan.width * 4);
        std::uint32_t i = 0;
        while (i < plan.width) {
          if (columns[i] < 0) {
            ++i;
            continue;
          }
          // Runs of neighbouring pixels (the usual unscaled case) in one tight loop; the server's filler
          // byte becomes an opaque alpha on the way.
          std::uint32_t end = i + 1;
          while (end < plan.width && columns[end] == columns[end - 1] + 1) ++end;
          // Example: columns {4, 5, 6, 9} with sx0 = 4 copy src[0..2] as one run, then src[5]
          // alone.
          const std::uint32_t* run = src + (columns[i] - sx0);
          for (std::uint32_t k = 0; k < end - i; ++k) dst[i + k] = run[k] | 0xFF000000u;
          i = end;
        }
      }
      if (pointer) {
        // The maps go back to screen coordinates, because the cursor's position is root-relative.
        for (int& p : columns) p = p >= 0 ? p + origin_x : -1;
        for (int& p : rows) p = p >= 0 ? p + origin_y : -1;
        draw_pointer(plan, columns, rows, out.data(), std::size_t{plan.width} * 4);
      }
    }
  }
  // A named pixmap is freed on every path that reaches here, whether or not it was read.
  if (pixmap != 0) c_.trapped([&] { XFreePixmap(d, pixmap); });
  return failure;
}

std::optional<std::string> Grabber::paint_frame(const PicturePlan& plan, bool pointer, std::vector<std::uint8_t>& out,
                                                Rows& frame) {
  // frame is cleared first, so on failure it never points at stale pixels.
  frame = {};
  // The no-copy path is open only to display plans. Here the maps are bounded by the root's real
  // size, so any point past the screen gives -1 and the fast path is refused.
  if (!plan.window && plan.area.width > 0 && plan.area.height > 0 && !c_.broken()) {
    XWindowAttributes root{};
    if (!XGetWindowAttributes(c_.get(), c_.root(), &root)) return kPixelsUnreadable;
    const auto columns =
        sample_map(plan.width, plan.area.x, plan.area.width, plan.clip.x, plan.clip.width, plan.k, plan.scale, root.width);
    const auto rows = sample_map(plan.height, plan.area.y, plan.area.height, plan.clip.y, plan.clip.height, plan.k,
                                 plan.scale, root.height);
    // Accepts only maps that start at a real pixel and step by exactly one. Example: {20, 21, 22}
    // passes, while an upscaled {20, 20, 21} or a map starting with -1 fails.
    auto in_order = [](const std::vector<int>& map) {
      if (map.empty() || map[0] < 0) return false;
      for (std::size_t i = 1; i < map.size(); ++i) {
        if (map[i] != map[0] + static_cast<int>(i)) return false;
      }
      return true;
    };
    if (in_order(columns) && in_order(rows)) {
      // Because the maps are consecutive, one read of width x height at the first column and row
      // is exactly the picture.
      Rows from = read(c_.root(), columns[0], rows[0], static_cast<int>(plan.width), static_cast<int>(plan.height));
      if (!from.data) return kPixelsUnreadable;
      // The image is this grabber's own memory until the next read; the pointer is drawn into it.
      if (pointer) draw_pointer(plan, columns, rows, const_cast<std::uint8_t*>(from.data), from.stride);
      frame = from;
      return std::nullopt;
    }
  }
  // Every other case is painted into out, and frame then describes out.
  if (auto failure = paint(plan, pointer, out)) return failure;
  frame = {out.data(), std::size_t{plan.width} * 4};
  return std::nullopt;
}

void Grabber::draw_pointer(const PicturePlan& plan, const std::vector<int>& columns, const std::vector<int>& rows,
                           std::uint8_t* out, std::size_t stride) {
  // Without XFixes the picture simply has no pointer.
  if (!xfixes_ok_) return;
  XFixesCursorImage* cursor = nullptr;
  c_.trapped([&] { cursor = XFixesGetCursorImage(c_.get()); });
  if (!cursor) return;
  // The top-left corner of the cursor image on the root.
  const int left = cursor->x - cursor->xhot, top = cursor->y - cursor->yhot;
  const int width = cursor->width, height = cursor->height;
  for (std::uint32_t j = 0; j < plan.height; ++j) {
    // rows and columns hold screen pixels, so the distance from the cursor's corner picks its
    // pixel, or skips the output pixel.
    const int cy = rows[j] - top;
    if (rows[j] < 0 || cy < 0 || cy >= height) continue;
    for (std::uint32_t i = 0; i < plan.width; ++i) {
      const int cx = columns[i] - left;
      if (columns[i] < 0 || cx < 0 || cx >= width) continue;
      // Premultiplied ARGB in the low 32 bits of each long.
      const unsigned long argb = cursor->pixels[static_cast<std::size_t>(cy) * width + cx];
      const unsigned a = (argb >> 24) & 0xFF;
      if (a == 0) continue;
      std::uint8_t* px = out + static_cast<std::size_t>(j) * stride + std::size_t{i} * 4;
      // Premultiplied "over": result = cursor + background * (255 - a) / 255. Example: a = 128,
      // cursor blue 128 and background 200 give 128 + 200 * 127 / 255 = 227.
      const unsigned keep = 255 - a;
      px[0] = static_cast<std::uint8_t>((argb & 0xFF) + px[0] * keep / 255);
      px[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xFF) + px[1] * keep / 255);
      px[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xFF) + px[2] * keep / 255);
      px[3] = 255;
    }
  }
  // The cursor image is freed only here, after XFixesGetCursorImage returned one.
  XFree(cursor);
}

}  // namespace kestrovia::platform::x11
