#include "platform/wayland/portal_capture.h"

#include <gio/gunixfdlist.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <tuple>

#include "core/log.h"
#include "platform/capture_dialog.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_hide.h"
#include "platform/virtual/answer_thread.h"
#include "platform/virtual/virtual_recording_output.h"
#include "platform/wayland/portal_stream.h"

namespace kestrovia::platform {

namespace {

constexpr std::string_view kTarget = "kestrovia::portal";
constexpr char kScreenCast[] = "org.freedesktop.portal.ScreenCast";
constexpr char kScreenshot[] = "org.freedesktop.portal.Screenshot";

// Portal source types and cursor modes (bit sets).
constexpr std::uint32_t kMonitor = 1, kWindow = 2;
constexpr std::uint32_t kCursorHidden = 1, kCursorEmbedded = 2;
constexpr std::uint32_t kPersistUntilRevoked = 2;
// How long a still waits for the compositor to show the application's windows gone (it draws a changed
// screen within a frame or two; a software renderer may take some more).
constexpr std::chrono::milliseconds kFrameAfterChange{2000};

// A PNG file as BGRA, for the Screenshot portal's picture.
std::optional<pw::VideoFrame> read_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_BGRA;
  pw::VideoFrame frame;
  frame.width = static_cast<int>(image.width);
  frame.height = static_cast<int>(image.height);
  frame.bgra.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, frame.bgra.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  for (std::size_t i = 3; i < frame.bgra.size(); i += 4) frame.bgra[i] = 255;
  frame.sequence = 1;
  frame.arrived = std::chrono::steady_clock::now();
  return frame;
}

}  // namespace

// ---- the session --------------------------------------------------------------------------------------------

