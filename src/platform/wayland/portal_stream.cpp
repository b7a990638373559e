/*
 * Runs a PacedStream over one display or window of a screencast session. apply_start gets the
 * session, finds the source the filter names, starts sound, prepares the outputs at picture_size
 * and gives run a per-tick callback that fits the source's newest video frame into a reused pixel
 * buffer and delivers it. session_ is only a weak link to that session, read under mutex_ by
 * prepare_late and apply_filter, so they see a session only while the frame callback still holds
 * it.
 */
#include "platform/wayland/portal_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kestrovia::platform {

namespace {

CaptureFailure lost(std::string text) {
  return {std::move(text), kStreamLostContent, std::string(kPortalCaptureDomain)};
}

// A window filter is looked up by its window_id, any other kind by its display_id; null when the
// session has no such source.
const wayland::Source* source_of(const wayland::Session& session, const ContentFilter& filter) {
  const bool window = filter.kind == ContentFilter::Kind::Window;
  return session.find(window, window ? filter.window_id : filter.display_id);
}

std::string not_found(const ContentFilter& filter) {
  return filter.kind == ContentFilter::Kind::Window ? "that window has closed" : "that display is no longer connected";
}

}  // namespace

PortalStream::PortalStream(std::shared_ptr<wayland::Sessions> sessions, std::shared_ptr<AnswerThread> answers,
                           std::shared_ptr<CaptureDevices> devices, ContentFilter filter, StreamConfig config,
                           std::shared_ptr<StreamDelegate> delegate)
    : PacedStream(std::move(answers), std::move(devices), std::move(filter), std::move(config), std::move(delegate)),
      sessions_(std::move(sessions)) {}

PortalStream::~PortalStream() {
  release();
}

std::pair<int, int> PortalStream::picture_size(const wayland::Source& source, const StreamConfig& config) {
  // Both explicit sizes must be positive to be used as given; one zero falls back to the source's
  // own size.
  if (config.width > 0 && config.height > 0) return {static_cast<int>(config.width), static_cast<int>(config.height)};
  const double k = source.scale();
  // A source_rect crops displays only; a window is always measured by its frame.
  const CaptureRect area = config.source_rect && !source.window ? *config.source_rect : source.frame;
  // Scaled, rounded, then forced even and at least 2: width 1001 at scale 1.5 gives lround(1501.5)
  // = 1502, kept; 1001 at scale 1.0 gives 1000; a height of 1 gives 0, raised to 2.
  return {std::max(2, static_cast<int>(std::lround(area.width * k)) & ~1),
          std::max(2, static_cast<int>(std::lround(area.height * k)) & ~1)};
}

void PortalStream::prepare_late(VirtualRecordingOutput& output, const ContentFilter& filter,
                                const StreamConfig& config) {
  // The session is copied out under the lock and used after it, so the lookup does not hold
  // mutex_.
  std::shared_ptr<wayland::Session> session;
  {
    std::lock_guard lock(mutex_);
    session = session_.lock();
  }
  // Nothing is prepared when no session is running or the source has gone.
  if (!session) return;
  if (const auto* source = source_of(*session, filter)) {
    const auto [w, h] = picture_size(*source, config);
    output.prepare({w, h, nominal_fps(interval_ns(config)), config.captures_audio || config.captures_microphone});
  }
}

std::optional<std::string> PortalStream::apply_start(const ContentFilter& filter, const StreamConfig& config) {
  // The cursor setting is passed when getting the session, not per frame.
  auto session = sessions_->get(config.shows_cursor);
  if (!session) return session.error();
  const auto* source = source_of(**session, filter);
  if (!source) return not_found(filter);
  // Sound starts before the outputs are prepared, since their format needs to know whether sound
  // is present.
  auto sound = start_sound(config);
  if (!sound) return sound.error();
  const auto [w, h] = picture_size(*source, config);
  prepare_outputs({w, h, nominal_fps(interval_ns(config)), sound->sound->has_sound});
  auto running = *session;
  // One buffer shared by every tick, refilled by fit_frame rather than reallocated per frame.
  auto pixels = std::make_shared<std::vector<std::uint8_t>>();
  return run(
      std::move(*sound), "portal-frames", [&] { session_ = running; },
      [this, running, pixels](const Tick& tick) -> std::optional<CaptureFailure> {
        const auto* source = source_of(*running, tick.filter);
        if (!source) return lost(not_found(tick.filter));
        // A failed video stream or a vanished source ends the stream as lost content, even when no
        // output is attached.
        if (auto why = source->video->failure()) return lost(*why);
        if (tick.outputs.empty()) return std::nullopt;
        // The compositor sends a frame when the picture changes: the newest one is what the screen shows.
        auto frame = source->video->latest();
        if (!frame) return std::nullopt;
        // The timestamp is taken before cutting and scaling, so it marks when the frame was taken,
        // not when it was ready.
        const std::int64_t shot_ns = tick.now_ns();
        const StreamConfig& config = tick.config;
        const auto [w, h] = picture_size(*source, config);
        const CaptureRect area = wayland::source_area(*source, *frame, config);
        fit_frame(*frame, area, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), config.scales_to_fit,
                  *pixels);
        // Rows are packed at 4 bytes per pixel: a 1920-wide picture has a stride of 7680.
        deliver(tick, FrameView{pixels->data(), w, h, w * 4}, shot_ns);
        return std::nullopt;
      });
}

std::optional<std::string> PortalStream::apply_configuration(const StreamConfig& config) {
  return reconfigure(config);
}

std::optional<std::string> PortalStream::apply_filter(const ContentFilter& filter, const StreamConfig&) {
  std::lock_guard lock(mutex_);
  auto session = session_.lock();
  // While running, a filter naming a source outside the session is refused; before start any
  // filter is kept and apply_start checks it.
  if (session && !source_of(*session, filter)) return not_found(filter);
  filter_ = filter;
  return std::nullopt;
}

}  // namespace kestrovia::platform
