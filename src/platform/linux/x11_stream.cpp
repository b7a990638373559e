#include "platform/linux/x11_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/linux/x11_session.h"

namespace kestrovia::platform {

namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;
constexpr std::int64_t kDisplayCheckNs = 2 * kSecondNs;

CaptureFailure lost(std::string text) {
  return {std::move(text), kStreamLostContent, std::string(kX11CaptureDomain)};
}

}  // namespace

// ---- frames -----------------------------------------------------------------------------------------

// What the frame thread keeps from one picture to the next: its own X connection, opened on that thread.
struct X11Stream::Reader {
  explicit Reader(std::string display) : display(std::move(display)) {}

  std::optional<CaptureFailure> read(X11Stream& stream, const Tick& tick) {
    if (!connection) {
      auto opened = x11::Connection::open(display);
      if (!opened) return lost(opened.error().message);
      connection = std::move(*opened);
      grabber.emplace(*connection);
    }
    x11::Connection& c = *connection;
    const ContentFilter& filter = tick.filter;
    const StreamConfig& config = tick.config;
    std::optional<CaptureFailure> failure;
    bool deliver = true;
    const std::int64_t now_ns = tick.now_ns();
    if (tick.replan || !plan ||
        (filter.kind != ContentFilter::Kind::Window && now_ns - last_display_check > kDisplayCheckNs)) {
      last_display_check = now_ns;
      auto made = x11::plan_picture(x11::read_desktop(c), filter, config);
      if (made) {
        // The file keeps the size it was made with; the encoder scales a changed picture to it.
        plan = *made;
      } else {
        failure = lost(made.error());
      }
    } else if (filter.kind == ContentFilter::Kind::Window) {
      // The window may have moved; it must still be there.
      auto now = x11::locate_window(c, plan->window->window, plan->scale);
      if (!now) {
        failure = lost(x11::kWindowNotFound);
      } else {
        deliver = now->viewable;  // a minimised window leaves a gap in the recording
        plan->area = now->info.frame;
        plan->clip = now->info.frame;
        plan->window = *now;
        if (config.scales_to_fit && plan->area.width > 0 && plan->area.height > 0) {
          plan->k = std::min(plan->width / plan->area.width, plan->height / plan->area.height);
        }
      }
    }
    if (c.broken()) failure = lost("The connection to the X server was lost.");

    if (!failure && deliver && !tick.outputs.empty()) {
      const std::int64_t shot_ns = tick.now_ns();
      x11::Grabber::Rows shot;
      if (auto error = grabber->paint_frame(*plan, config.shows_cursor, pixels, shot)) {
        if (plan->window && std::string_view(*error) == x11::kWindowNotFound) failure = lost(*error);
      } else {
        stream.deliver(tick,
                       FrameView{shot.data, static_cast<int>(plan->width), static_cast<int>(plan->height),
                                 static_cast<int>(shot.stride)},
                       shot_ns);
      }
    }
    return failure;
  }

  const std::string display;
  std::unique_ptr<x11::Connection> connection;
  std::optional<x11::Grabber> grabber;  // destroyed before the connection it uses
  std::optional<x11::PicturePlan> plan;
  std::vector<std::uint8_t> pixels;
  std::int64_t last_display_check = 0;
};

X11Stream::X11Stream(std::shared_ptr<x11::Session> session, std::shared_ptr<AnswerThread> answers,
                     std::shared_ptr<CaptureDevices> devices, ContentFilter filter, StreamConfig config,
                     std::shared_ptr<StreamDelegate> delegate)
    : PacedStream(std::move(answers), std::move(devices), std::move(filter), std::move(config), std::move(delegate)),
      session_(std::move(session)) {}

X11Stream::~X11Stream() {
  release();
}

void X11Stream::prepare_late(VirtualRecordingOutput& output, const ContentFilter& filter, const StreamConfig& config) {
  if (auto desktop = session_->last_desktop()) {
    if (auto plan = x11::plan_picture(*desktop, filter, config)) {
      output.prepare({static_cast<int>(plan->width), static_cast<int>(plan->height), nominal_fps(interval_ns(config)),
                      config.captures_audio || config.captures_microphone});
    }
  }
}

std::optional<std::string> X11Stream::apply_start(const ContentFilter& filter, const StreamConfig& config) {
  auto desktop = session_->desktop();
  if (!desktop) return desktop.error().message;
  auto plan = x11::plan_picture(*desktop, filter, config);
  if (!plan) return plan.error();
  auto sound = start_sound(config);
  if (!sound) return sound.error();

  // The files are made now, as part of starting, so that the first frame is not late.
  prepare_outputs({static_cast<int>(plan->width), static_cast<int>(plan->height), nominal_fps(interval_ns(config)),
                   sound->sound->has_sound});
  auto reader = std::make_shared<Reader>(session_->name());
  return run(std::move(*sound), "x11-frames", {},
             [this, reader](const Tick& tick) { return reader->read(*this, tick); });
}

std::optional<std::string> X11Stream::apply_configuration(const StreamConfig& config) {
  return reconfigure(config);
}

std::optional<std::string> X11Stream::apply_filter(const ContentFilter& filter, const StreamConfig& config) {
  auto desktop = session_->desktop();
  if (!desktop) return desktop.error().message;
  if (auto plan = x11::plan_picture(*desktop, filter, config); !plan) return plan.error();
  std::lock_guard lock(mutex_);
  filter_ = filter;
  replan_ = true;
  return std::nullopt;
}

}  // namespace kestrovia::platform