namespace wayland {

double Source::scale() const {
  auto latest = video ? video->latest() : nullptr;
  if (!latest || frame.width <= 0) return 1;
  return latest->width / frame.width;
}

Session::~Session() {
  // The streams stop before the compositor is told the session is over.
  remote.reset();
  portal.close();
}

bool Session::alive() const {
  if (!remote || remote->broken()) return false;
  return std::none_of(sources.begin(), sources.end(), [](const Source& s) { return s.video->failure().has_value(); });
}

const Source* Session::find(bool window, std::uint32_t id) const {
  for (const auto& s : sources) {
    if (s.window == window && s.id == id) return &s;
  }
  return nullptr;
}

void Sessions::set_tokens(Tokens tokens) {
  token_.set_hooks(std::move(tokens));
}

bool Sessions::approval_kept() {
  const auto token = token_.load();
  return token && !token->empty();
}

void Sessions::forget_approval() {
  token_.forget();
  // A session kept for the next still goes too, so that the next capture asks.
  std::shared_ptr<Session> old;
  std::lock_guard lock(mutex_);
  shared_windows_.clear();
  old = std::move(held_);
}

std::vector<ShareableWindow> Sessions::shared_windows() {
  std::lock_guard lock(mutex_);
  return shared_windows_;
}

std::shared_ptr<Session> Sessions::current() {
  std::lock_guard lock(mutex_);
  return session_.lock();
}

std::uint64_t Sessions::hold(std::shared_ptr<Session> session) {
  std::shared_ptr<Session> old;
  std::lock_guard lock(mutex_);
  old = std::exchange(held_, std::move(session));
  return ++hold_;
}

void Sessions::let_go(std::uint64_t hold) {
  std::shared_ptr<Session> old;
  std::lock_guard lock(mutex_);
  if (hold == hold_) old = std::move(held_);
}

void Sessions::close() {
  std::shared_ptr<Session> old;
  std::lock_guard lock(mutex_);
  old = std::move(held_);
}

std::expected<std::shared_ptr<Session>, std::string> Sessions::get(bool shows_cursor) {
  std::lock_guard starting(start_mutex_);
  std::shared_ptr<Session> old;
  {
    std::lock_guard lock(mutex_);
    auto running = session_.lock();
    if (running && running->alive() && running->shows_cursor == shows_cursor) return running;
    // Closed before the next one asks for the same screens, unless a stream still records it.
    if (held_ == running) old = std::move(held_);
    session_.reset();
  }
  old.reset();
  auto started = start(shows_cursor);
  if (!started) return started;
  std::lock_guard lock(mutex_);
  session_ = *started;
  shared_windows_.clear();
  for (const auto& s : (*started)->sources) {
    if (!s.window) continue;
    ShareableWindow w;
    w.id = s.id;
    w.frame = s.frame;
    shared_windows_.push_back(w);
  }
  return started;
}

std::vector<std::uint32_t> display_ids(const std::vector<CaptureRect>& frames, const std::vector<Monitor>& known) {
  auto near = [](const CaptureRect& a, const CaptureRect& b) {
    return std::abs(a.x - b.x) <= 2 && std::abs(a.y - b.y) <= 2 && std::abs(a.width - b.width) <= 2 &&
           std::abs(a.height - b.height) <= 2;
  };
  std::vector<std::uint32_t> ids(frames.size(), 0);
  std::vector<bool> taken(known.size(), false);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    for (std::size_t k = 0; k < known.size(); ++k) {
      const auto& m = known[k];
      const double scale = m.scale > 0 ? m.scale : 1;
      const CaptureRect pixels{double(m.x), double(m.y), double(m.width), double(m.height)};
      const CaptureRect points{m.x / scale, m.y / scale, m.width / scale, m.height / scale};
      if (!taken[k] && (near(frames[i], pixels) || near(frames[i], points))) {
        ids[i] = m.id;
        taken[k] = true;
        break;
      }
    }
  }
  if (frames.size() == 1 && known.size() == 1 && ids[0] == 0) ids[0] = known[0].id;
  auto used = [&](std::uint32_t id) {
    return std::any_of(known.begin(), known.end(), [&](const Monitor& m) { return m.id == id; }) ||
           std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  std::uint32_t next = 1;
  for (auto& id : ids) {
    if (id != 0) continue;
    while (used(next)) ++next;
    id = next;
  }
  return ids;
}

std::expected<std::shared_ptr<Session>, std::string> Sessions::start(bool shows_cursor) {
  auto connected = portal::session_bus();
  if (!connected) return std::unexpected(connected.error());
  auto& bus = *connected;
  const std::uint32_t version = portal::uint_property(*bus, kScreenCast, "version").value_or(0);
  if (version == 0) return std::unexpected(std::string(kNoScreenCast));
  const std::uint32_t types = portal::uint_property(*bus, kScreenCast, "AvailableSourceTypes").value_or(kMonitor);
  const std::uint32_t cursors =
      portal::uint_property(*bus, kScreenCast, "AvailableCursorModes").value_or(kCursorHidden);

  auto created = portal::create_session(*bus, kScreenCast, "kestrovia_session", bounds_.call);
  if (!created) return std::unexpected(created.error());
  auto session = std::make_shared<Session>();
  session->portal = portal::OpenSession(bus, *created);
  session->shows_cursor = shows_cursor;
  const std::string& handle = session->portal.handle();

  const auto token = token_.load();
  const std::uint32_t cursor_mode =
      shows_cursor && (cursors & kCursorEmbedded) ? kCursorEmbedded : (cursors & kCursorHidden ? kCursorHidden : 0);
  // The sharing dialog shows from here until Start answers (its own bound applies); the session it approves
  // then starts within bounds of its own, up to its first picture.
  const CaptureDialogOpen asking;
  auto selected = bus->request(
      kScreenCast, "SelectSources",
      [&](const std::string& request_token) {
        portal::Options options(request_token);
        options.add("types", g_variant_new_uint32(types & (kMonitor | kWindow)));
        options.add("multiple", g_variant_new_boolean(TRUE));
        if (cursor_mode != 0 && version >= 2) options.add("cursor_mode", g_variant_new_uint32(cursor_mode));
        if (version >= 4) {
          options.add("persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
          if (token && !token->empty()) options.add("restore_token", g_variant_new_string(token->c_str()));
        }
        return g_variant_new("(o@a{sv})", handle.c_str(), options.end());
      },
      bounds_.dialog);
  if (!selected) return std::unexpected(selected.error());

  auto started = bus->request(
      kScreenCast, "Start",
      [&](const std::string& request_token) {
        return g_variant_new("(os@a{sv})", handle.c_str(), portal::dialog_parent().c_str(),
                             portal::Options(request_token).end());
      },
      bounds_.dialog);
  if (!started) return std::unexpected(started.error());
  token_.keep_from(started->get());

  const auto streams = portal::started_streams(started->get());
  if (streams.empty()) return std::unexpected("The desktop portal shared no screen.");

  GUnixFDList* fds = nullptr;
  auto opened = bus->call(kScreenCast, "OpenPipeWireRemote",
                          g_variant_new("(o@a{sv})", handle.c_str(), portal::Options().end()), bounds_.call, &fds);
  if (!opened) return std::unexpected(opened.error());
  gint32 index = -1;
  g_variant_get(opened->get(), "(h)", &index);
  const int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) return std::unexpected("The desktop portal gave no PipeWire connection.");
  auto remote = pw::Remote::open(fd);
  if (!remote) return std::unexpected(remote.error());
  session->remote = *remote;

  std::uint32_t windows = 0;
  for (const auto& s : streams) {
    auto video = session->remote->watch(s.node);
    if (!video) return std::unexpected(video.error());
    Source source;
    source.window = s.source_type == kWindow;
    source.id = source.window ? kWindowIdBase + ++windows : 0;
    source.frame = source.window ? CaptureRect{0, 0, double(s.width), double(s.height)}
                                 : CaptureRect{double(s.x), double(s.y), double(s.width), double(s.height)};
    source.video = *video;
    session->sources.push_back(std::move(source));
  }
  // Pixels per point come from the frames: the first one is waited for, and a stream whose logical size was
  // not given takes its picture's.
  for (auto& source : session->sources) {
    auto first = source.video->next(0, bounds_.first_frame);
    if (!first) {
      return std::unexpected(source.video->failure().value_or("The screen capture gave no picture in time."));
    }
    if (source.frame.width <= 0 || source.frame.height <= 0) {
      source.frame.width = first->width;
      source.frame.height = first->height;
    }
  }
  // The displays take the ids and the frames in points that the listing gave them without the portal, so that
  // a target and its region mean the same before the session and in it.
  std::vector<CaptureRect> frames;
  for (const auto& source : session->sources) {
    if (!source.window) frames.push_back(source.frame);
  }
  const auto known = displays_ ? displays_->monitors() : std::vector<Monitor>{};
  const auto ids = display_ids(frames, known);
  std::size_t next = 0;
  for (auto& source : session->sources) {
    if (source.window) continue;
    source.id = ids[next++];
    for (const auto& m : known) {
      const double scale = m.scale > 0 ? m.scale : 1;
      if (m.id == source.id) source.frame = {m.x / scale, m.y / scale, m.width / scale, m.height / scale};
    }
  }
  core::log_info(kTarget, "portal: a screencast session of {} stream(s)", session->sources.size());
  return session;
}

}  // namespace wayland

