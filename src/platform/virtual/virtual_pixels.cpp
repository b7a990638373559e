/*
 * Paints the virtual desktop as pure functions of position, so equal inputs always give equal
 * colours. The wallpaper comes from gradients plus lattice noise, and each window from its title
 * colour and hashed lines of glyphs, all driven by the `mix` bit scrambler. `capture_geometry`
 * turns a scene, a filter and a stream configuration into the area, the clip, the scale and the
 * pixel size of a picture. `render_capture` and `paint_pointer` both sample each pixel at its
 * centre through that geometry, and `scene_colour` answers the same question for a single point.
 */
#include "platform/virtual/virtual_pixels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <new>

namespace kestrovia::platform {

namespace {

// Pictures larger than this on a side are refused, as a real facility refuses absurd sizes.
constexpr std::uint64_t kMaxSide = 32768;

// Text layout of the window body in points: the sidebar width, the spacing between lines, and the
// horizontal step from one glyph to the next.
constexpr double kSidebarWidth = 168;
constexpr double kLinePitch = 18;
constexpr double kGlyphAdvance = 7;
constexpr int kGlyphColumns = 5;
constexpr int kGlyphRows = 9;

// Scrambles all 64 bits of its input so that neighbouring ids, lines or lattice cells give
// unrelated values. Every random-looking choice in this file is derived from it, which keeps the
// output reproducible.
std::uint64_t mix(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// 0 .. 1 and back over one period: gradients without the hard edge of a wrap.
double triangle(double t, double period) {
  // `u` keeps only the fractional part of t / period. For example, with a period of 100, t = 25
  // and t = 75 both give 0.5, and t = 50 gives the peak of 1.
  double u = t / period;
  u -= std::floor(u);
  return u < 0.5 ? 2 * u : 2 - 2 * u;
}

// Smooth noise: a lattice of random heights every `cell` points, blended without seams. Unlike a
// periodic ripple it never repeats, as the soft areas of a photograph do not.
double smooth_noise(double x, double y, double cell, std::uint64_t seed) {
  const double fx = x / cell, fy = y / cell;
  const double x0 = std::floor(fx), y0 = std::floor(fy);
  // Gives each integer lattice corner a height from 0 to 1. The top 53 bits of the hash are
  // divided by 2^53, so 1 itself is never reached.
  auto height = [seed](double cx, double cy) {
    auto key = static_cast<std::uint64_t>(static_cast<std::int64_t>(cx)) * 0x9E3779B1ull ^
               static_cast<std::uint64_t>(static_cast<std::int64_t>(cy)) * 0x85EBCA77C2B2AE63ull ^ seed;
    return static_cast<double>(mix(key) >> 11) / static_cast<double>(1ull << 53);  // 0 .. 1
  };
  // A smoothstep curve with zero slope at 0 and 1. Because of it, neighbouring cells meet without
  // a visible crease.
  auto ease = [](double t) { return t * t * (3 - 2 * t); };
  const double tx = ease(fx - x0), ty = ease(fy - y0);
  const double top = height(x0, y0) + (height(x0 + 1, y0) - height(x0, y0)) * tx;
  const double bottom = height(x0, y0 + 1) + (height(x0 + 1, y0 + 1) - height(x0, y0 + 1)) * tx;
  return top + (bottom - top) * ty;
}

// The glyphs of the windows' text: a small alphabet, as real text repeats a few dozen letter shapes.
// Each is 5 x 9 cells, bit (row * 5 + column) set where there is ink.
constexpr int kAlphabet = 64;
const std::array<std::uint64_t, kAlphabet>& glyphs() {
  // Built once on first use and then shared. Each entry is masked to the low 45 bits, one bit per
  // cell of the 5 x 9 grid.
  static const std::array<std::uint64_t, kAlphabet> table = [] {
    std::array<std::uint64_t, kAlphabet> t{};
    for (int i = 0; i < kAlphabet; ++i) {
      const std::uint64_t a = mix(0x61C8864680B583EBull + static_cast<std::uint64_t>(i)), b = mix(a);
      // Combining `a` with `b | (b >> 1)` clears some of the random bits of `a`, so fewer cells
      // carry ink than in a plain random word.
      t[static_cast<std::size_t>(i)] = a & (b | (b >> 1)) & ((1ull << (kGlyphColumns * kGlyphRows)) - 1);
    }
    return t;
  }();
  return table;
}

// Floors and clamps to 0..255. Patterns can overshoot, for example 34 + 150 + 14 = 198 is fine,
// but larger sums saturate at 255 instead of wrapping.
std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::clamp(std::floor(v), 0.0, 255.0)); }

Rgb8 darker(Rgb8 c, int by) {
  // Each channel stops at 0 rather than wrapping. For example, 10 darkened by 18 gives 0.
  auto d = [by](std::uint8_t v) { return static_cast<std::uint8_t>(std::max(0, v - by)); };
  return {d(c.r), d(c.g), d(c.b)};
}

// Half-open test: the left and top edges are inside, the right and bottom edges are not. Every
// pixel test in this file relies on this, so a shared edge belongs to exactly one rectangle.
bool contains(const CaptureRect& r, double x, double y) {
  return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

double overlap(const CaptureRect& a, const CaptureRect& b) {
  double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

const VirtualScene::Display* find_display(const VirtualScene& scene, std::uint32_t id) {
  for (const auto& d : scene.displays) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

const ShareableWindow* find_window(const VirtualScene& scene, std::uint32_t id) {
  for (const auto& w : scene.windows) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

// The scale comes from the display with the largest positive overlap. The first display in the
// list wins ties and also applies when the window touches none. With no displays at all, the scale
// is 1.
double window_scale(const VirtualScene& scene, const ShareableWindow& window) {
  double best = 0, scale = scene.displays.empty() ? 1.0 : scene.displays.front().scale;
  for (const auto& d : scene.displays) {
    double o = overlap(d.frame, window.frame);
    if (o > best) best = o, scale = d.scale;
  }
  return scale;
}

bool kept(const ContentFilter& filter, const ShareableWindow& w) {
  auto has = [](const auto& list, auto v) { return std::find(list.begin(), list.end(), v) != list.end(); };
  switch (filter.kind) {
    // When excluding applications, a window whose owner's pid is excluded survives only if it is
    // listed as excepted. A window with no owner is always kept.
    case ContentFilter::Kind::DisplayExcludingWindows: return !has(filter.excluded_windows, w.id);
    case ContentFilter::Kind::DisplayExcludingApplications:
      if (w.owner && has(filter.excluded_pids, w.owner->pid)) return has(filter.excepted_windows, w.id);
      return true;
    case ContentFilter::Kind::Window: return w.id == filter.window_id;
  }
  return false;
}

std::size_t aligned_row(std::uint64_t width) {
  // Rounds four bytes per pixel up to a multiple of kRowAlignment. For example, a width of 100 is
  // 400 bytes and becomes a 448-byte row.
  return static_cast<std::size_t>((width * 4 + kRowAlignment - 1) / kRowAlignment * kRowAlignment);
}

// Writes blue, green, red, then an opaque alpha byte.
void put(std::uint8_t* p, Rgb8 c) {
  p[0] = c.b;
  p[1] = c.g;
  p[2] = c.r;
  p[3] = 255;
}

}  // namespace

Rgb8 desktop_pattern(double x, double y) {
  // The noise is sampled on 96-point cells, with a fixed seed so every display sees the same
  // blotches. It is then shifted to the range -1..1 so that it can darken as well as lighten each
  // channel.
  const double soft = smooth_noise(x, y, 96, 0xD15C) * 2 - 1;  // -1 .. 1
  return {channel(34 + 150 * triangle(x + 0.35 * y, 2600) + 14 * soft),
          channel(52 + 120 * triangle(y - 0.25 * x, 1900) + 11 * soft),
          channel(96 + 130 * triangle(0.6 * x + y, 3100) - 12 * soft)};
}

Rgb8 window_title_colour(std::uint32_t id) {
  return {static_cast<std::uint8_t>(id & 0xFF), static_cast<std::uint8_t>((id >> 8) & 0xFF),
          static_cast<std::uint8_t>((id >> 16) & 0xFF)};
}

Rgb8 window_pattern(std::uint32_t id, double x, double y) {
  // The title bar is tested before anything else, so it never carries text or tint.
  if (y < kTitleBarHeight) return window_title_colour(id);
  const std::uint64_t h = mix(id);
  const bool side = x < kSidebarWidth;
  // The low 12 bits of the hashed id give each window its own slight tint, in the range 232..247,
  // 234..249 and 236..251.
  Rgb8 tint{static_cast<std::uint8_t>(232 + (h & 15)), static_cast<std::uint8_t>(234 + ((h >> 4) & 15)),
            static_cast<std::uint8_t>(236 + ((h >> 8) & 15))};
  const Rgb8 background = side ? darker(tint, 18) : tint;

  // Lines of glyphs: 9 points of ink every 18 points, glyphs 5 points wide on a 7-point advance.
  const double left = side ? 12 : kSidebarWidth + 16;
  const double ty = y - kTitleBarHeight - 12;
  if (ty < 0 || x < left) return background;
  const auto line = static_cast<std::int64_t>(std::floor(ty / kLinePitch));
  const double in_line = ty - static_cast<double>(line) * kLinePitch;
  // Only the first 9 points of each 18-point line can hold ink; the other 9 are leading.
  if (in_line >= kGlyphRows) return background;
  const double tx = x - left;
  const auto col = static_cast<std::int64_t>(std::floor(tx / kGlyphAdvance));
  const double in_col = tx - static_cast<double>(col) * kGlyphAdvance;
  if (in_col >= kGlyphColumns) return background;

  // The line hash mixes in the line number, and the sidebar uses a different salt. This way the
  // sidebar and body on the same row carry unrelated text.
  const std::uint64_t lh = mix(h ^ (static_cast<std::uint64_t>(line) * 0x9E3779B97F4A7C15ull) ^ (side ? 0x55 : 0));
  if (lh % 7 == 0) return background;  // an empty line
  // Line lengths in glyphs are 3..18 in the sidebar and 12..101 in the body, which gives ragged
  // right edges.
  const std::uint64_t length = side ? 3 + (lh >> 8) % 16 : 12 + (lh >> 8) % 90;
  if (static_cast<std::uint64_t>(col) >= length) return background;
  const std::uint64_t gh = mix(lh ^ (static_cast<std::uint64_t>(col) * 0xC2B2AE3D27D4EB4Full));
  if ((gh & 7) == 0) return background;  // a space between words
  const std::uint64_t glyph = glyphs()[(gh >> 3) % kAlphabet];
  // Picks the glyph bit for this cell. For example, in_line 2 and in_col 2 give bit 2 * 5 + 2 =
  // 12.
  const int k = static_cast<int>(in_line) * kGlyphColumns + static_cast<int>(in_col);
  if (((glyph >> k) & 1) == 0) return background;
  return side ? Rgb8{72, 74, 82} : Rgb8{34, 36, 42};
}

Rgb8 scene_window_pattern(const VirtualScene& scene, std::uint32_t id, double x, double y) {
  // The title bar never scrolls. For the content, the offset is added to y, so scrolling by 10
  // shows at y what was previously drawn at y + 10.
  if (y >= kTitleBarHeight && !scene.scrolled.empty()) {
    if (auto it = scene.scrolled.find(id); it != scene.scrolled.end()) return window_pattern(id, x, y + it->second);
  }
  return window_pattern(id, x, y);
}

Rgb8 default_icon_colour(std::int32_t pid) {
  // The pid is cast through uint32 before widening so that negative pids do not sign-extend. It is
  // salted so it differs from window hashes of the same number.
  const std::uint64_t h = mix(static_cast<std::uint64_t>(static_cast<std::uint32_t>(pid)) ^ 0x1C0Full);
  return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h >> 16)};
}

std::optional<FilterInfo> scene_filter_info(const VirtualScene& scene, const ContentFilter& filter) {
  if (filter.kind == ContentFilter::Kind::Window) {
    const auto* w = find_window(scene, filter.window_id);
    if (!w) return std::nullopt;
    return FilterInfo{window_scale(scene, *w), w->frame};
  }
  const auto* d = find_display(scene, filter.display_id);
  if (!d) return std::nullopt;
  return FilterInfo{d->scale, d->frame};
}

// Windows are tried front to back and the first that contains the point wins, the same order
// `render_capture` uses. This lets a test compare whole pictures against it.
std::optional<Rgb8> scene_colour(const VirtualScene& scene, const ContentFilter& filter, double x, double y) {
  auto info = scene_filter_info(scene, filter);
  if (!info || !contains(info->content_rect, x, y)) return std::nullopt;
  const bool is_window = filter.kind == ContentFilter::Kind::Window;
  for (const auto& w : scene.windows) {
    // A window filter shows its window even when that window is not on screen; a display filter
    // shows only on-screen windows.
    if (kept(filter, w) && (is_window || w.on_screen) && contains(w.frame, x, y)) {
      return scene_window_pattern(scene, w.id, x - w.frame.x, y - w.frame.y);
    }
  }
  if (is_window) return std::nullopt;
  return desktop_pattern(x, y);
}

std::expected<CaptureGeometry, std::string> capture_geometry(const VirtualScene& scene, const ContentFilter& filter,
                                                             const StreamConfig& config) {
  auto info = scene_filter_info(scene, filter);
  if (!info) {
    return std::unexpected(filter.kind == ContentFilter::Kind::Window ? "The window could not be found."
                                                                      : "The display could not be found.");
  }
  CaptureGeometry g;
  g.area = info->content_rect;
  // `clip` always stays the display's or the window's own frame. A source rectangle can move
  // `area` beyond the frame, and pixels there stay transparent.
  g.clip = g.area;
  // A source rectangle is relative to the display's origin and is ignored for window filters.
  if (filter.kind != ContentFilter::Kind::Window && config.source_rect) {
    g.area = {g.clip.x + config.source_rect->x, g.clip.y + config.source_rect->y, config.source_rect->width,
              config.source_rect->height};
  }
  const double scale = info->point_pixel_scale;
  // Converts points to whole pixels, with a minimum of 1. For example, 1440 points at scale 2 give
  // 2880 pixels.
  auto own_size = [&](double points) { return static_cast<std::uint64_t>(std::max(1L, std::lround(points * scale))); };
  g.width = config.width ? config.width : own_size(g.area.width);
  g.height = config.height ? config.height : own_size(g.area.height);
  // The size is checked only after the default sizes are worked out, so an oversized area is
  // refused as well as an oversized request.
  if (g.width > kMaxSide || g.height > kMaxSide) return std::unexpected("The picture size is not supported.");
  // With scales_to_fit, the smaller factor keeps the whole area inside the picture. For example,
  // an area of 1000 x 500 into 800 x 800 gives min(0.8, 1.6) = 0.8. Otherwise the picture uses the
  // display scale and crops or leaves transparent whatever does not match.
  g.k = config.scales_to_fit && g.area.width > 0 && g.area.height > 0
            ? std::min(static_cast<double>(g.width) / g.area.width, static_cast<double>(g.height) / g.area.height)
            : scale;
  return g;
}

PixelRect paint_pointer(const CaptureGeometry& g, PointF pointer, std::uint8_t* data, std::size_t stride) {
  const CaptureRect& area = g.area;
  const CaptureRect& clip = g.clip;
  if (area.width <= 0 || area.height <= 0) return {};
  if (!contains(area, pointer.x, pointer.y) || !contains(clip, pointer.x, pointer.y)) return {};
  // Candidate pixels, a pixel wider on each side; every one is then tested exactly as render_capture
  // tests it, so rounding here cannot change what is painted.
  auto first = [&](double from, double origin) {
    // A pixel's centre (i + 0.5) / k reaches `from` once i >= (from - origin) * k - 0.5.
    // Subtracting one more pixel and clamping at 0 keeps candidates from going negative.
    return static_cast<std::uint64_t>(std::max(0.0, std::floor((from - origin) * g.k - 0.5) - 1));
  };
  auto last = [&](double to, double origin, std::uint64_t size) {
    return std::min<std::uint64_t>(size, static_cast<std::uint64_t>(std::max(0.0, std::ceil((to - origin) * g.k) + 1)));
  };
  PixelRect r;
  // The start is clamped to the picture size so the loops cannot start past its edge.
  r.x0 = static_cast<std::uint32_t>(std::min(first(pointer.x, area.x), g.width));
  r.x1 = static_cast<std::uint32_t>(last(pointer.x + kPointerMarkSize, area.x, g.width));
  r.y0 = static_cast<std::uint32_t>(std::min(first(pointer.y, area.y), g.height));
  r.y1 = static_cast<std::uint32_t>(last(pointer.y + kPointerMarkSize, area.y, g.height));
  for (std::uint32_t j = r.y0; j < r.y1; ++j) {
    const double v = (static_cast<double>(j) + 0.5) / g.k;
    // These breaks and skips repeat those of `render_capture` one for one, so the mark never
    // covers a pixel that was left transparent.
    if (v >= area.height) break;
    const double gy = area.y + v;
    if (gy < clip.y || gy >= clip.y + clip.height || gy < pointer.y || gy >= pointer.y + kPointerMarkSize) continue;
    for (std::uint32_t i = r.x0; i < r.x1; ++i) {
      const double u = (static_cast<double>(i) + 0.5) / g.k;
      if (u >= area.width) break;
      const double gx = area.x + u;
      if (gx < clip.x || gx >= clip.x + clip.width || gx < pointer.x || gx >= pointer.x + kPointerMarkSize) continue;
      put(data + j * stride + std::size_t{i} * 4, kPointerColour);
    }
  }
  // The answered rectangle covers the candidate pixels, which can include some the mark did not
  // touch.
  return r;
}

std::expected<Bitmap, std::string> render_capture(const VirtualScene& scene, const ContentFilter& filter,
                                                  const StreamConfig& config) {
  auto geometry = capture_geometry(scene, filter, config);
  if (!geometry) return std::unexpected(geometry.error());
  const CaptureGeometry& g = *geometry;
  const CaptureRect& area = g.area;
  const CaptureRect& clip = g.clip;
  const std::uint64_t width = g.width, height = g.height;

  const std::size_t stride = aligned_row(width);
  std::shared_ptr<std::vector<std::uint8_t>> data;
  try {
    // Zero-filled, so every pixel that is never painted stays transparent black. If allocation
    // fails, the error text is returned instead of an exception.
    data = std::make_shared<std::vector<std::uint8_t>>(stride * height, 0);
  } catch (const std::bad_alloc&) {
    return std::unexpected("The picture could not be allocated.");
  }

  Bitmap bitmap;
  bitmap.width = static_cast<std::uint32_t>(width);
  bitmap.height = static_cast<std::uint32_t>(height);
  bitmap.bits_per_pixel = 32;
  bitmap.bytes_per_row = stride;
  bitmap.bitmap_info = 0x2000 | 2;

  if (area.width > 0 && area.height > 0) {
    const double k = g.k;
    const bool is_window = filter.kind == ContentFilter::Kind::Window;
    // The windows the filter shows are collected once per picture, in front-to-back order.
    std::vector<const ShareableWindow*> shown;
    for (const auto& w : scene.windows) {
      if (kept(filter, w) && (is_window || w.on_screen)) shown.push_back(&w);
    }

    std::vector<const ShareableWindow*> row_windows;
    for (std::uint64_t j = 0; j < height; ++j) {
      const double v = (static_cast<double>(j) + 0.5) / k;
      // Rows whose centre falls below the area are left as zeros. Rows outside the clip are
      // skipped but still counted.
      if (v >= area.height) break;
      const double gy = area.y + v;
      if (gy < clip.y || gy >= clip.y + clip.height) continue;
      row_windows.clear();
      // Narrowing to the windows that span this row keeps the per-pixel search short.
      for (const auto* w : shown) {
        if (gy >= w->frame.y && gy < w->frame.y + w->frame.height) row_windows.push_back(w);
      }
      std::uint8_t* row = data->data() + j * stride;
      for (std::uint64_t i = 0; i < width; ++i) {
        const double u = (static_cast<double>(i) + 0.5) / k;
        if (u >= area.width) break;
        const double gx = area.x + u;
        if (gx < clip.x || gx >= clip.x + clip.width) continue;
        std::uint8_t* px = row + i * 4;
        const ShareableWindow* top = nullptr;
        for (const auto* w : row_windows) {
          if (gx >= w->frame.x && gx < w->frame.x + w->frame.width) {
            top = w;
            break;
          }
        }
        if (top) {
          put(px, scene_window_pattern(scene, top->id, gx - top->frame.x, gy - top->frame.y));
        } else if (!is_window) {
          put(px, desktop_pattern(gx, gy));
        }
      }
    }
    // Over everything, as the system draws it.
    if (config.shows_cursor && scene.pointer) paint_pointer(g, *scene.pointer, data->data(), stride);
  }
  bitmap.data = std::move(data);
  return bitmap;
}

Bitmap solid_bitmap(std::uint32_t size, Rgb8 colour) {
  // A size of 0 is raised to 1 so the bitmap is never empty.
  size = std::max<std::uint32_t>(size, 1);
  const std::size_t stride = aligned_row(size);
  auto data = std::make_shared<std::vector<std::uint8_t>>(stride * size, 0);
  for (std::uint32_t j = 0; j < size; ++j) {
    for (std::uint32_t i = 0; i < size; ++i) put(data->data() + j * stride + i * 4, colour);
  }
  Bitmap b;
  b.width = b.height = size;
  b.bytes_per_row = stride;
  b.data = std::move(data);
  return b;
}

}  // namespace kestrovia::platform
