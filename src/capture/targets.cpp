/*
 * Lists the displays and windows that can be captured and turns a chosen target into the filter,
 * scale and pixel size that a capture is configured with. capture_list_targets,
 * capture_find_target and capture_resolve_target fetch the shareable content afresh on every call
 * and pass it to list_targets or resolve_target. Those two take the platform queries as callbacks,
 * so what they choose depends only on their arguments. Screen names are read on the main thread,
 * reached by posting a closure and waiting with a time limit, and capture_stream_config turns a
 * ResolvedTarget into a stream configuration.
 */
#include "capture/targets.h"

#include <algorithm>
#include <cmath>
#include <future>

#include "capture/own_windows.h"
#include "capture/watchdog.h"

namespace kestrovia::capture {

namespace {

using platform::ContentFilter;
using platform::FilterInfo;
using platform::ShareableContent;

// Unicode white space at either end of a UTF-8 text: screen names come from the system and may carry
// no-break or ideographic spaces as well as ASCII ones.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` and its length; a broken sequence counts as one non-space byte.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // Length from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx
  // gives 4; a continuation byte or any other byte gives 0.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A bad lead byte, or a sequence cut off by the end of the text, yields U+FFFD for one byte;
  // that is not a space, so trimming stops there and the byte is kept.
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  // Keeps the lead byte's payload bits: for n = 2, 0x7F >> 2 = 0x1F keeps five bits.
  char32_t c = n == 1 ? b : b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

std::string trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [c, n] = decode_at(s, begin);
    if (!is_space(c)) break;
    begin += n;
  }
  // Starting at begin makes an all-space text give an empty result.
  size_t end = begin;  // one past the last non-space code point
  for (size_t i = begin; i < s.size();) {
    auto [c, n] = decode_at(s, i);
    i += n;
    if (!is_space(c)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

// A display filter that excludes no windows, used for scale queries and when the application is
// not among the shareable ones.
ContentFilter whole_display(std::uint32_t id) {
  ContentFilter f;
  f.kind = ContentFilter::Kind::DisplayExcludingWindows;
  f.display_id = id;
  return f;
}

double round_half_away(double v) {
  // std::round rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
  return std::round(v);
}

}  // namespace

Json CaptureTarget::to_json() const {
  Json j = Json::object();
  j["kind"] = std::string(core::enum_name(kind));
  j["id"] = id;
  j["title"] = title;
  // Absent optional fields are written as JSON null rather than left out.
  j["appName"] = app_name ? Json(*app_name) : Json(nullptr);
  j["frame"] = rect_json(frame);
  j["scale"] = scale;
  j["pid"] = pid ? Json(*pid) : Json(nullptr);
  j["onScreen"] = on_screen;
  return j;
}

Json TargetInfo::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["title"] = title;
  j["appName"] = app_name ? Json(*app_name) : Json(nullptr);
  j["frame"] = rect_json(frame);
  return j;
}

Rect to_rect(const platform::CaptureRect& r) {
  return {r.x, r.y, r.width, r.height};
}
platform::CaptureRect to_capture_rect(const Rect& r) {
  return {r.x, r.y, r.width, r.height};
}

std::uint64_t pixel_extent(double points, double scale) {
  // Rounds, then makes the result even with a floor of 2: 100.25 points at scale 2 is 200.5, which
  // rounds to 201 and drops its low bit to 200; 0.4 points gives 2.
  double v = round_half_away(points * scale);
  // NaN and everything below 2 become 2; the upper bound only keeps the conversion defined.
  if (!(v >= 2)) v = 2;
  v = std::min(v, 9007199254740992.0);
  auto n = static_cast<std::uint64_t>(v) & ~std::uint64_t{1};
  return std::max<std::uint64_t>(n, 2);
}

core::Result<ShareableContent> capture_shareable_content(host::App& app) {
  // Later code dereferences app.platform.capture after this call without its own check, relying on
  // this one.
  if (!app.platform.capture) return core::fail(core::AppError::capture("screen capture is not available"));
  AnswerChannel<ShareableContent> channel;
  app.platform.capture->shareable_content(channel.completion());
  return capture_wait_value(channel, "the list of screens and windows");
}

ScreenNames capture_screen_names(host::App& app) {
  auto capture = app.platform.capture;
  if (!capture) return {};
  auto& main = app.main();
  // Already on the main thread, so the names are read directly; posting and then waiting here
  // would only run out the time limit.
  if (main.on_main_thread()) return capture->screen_names();
  auto promise = std::make_shared<std::promise<ScreenNames>>();
  auto future = promise->get_future();
  // The closure owns what it uses: it may run after this caller has given up.
  bool posted = main.post([promise, capture, main_thread = &main] {
    // A closure that runs off the main thread leaves the promise unset, and the caller's wait runs
    // to its limit.
    if (!main_thread->on_main_thread()) return;  // answers nothing
    promise->set_value(capture->screen_names());
  });
  // A refused post, a wait past capture_waits().screen_names, or a broken promise each give no
  // names, and every display then falls back to its positional title.
  if (!posted) return {};
  if (future.wait_for(capture_waits().screen_names) != std::future_status::ready) return {};
  try {
    return future.get();
  } catch (const std::future_error&) {
    return {};  // dropped without an answer
  }
}

std::vector<CaptureTarget> list_targets(const ShareableContent& content, const ScreenNames& names, std::int32_t own_pid,
                                        bool include_own_windows,
                                        const std::function<double(std::uint32_t)>& display_scale) {
  std::vector<CaptureTarget> out;
  // Counts from 1 in the content's display order: the third display without a name becomes
  // "Display 3".
  size_t position = 0;
  for (const auto& d : content.displays) {
    ++position;
    CaptureTarget t;
    t.kind = TargetKind::Display;
    t.id = d.id;
    auto name = names.find(d.id);
    // A name that trims to nothing also falls back.
    t.title = name == names.end() ? std::string() : trim_unicode(name->second);
    if (t.title.empty()) t.title = fmt::format("Display {}", position);
    t.frame = to_rect(d.frame);
    t.scale = display_scale(d.id);
    out.push_back(std::move(t));
  }
  for (const auto& w : content.windows) {
    bool own = w.owner && w.owner->pid == own_pid;
    // The application's own windows are listed only on request, and the panel and overlay never
    // are.
    if (own && (!include_own_windows || w.title == kPanelTitle || w.title == kOverlayTitle)) continue;
    bool titled = w.title && !w.title->empty();
    // Keeps only layer-0 windows at least kMinWindowSide points a side; the negated comparisons
    // also drop NaN sizes.
    if (w.layer != 0 || !(w.frame.width >= kMinWindowSide) || !(w.frame.height >= kMinWindowSide)) continue;
    // An off-screen window is kept only when it has a title to be chosen by.
    if (!w.on_screen && !titled) continue;
    CaptureTarget t;
    t.kind = TargetKind::Window;
    t.id = w.id;
    // An untitled window takes its owner's name, or an empty title when it has no owner.
    t.title = titled ? *w.title : w.owner ? w.owner->name : std::string();
    if (w.owner) {
      t.app_name = w.owner->name;
      t.pid = w.owner->pid;
    }
    t.frame = to_rect(w.frame);
    // Windows get the fixed list scale instead of a scale queried for each window.
    t.scale = kWindowListScale;
    t.on_screen = w.on_screen;
    out.push_back(std::move(t));
  }
  return out;
}

core::Result<std::vector<CaptureTarget>> capture_list_targets(host::App& app, const ScreenNames& names,
                                                              bool include_own_windows) {
  auto content = capture_shareable_content(app);
  if (!content) return core::fail(content.error());
  // Dereferenced without a check because capture_shareable_content has already failed when capture
  // is absent.
  auto& capture = *app.platform.capture;
  return list_targets(*content, names, capture.own_pid(), include_own_windows, [&capture](std::uint32_t id) {
    // Each display's scale is asked of a whole-display filter, one query per display.
    return capture.filter_info(whole_display(id)).point_pixel_scale;
  });
}

core::Result<std::optional<TargetInfo>> capture_find_target(host::App& app, TargetKind kind, std::uint32_t id,
                                                            bool include_own_windows) {
  // The list is fetched afresh on each call; a target that is not found gives an empty optional,
  // and only a failed listing is an error.
  auto targets = capture_list_targets(app, capture_screen_names(app), include_own_windows);
  if (!targets) return core::fail(targets.error());
  for (auto& t : *targets) {
    if (t.kind == kind && t.id == id) return TargetInfo{t.id, std::move(t.title), std::move(t.app_name), t.frame};
  }
  return std::optional<TargetInfo>();
}

std::optional<Rect> capture_display_frame(host::App& app, TargetKind kind, std::uint32_t id) {
  // Own windows are included so that any window of this application can be found; any failure
  // reads as no frame.
  auto targets = capture_list_targets(app, capture_screen_names(app), true);
  if (!targets) return std::nullopt;
  for (const auto& t : *targets) {
    if (t.kind == kind && t.id == id) return t.frame;
  }
  return std::nullopt;
}

core::Result<ResolvedTarget> resolve_target(const ShareableContent& content, const TargetRef& target,
                                            std::int32_t own_pid,
                                            const std::function<std::vector<std::int64_t>()>& own_window_numbers,
                                            const std::function<FilterInfo(const ContentFilter&)>& filter_info) {
  if (target.kind == TargetKind::Camera) {
    return core::fail(core::AppError::invalid("the camera is not a screen to capture"));
  }
  ResolvedTarget out;
  if (target.kind == TargetKind::Window) {
    // Regions apply only to displays.
    if (target.region) return core::fail(core::AppError::invalid("a region is chosen on a display, not a window"));
    auto w =
        std::find_if(content.windows.begin(), content.windows.end(), [&](const auto& x) { return x.id == target.id; });
    if (w == content.windows.end()) return core::fail(core::AppError::invalid("that window has closed"));
    out.filter.kind = ContentFilter::Kind::Window;
    out.filter.window_id = w->id;
    auto info = filter_info(out.filter);
    out.scale = info.point_pixel_scale;
    // The pixel size comes from the filter's content rectangle at the filter's scale, not from the
    // listed frame.
    out.pixel_width = pixel_extent(info.content_rect.width, out.scale);
    out.pixel_height = pixel_extent(info.content_rect.height, out.scale);
    out.frame = to_rect(w->frame);
    out.surface = "window";
    return out;
  }

  auto d =
      std::find_if(content.displays.begin(), content.displays.end(), [&](const auto& x) { return x.id == target.id; });
  if (d == content.displays.end()) return core::fail(core::AppError::invalid("that display is no longer connected"));
  // Excluding by pid works only when the application is among the shareable applications;
  // otherwise the whole display is taken with no exclusions.
  bool own_listed = std::any_of(content.applications.begin(), content.applications.end(),
                                [&](const auto& a) { return a.pid == own_pid; });
  if (own_listed) {
    out.filter.kind = ContentFilter::Kind::DisplayExcludingApplications;
    out.filter.display_id = d->id;
    out.filter.excluded_pids = {own_pid};
    // A window is excepted back only when this process owns it and it is also listed among the
    // OwnWindows registry's window numbers.
    if (target.include_own_windows) {
      auto numbers = own_window_numbers();
      for (const auto& w : content.windows) {
        if (!w.owner || w.owner->pid != own_pid) continue;
        if (std::find(numbers.begin(), numbers.end(), static_cast<std::int64_t>(w.id)) == numbers.end()) continue;
        out.filter.excepted_windows.push_back(w.id);
      }
    }
  } else {
    out.filter = whole_display(d->id);
  }
  out.scale = filter_info(out.filter).point_pixel_scale;
  Rect frame = to_rect(d->frame);
  Rect size_points = frame;
  if (target.region) {
    const Rect& r = *target.region;
    // Clamps the origin into the display and shrinks the size to what remains: on a
    // 1440-point-wide display, x = 1400 with width 100 gives width 40, which must still reach
    // kMinRegionSide.
    double x = std::clamp(r.x, 0.0, frame.width);
    double y = std::clamp(r.y, 0.0, frame.height);
    double w = std::min(r.width, frame.width - x);
    double h = std::min(r.height, frame.height - y);
    if (!(w >= kMinRegionSide) || !(h >= kMinRegionSide)) {
      return core::fail(core::AppError::invalid("the selected area is too small to capture"));
    }
    // The region in display-local points goes to source_rect for the stream, while frame holds the
    // same area in global points.
    Rect local{x, y, w, h};
    out.source_rect = local;
    out.region = local;
    out.frame = {frame.x + x, frame.y + y, w, h};
    size_points = local;
  } else {
    out.frame = frame;
  }
  // A region is sized by its own points, and a whole display by its frame.
  out.pixel_width = pixel_extent(size_points.width, out.scale);
  out.pixel_height = pixel_extent(size_points.height, out.scale);
  out.surface = "monitor";
  return out;
}

core::Result<ResolvedTarget> capture_resolve_target(host::App& app, const TargetRef& target) {
  auto content = capture_shareable_content(app);
  if (!content) return core::fail(content.error());
  auto& capture = *app.platform.capture;
  // Without an OwnWindows registry no own window numbers are known, so no window is excepted.
  auto registry = app.states.try_get<OwnWindows>();
  return resolve_target(
      *content, target, capture.own_pid(),
      [&registry] { return registry ? registry->window_numbers() : std::vector<std::int64_t>{}; },
      [&capture](const ContentFilter& f) { return capture.filter_info(f); });
}

platform::StreamConfig capture_stream_config(const ResolvedTarget& resolved) {
  platform::StreamConfig config;
  config.width = resolved.pixel_width;
  config.height = resolved.pixel_height;
  // Not scaled to fit: the output is pixel_width by pixel_height, and source_rect is set only for
  // a region.
  config.scales_to_fit = false;
  if (resolved.source_rect) config.source_rect = to_capture_rect(*resolved.source_rect);
  return config;
}

}  // namespace kestrovia::capture