// ---- stills -------------------------------------------------------------------------------------------------

void fit_frame(const pw::VideoFrame& frame, CaptureRect area, std::uint32_t width, std::uint32_t height,
               bool scales_to_fit, std::vector<std::uint8_t>& out) {
  out.assign(static_cast<std::size_t>(width) * height * 4, 0);
  for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
  if (area.width <= 0 || area.height <= 0 || frame.width <= 0 || frame.height <= 0) return;
  double k = 1;
  if (scales_to_fit) k = std::min(width / area.width, height / area.height);
  const auto drawn_w = static_cast<std::uint32_t>(std::min<double>(width, std::floor(area.width * k + 0.5)));
  const auto drawn_h = static_cast<std::uint32_t>(std::min<double>(height, std::floor(area.height * k + 0.5)));
  for (std::uint32_t y = 0; y < drawn_h; ++y) {
    const int sy = static_cast<int>(std::floor(area.y + (y + 0.5) / k));
    if (sy < 0 || sy >= frame.height) continue;
    const std::uint8_t* row = frame.bgra.data() + static_cast<std::size_t>(sy) * frame.width * 4;
    std::uint8_t* dst = out.data() + static_cast<std::size_t>(y) * width * 4;
    if (k == 1 && area.x == std::floor(area.x)) {
      const int sx = static_cast<int>(area.x);
      const int from = std::max(0, -sx);
      const int to = std::min<int>(static_cast<int>(drawn_w), frame.width - sx);
      if (to > from) std::memcpy(dst + from * 4, row + (sx + from) * 4, static_cast<std::size_t>(to - from) * 4);
      continue;
    }
    for (std::uint32_t x = 0; x < drawn_w; ++x) {
      const int sx = static_cast<int>(std::floor(area.x + (x + 0.5) / k));
      if (sx < 0 || sx >= frame.width) continue;
      std::memcpy(dst + x * 4, row + sx * 4, 4);
    }
  }
}

namespace {

// The part of a source's frame a configuration shows, in the frame's pixels.
// A still of `area` of a frame, at the configuration's size (the area's own when it gives none).
Bitmap fitted_still(const pw::VideoFrame& frame, CaptureRect area, const StreamConfig& config) {
  const auto width =
      static_cast<std::uint32_t>(config.width > 0 ? config.width : static_cast<std::uint64_t>(area.width));
  const auto height =
      static_cast<std::uint32_t>(config.height > 0 ? config.height : static_cast<std::uint64_t>(area.height));
  auto pixels = std::make_shared<std::vector<std::uint8_t>>();
  fit_frame(frame, area, width, height, config.scales_to_fit, *pixels);
  Bitmap bitmap;
  bitmap.width = width;
  bitmap.height = height;
  bitmap.bytes_per_row = static_cast<std::size_t>(width) * 4;
  bitmap.data = std::move(pixels);
  return bitmap;
}

}  // namespace

namespace wayland {

CaptureRect source_area(const Source& source, const pw::VideoFrame& frame, const StreamConfig& config) {
  const double k = source.frame.width > 0 ? frame.width / source.frame.width : 1;
  if (config.source_rect && !source.window) {
    const auto& r = *config.source_rect;
    return {r.x * k, r.y * k, r.width * k, r.height * k};
  }
  return {0, 0, double(frame.width), double(frame.height)};
}

namespace {

// Where to look for the application's windows in a source's frames: byte offsets into a frame of that
// size, a grid of points over each of the `gone` areas (the layout's points).
std::vector<std::size_t> samples_of(const Source& source, const pw::VideoFrame& frame,
                                    const std::vector<CaptureRect>& gone) {
  const double scale = source.scale();
  std::vector<std::size_t> samples;
  for (const auto& r : gone) {
    constexpr int kSteps = 12;
    for (int j = 0; j < kSteps; ++j) {
      for (int i = 0; i < kSteps; ++i) {
        const double x = (r.x + r.width * (i + 0.5) / kSteps - source.frame.x) * scale;
        const double y = (r.y + r.height * (j + 0.5) / kSteps - source.frame.y) * scale;
        if (x < 0 || y < 0 || x >= frame.width || y >= frame.height) continue;
        samples.push_back((static_cast<std::size_t>(y) * frame.width + static_cast<std::size_t>(x)) * 4);
      }
    }
  }
  return samples;
}

// The first frame after `after` (within kFrameAfterChange) that `wanted` takes, compared with `reference`
// at the samples; a frame of another size is taken as it is. None when none came that it took.
std::shared_ptr<const pw::VideoFrame> first_frame_where(
    const Source& source, std::shared_ptr<const pw::VideoFrame> after, const pw::VideoFrame& reference,
    const std::vector<std::size_t>& samples, const std::function<bool(std::size_t alike)>& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + kFrameAfterChange;
  auto latest = std::move(after);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    auto next = source.video->next(latest->sequence, left);
    if (!next) return nullptr;
    latest = next;
    if (next->width != reference.width || next->height != reference.height) return next;
    const auto alike = static_cast<std::size_t>(std::ranges::count_if(samples, [&](std::size_t at) {
      return std::memcmp(next->bgra.data() + at, reference.bgra.data() + at, 3) == 0;
    }));
    if (wanted(alike)) return next;
  }
}

// The first frame after `before` in which what lay in the `gone` areas (the layout's points) changed: the
// compositor's picture once it took their going in. Frames keep coming while anything on the screen moves,
// so one made before the change may come after it. A screen whose picture there stays the same (or shows
// no change within the bound) gives its latest frame, and `settled` false: those windows may be in it.
std::shared_ptr<const pw::VideoFrame> frame_without(const Source& source, std::shared_ptr<const pw::VideoFrame> before,
                                                     const std::vector<std::size_t>& samples, bool& settled) {
  settled = true;
  if (samples.empty()) return before;
  auto gone = first_frame_where(source, before, *before, samples,
                                [&](std::size_t alike) { return alike < samples.size(); });
  settled = gone != nullptr;
  return gone ? gone : source.video->latest();
}

// Waits (within kFrameAfterChange) for a frame after `without` that shows the windows back as `with`
// showed them: most of the samples as they were there. Their own pictures may have changed meanwhile (a
// preview grows), so not all of them need to be.
void wait_for_return(const Source& source, std::shared_ptr<const pw::VideoFrame> without,
                     const pw::VideoFrame& with, const std::vector<std::size_t>& samples) {
  if (samples.empty()) return;
  (void)first_frame_where(source, std::move(without), with, samples,
                          [&](std::size_t alike) { return alike * 2 >= samples.size(); });
}

}  // namespace

std::expected<Bitmap, std::string> still_from_session(const Session& session, const ContentFilter& filter,
                                                      const StreamConfig& config, std::chrono::milliseconds bound,
                                                      const HideOwnWindows& hide_own_windows,
                                                      const PutBackOwnWindows& put_back) {
  const bool window = filter.kind == ContentFilter::Kind::Window;
  const Source* source = session.find(window, window ? filter.window_id : filter.display_id);
  if (!source) return std::unexpected(window ? "that window has closed" : "that display is no longer connected");
  auto frame = source->video->latest();
  if (!frame) frame = source->video->next(0, bound);
  bool settled = true;
  if (frame && hide_own_windows) {
    if (const auto gone = hide_own_windows(); !gone.empty()) {
      const auto with = frame;
      const auto samples = samples_of(*source, *with, gone);
      frame = frame_without(*source, with, samples, settled);
      if (put_back) {
        put_back();
        if (frame) wait_for_return(*source, frame, *with, samples);
      }
    }
  }
  if (!frame) frame = source->video->next(0, bound);
  if (!frame) return std::unexpected(source->video->failure().value_or("The screen capture gave no picture in time."));
  const auto area = source_area(*source, *frame, config);
  auto still = fitted_still(*frame, area, config);
  // As on an X server, the person is told when the compositor had not painted the windows' going in time.
  still.left_out_may_show = !settled;
  return still;
}

}  // namespace wayland

namespace {

// A still through the Screenshot portal (no dialog asked for): the whole desktop as a PNG file the portal
// wrote, cut to the filter's display.
std::expected<Bitmap, std::string> screenshot_portal(const std::vector<Monitor>& monitors, const ContentFilter& filter,
                                                     const StreamConfig& config, const wayland::Bounds& bounds) {
  if (filter.kind == ContentFilter::Kind::Window) return std::unexpected("that window has closed");
  auto bus = portal::session_bus();
  if (!bus) return std::unexpected(bus.error());
  // The portal may ask the person first.
  std::optional<CaptureDialogOpen> asking(std::in_place);
  auto answer = (*bus)->request(
      kScreenshot, "Screenshot",
      [](const std::string& token) {
        portal::Options options(token);
        options.add("interactive", g_variant_new_boolean(FALSE));
        return g_variant_new("(s@a{sv})", "", options.end());
      },
      bounds.dialog);
  asking.reset();
  if (!answer) return std::unexpected(answer.error());
  auto uri = portal::string_result(answer->get(), "uri");
  if (!uri) return std::unexpected("The desktop portal gave no picture.");
  gchar* file = g_filename_from_uri(uri->c_str(), nullptr, nullptr);
  if (!file) return std::unexpected("The desktop portal gave no picture.");
  const std::filesystem::path path(file);
  g_free(file);
  auto frame = read_png(path);
  // The portal's file is this request's own copy: it is not left behind.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (!frame) return std::unexpected("The desktop portal's picture could not be read.");
  // The picture covers the whole desktop from its top-left corner, in pixels.
  double scale = 1;
  CaptureRect area{0, 0, double(frame->width), double(frame->height)};
  for (const auto& m : monitors) {
    if (m.id == filter.display_id) {
      area = {double(m.x), double(m.y), double(m.width), double(m.height)};
      scale = m.scale;
    }
  }
  if (config.source_rect) {
    const auto& r = *config.source_rect;
    area = {area.x + r.x * scale, area.y + r.y * scale, r.width * scale, r.height * scale};
  }
  return fitted_still(*frame, area, config);
}

}  // namespace

// ---- the facility -------------------------------------------------------------------------------------------

std::shared_ptr<PortalCapture> PortalCapture::create(std::shared_ptr<CaptureDevices> devices,
                                                     std::shared_ptr<Screen> fallback_screen, Bounds bounds) {
  std::shared_ptr<PortalCapture> capture(new PortalCapture());
  capture->devices_ = std::move(devices);
  capture->fallback_screen_ = std::move(fallback_screen);
  capture->xwayland_ = std::dynamic_pointer_cast<ScreenCapture>(capture->fallback_screen_);
  capture->sessions_ = std::make_shared<wayland::Sessions>(bounds, capture->fallback_screen_);
  capture->answers_ = std::make_shared<AnswerThread>();
  capture->listing_ = std::make_shared<AnswerThread>();
  return capture;
}

// Streams keep the answer thread and the sessions as long as they run: they outlive the facility as X11's do.
PortalCapture::~PortalCapture() = default;

void PortalCapture::set_tokens(Tokens tokens) {
  sessions_->set_tokens(std::move(tokens));
}

void PortalCapture::set_recording_encoding(std::string preset, int crf) {
  preset_ = std::move(preset);
  crf_ = crf;
}

namespace {

std::vector<Monitor> session_monitors(const wayland::Session& session) {
  std::vector<Monitor> out;
  for (const auto& s : session.sources) {
    if (s.window) continue;
    const double k = s.scale();
    Monitor m;
    m.id = s.id;
    m.x = m.work_x = static_cast<std::int32_t>(std::lround(s.frame.x * k));
    m.y = m.work_y = static_cast<std::int32_t>(std::lround(s.frame.y * k));
    m.width = m.work_width = static_cast<std::uint32_t>(std::lround(s.frame.width * k));
    m.height = m.work_height = static_cast<std::uint32_t>(std::lround(s.frame.height * k));
    m.scale = k;
    out.push_back(m);
  }
  return out;
}

}  // namespace

std::vector<Monitor> PortalCapture::monitors() {
  // Asked on any thread, the main one too: the running session's displays, else the ones known otherwise.
  if (auto session = sessions_->current()) {
    auto out = session_monitors(*session);
    let_go_elsewhere(std::move(session));
    return out;
  }
  return fallback_screen_ ? fallback_screen_->monitors() : std::vector<Monitor>{};
}

void PortalCapture::let_go_elsewhere(std::shared_ptr<wayland::Session> session) {
  // Closing a session talks to the portal and PipeWire: the last holder on a caller's thread (the main one,
  // say) hands it to the answer thread.
  if (session && session.use_count() == 1) answers_->post([session] {});
}

std::int32_t PortalCapture::own_pid() {
  return static_cast<std::int32_t>(::getpid());
}

void PortalCapture::shareable_content(CaptureCompletion<ShareableContent> done) {
  // Starts no session: the portal's dialog comes only when a capture asks for it.
  listing_->post([sessions = sessions_, fallback = fallback_screen_, xwayland = xwayland_, done = std::move(done)] {
    ShareableContent content;
    for (const auto& m : fallback ? fallback->monitors() : std::vector<Monitor>{}) {
      const double scale = m.scale > 0 ? m.scale : 1;
      content.displays.push_back({m.id, {m.x / scale, m.y / scale, m.width / scale, m.height / scale}});
    }
    // XWayland's windows and their applications, as its X server lists them (its ids never reach the
    // portal's window ids).
    if (xwayland) {
      auto listed = std::make_shared<std::promise<std::optional<ShareableContent>>>();
      auto answer = listed->get_future();
      xwayland->shareable_content([listed](std::optional<ShareableContent> c, std::optional<std::string>) {
        listed->set_value(std::move(c));
      });
      if (answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
        if (auto x = answer.get()) {
          for (auto& w : x->windows) {
            if (w.id < wayland::kWindowIdBase) content.windows.push_back(std::move(w));
          }
          content.applications = std::move(x->applications);
        }
      }
    }
    auto session = sessions->current();
    if (!session) {
      for (auto& w : sessions->shared_windows()) content.windows.push_back(std::move(w));
      return done(std::move(content), std::nullopt);
    }
    for (const auto& s : session->sources) {
      if (s.window) {
        ShareableWindow w;
        w.id = s.id;
        w.frame = s.frame;
        content.windows.push_back(w);
        continue;
      }
      auto known = std::find_if(content.displays.begin(), content.displays.end(),
                                [&](const ShareableDisplay& d) { return d.id == s.id; });
      if (known != content.displays.end()) {
        known->frame = s.frame;
      } else {
        content.displays.push_back({s.id, s.frame});
      }
    }
    done(std::move(content), std::nullopt);
  });
}

FilterInfo PortalCapture::filter_info(const ContentFilter& filter) {
  const bool window = filter.kind == ContentFilter::Kind::Window;
  const std::uint32_t id = window ? filter.window_id : filter.display_id;
  if (auto session = sessions_->current()) {
    const auto* source = session->find(window, id);
    const FilterInfo info = source ? FilterInfo{source->scale(), source->frame} : FilterInfo{};
    let_go_elsewhere(std::move(session));
    if (source) return info;
  }
  if (window && xwayland_ && id < wayland::kWindowIdBase) return xwayland_->filter_info(filter);
  if (window) {
    // A window the last session shared: the next capture restores it.
    for (const auto& w : sessions_->shared_windows()) {
      if (w.id == id) return {1, w.frame};
    }
    return {};
  }
  for (const auto& m : fallback_screen_ ? fallback_screen_->monitors() : std::vector<Monitor>{}) {
    if (m.id == id) {
      const double scale = m.scale > 0 ? m.scale : 1;
      return {scale, {m.x / scale, m.y / scale, m.width / scale, m.height / scale}};
    }
  }
  return {};
}

namespace {

// The application's windows live on XWayland, where an X server's means take them out of a picture of the
// screen: their shapes emptied for the moment of the still (platform/linux/x11_hide.h), put back after.
struct HiddenOnXWayland {
  std::unique_ptr<x11::Connection> connection;
  x11::HiddenWindows hidden;  // put back before the connection closes
};

std::unique_ptr<HiddenOnXWayland> hide_own_windows(const ContentFilter& filter, std::vector<CaptureRect>& gone) {
  if (filter.kind == ContentFilter::Kind::Window) return nullptr;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return nullptr;
  auto opened = x11::Connection::open();
  if (!opened) return nullptr;
  auto out = std::make_unique<HiddenOnXWayland>();
  out->connection = std::move(*opened);
  ::Display* d = out->connection->get();
  const x11::PixelRect area{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
  const auto tops = x11::excluded_top_levels(*out->connection, filter, static_cast<std::int32_t>(::getpid()), area);
  if (tops.empty()) return nullptr;
  for (::Window w : tops) {
    XWindowAttributes a{};
    if (out->connection->trapped([&] { XGetWindowAttributes(d, w, &a); }) == 0 && a.width > 0 && a.height > 0) {
      gone.push_back({static_cast<double>(a.x), static_cast<double>(a.y), static_cast<double>(a.width),
                      static_cast<double>(a.height)});
    }
  }
  out->hidden.hide(*out->connection, tops, area, std::chrono::steady_clock::now(), false);
  return out;
}

}  // namespace

std::optional<std::pair<ContentFilter, StreamConfig>> window_on_display(const CaptureRect& frame,
                                                                        const std::vector<Monitor>& displays,
                                                                        const StreamConfig& config,
                                                                        std::int32_t own_pid) {
  const double cx = frame.x + frame.width / 2, cy = frame.y + frame.height / 2;
  for (const auto& m : displays) {
    const double scale = m.scale > 0 ? m.scale : 1;
    const CaptureRect d{m.x / scale, m.y / scale, m.width / scale, m.height / scale};
    if (cx < d.x || cx >= d.x + d.width || cy < d.y || cy >= d.y + d.height) continue;
    ContentFilter filter;
    filter.kind = ContentFilter::Kind::DisplayExcludingApplications;
    filter.display_id = m.id;
    filter.excluded_pids = {own_pid};
    StreamConfig out = config;
    // The part of the window on this display, relative to its top-left corner.
    const double x = std::max(frame.x, d.x), y = std::max(frame.y, d.y);
    const double right = std::min(frame.x + frame.width, d.x + d.width);
    const double bottom = std::min(frame.y + frame.height, d.y + d.height);
    out.source_rect = CaptureRect{x - d.x, y - d.y, right - x, bottom - y};
    return std::make_pair(filter, out);
  }
  return std::nullopt;
}

std::optional<std::pair<ContentFilter, StreamConfig>> PortalCapture::as_display_region(const ContentFilter& filter,
                                                                                     const StreamConfig& config) {
  if (filter.kind != ContentFilter::Kind::Window || !xwayland_ || filter.window_id >= wayland::kWindowIdBase) {
    return std::nullopt;
  }
  const auto info = xwayland_->filter_info(filter);
  if (info.content_rect.width <= 0 || info.content_rect.height <= 0) return std::nullopt;
  return window_on_display(info.content_rect, fallback_screen_->monitors(), config, own_pid());
}

void PortalCapture::capture_image(const ContentFilter& asked, const StreamConfig& asked_config,
                                  CaptureCompletion<Bitmap> done) {
  // An XWayland window is taken as the part of its display that shows it.
  ContentFilter filter = asked;
  StreamConfig config = asked_config;
  if (auto region = as_display_region(asked, asked_config)) std::tie(filter, config) = std::move(*region);
  std::weak_ptr<AnswerThread> answers = answers_;
  answers_->post([sessions = sessions_, answers, fallback = fallback_screen_, filter, config, done = std::move(done)] {
    auto session = sessions->get(config.shows_cursor);
    if (!session) {
      if (session.error() != kNoScreenCast) return done(std::nullopt, session.error());
      auto shot = screenshot_portal(fallback ? fallback->monitors() : std::vector<Monitor>{}, filter, config,
                                    sessions->bounds());
      if (!shot) return done(std::nullopt, shot.error());
      return done(std::move(*shot), std::nullopt);
    }
    std::unique_ptr<HiddenOnXWayland> hidden;
    auto still = wayland::still_from_session(
        **session, filter, config, sessions->bounds().first_frame,
        [&] {
          std::vector<CaptureRect> gone;
          hidden = hide_own_windows(filter, gone);
          return gone;
        },
        [&] { hidden.reset(); });
    hidden.reset();
    // The session is kept a moment for the next still, then ends unless a stream records it.
    const auto hold = sessions->hold(*session);
    session->reset();
    if (auto thread = answers.lock()) {
      thread->post([sessions, hold] { sessions->let_go(hold); }, sessions->bounds().idle);
    } else {
      sessions->let_go(hold);
    }
    if (!still) return done(std::nullopt, still.error());
    done(std::move(*still), std::nullopt);
  });
}

bool PortalCapture::approval_kept() {
  return sessions_->approval_kept();
}

bool PortalCapture::ask_to_share() {
  if (sessions_->approval_kept()) return true;
  if (!asking_->exchange(true)) {
    answers_->post([sessions = sessions_, asking = asking_] {
      // Without ScreenCast, stills come from the Screenshot portal, which asks on its own.
      if (auto session = sessions->get(true); !session && session.error() != kNoScreenCast) {
        core::log_info(kTarget, "portal: screen capture was not approved: {}", session.error());
      }
      *asking = false;
    });
  }
  return false;
}

void PortalCapture::choose_again() {
  sessions_->forget_approval();
  core::log_info(kTarget, "portal: the kept approval is forgotten; the next capture asks what to share");
}

std::shared_ptr<CaptureStream> PortalCapture::create_stream(const ContentFilter& filter, const StreamConfig& config,
                                                            std::shared_ptr<StreamDelegate> delegate) {
  if (auto region = as_display_region(filter, config)) {
    return std::make_shared<PortalStream>(sessions_, answers_, devices_, region->first, region->second,
                                          std::move(delegate));
  }
  return std::make_shared<PortalStream>(sessions_, answers_, devices_, filter, config, std::move(delegate));
}

std::shared_ptr<RecordingOutput> PortalCapture::create_recording_output(const std::filesystem::path& path,
                                                                        std::shared_ptr<StreamDelegate> delegate) {
  return paced_recording_output(path, std::move(delegate), preset_, crf_);
}

}  // namespace kestrovia::platform
