#include "capture/countdown.h"

#include <cmath>
#include <new>
#include <numbers>
#include <thread>

#include <fmt/format.h>

#include "capture/targets.h"
#include "core/log.h"
#include "page_api/windows.h"
#include "shortcuts/escape.h"

namespace kestrovia::capture {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kLog = "kestrovia_lib::capture";
// How often a wait looks at the cancel flag.
constexpr milliseconds kCancelPoll{25};

core::AppError sound_error(std::string text) {
  return core::AppError::io(std::move(text));
}

// Sleeps until `deadline`, looking at the flag at least every 25 ms; false when it was set.
bool wait_until(Clock::time_point deadline, const std::atomic<bool>& cancel) {
  for (;;) {
    if (cancel.load()) return false;
    auto now = Clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(kCancelPoll, deadline - now));
  }
}

// The prepared tick: the output is running with the three ticks scheduled, one tick interval apart.
std::unique_ptr<platform::SoundPlayback> prepare_sound(host::App& app, const CountdownTimings& timings) {
  auto prepared = [&]() -> core::Result<std::unique_ptr<platform::SoundPlayback>> {
    auto clip = tick_clip(timings.sound ? std::string_view(*timings.sound) : std::string_view(tick_sound_wav()));
    if (!clip) return core::fail(clip.error());
    if (!app.platform.sound) return core::fail(sound_error("no sound output"));
    std::vector<std::uint64_t> offsets;
    auto per_tick =
        static_cast<std::uint64_t>((*clip)->sample_rate) * static_cast<std::uint64_t>(timings.tick.count()) / 1000;
    for (int k = 0; k < kCountdownCounts; ++k) offsets.push_back(per_tick * static_cast<std::uint64_t>(k));
    return app.platform.sound->prepare(*clip, std::move(offsets));
  }();
  if (!prepared) {
    core::log_warn(kLog, "countdown: could not prepare Tink: {}", prepared.error().message);
    return nullptr;
  }
  // The output needs a moment after starting before the first tick can be heard on time.
  std::this_thread::sleep_for(timings.sound_warmup);
  return std::move(*prepared);
}

// Asks the window whether it shows until it does, the wait is over, or it is gone.
bool wait_visible(host::App& app, const CountdownTimings& timings, const std::atomic<bool>& cancel) {
  auto began = Clock::now();
  if (!app.host.window(kCountdownLabel)) return true;
  for (;;) {
    auto info = app.host.window(kCountdownLabel);
    if (!info || info->visible) return true;
    auto waited = Clock::now() - began;
    if (waited >= timings.visible_wait) return true;
    if (cancel.load()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(kCancelPoll, timings.visible_wait - waited));
  }
}

bool run_ticks(host::App& app, const CountdownTimings& timings, const std::atomic<bool>& cancel) {
  auto sound = prepare_sound(app, timings);
  bool completed = [&] {
    if (!wait_visible(app, timings, cancel)) return false;
    // The deadlines are counted from one instant, so slow steps do not add up.
    auto t0 = Clock::now();
    for (int count = kCountdownCounts; count >= 1; --count) {
      if (cancel.load()) return false;
      app.events().emit(kCountdownTickEvent, Json(count));
      if (count == kCountdownCounts && sound) {
        sound->play();
        core::log_debug(kLog, "countdown: started one Tink stream for all three ticks");
      }
      if (!wait_until(t0 + timings.tick * (kCountdownCounts + 1 - count), cancel)) return false;
    }
    return true;
  }();
  if (sound) sound->stop();
  return completed;
}

std::optional<platform::PointF> camera_window_centre(host::App& app) {
  constexpr std::string_view kCamera = "camera";
  if (!app.host.window(kCamera)) return std::nullopt;
  auto scale = app.host.scale_factor(kCamera);
  auto position = app.host.outer_position(kCamera);
  auto size = app.host.outer_size(kCamera);
  if (!scale || !position || !size || !(*scale > 0)) return std::nullopt;
  return platform::PointF{(position->first + size->first / 2.0) / *scale,
                          (position->second + size->second / 2.0) / *scale};
}

}  // namespace

CountdownTimings countdown_timings(host::App& app) {
  if (auto timings = app.states.try_get<CountdownTimings>()) return *timings;
  return CountdownTimings{};
}

const std::string& tick_sound_wav() {
  // A 2.4 kHz tone with a 2 ms rise and a fast decay: short, bright and soft-edged, so it clicks neither in
  // nor out.
  static const std::string wav = [] {
    constexpr std::uint32_t kRate = 44100;
    constexpr std::size_t kFrames = kRate * 60 / 1000;
    platform::SoundClip clip;
    clip.sample_rate = kRate;
    clip.channels = 1;
    clip.samples.resize(kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) {
      double t = static_cast<double>(i) / kRate;
      double rise = std::min(1.0, t / 0.002);
      double fall = std::exp(-t / 0.012);
      clip.samples[i] = static_cast<float>(0.5 * rise * fall * std::sin(2 * std::numbers::pi * 2400 * t));
    }
    return platform::wav_encode(clip);
  }();
  return wav;
}

core::Result<std::shared_ptr<const platform::SoundClip>> tick_clip(std::string_view wav) {
  core::Result<platform::SoundClip> clip = core::fail(sound_error("could not allocate Tink's audio buffer"));
  try {
    clip = platform::wav_decode(wav);
  } catch (const std::bad_alloc&) {
    return core::fail(sound_error("could not allocate Tink's audio buffer"));
  }
  if (!clip) return core::fail(clip.error());
  std::uint64_t frames = clip->frames();
  if (frames > 4294967295ULL) return core::fail(sound_error("Tink is too large"));
  if (frames == 0 || frames >= clip->sample_rate) {
    return core::fail(sound_error("Tink must finish within one countdown second"));
  }
  return std::make_shared<const platform::SoundClip>(std::move(*clip));
}

std::optional<host::Position> countdown_place(const std::vector<page_api::DisplayFrame>& displays,
                                              std::optional<platform::PointF> centre, std::optional<Rect> stand_in) {
  std::optional<Rect> display;
  if (centre) {
    if (auto d = page_api::display_at(displays, centre->x, centre->y)) display = Rect{d->x, d->y, d->width, d->height};
  }
  if (!display && !displays.empty()) {
    const auto& d = displays.front();
    display = Rect{d.x, d.y, d.width, d.height};
  }
  if (!display) display = stand_in;
  if (!display) return std::nullopt;
  double half = kCountdownWindowSize / 2;
  return host::Position{display->x + display->width / 2 - half, display->y + display->height / 2 - half};
}

std::optional<host::Position> countdown_position(host::App& app, const TargetRef& target) {
  auto displays = page_api::display_frames(app);
  if (target.kind == TargetKind::Camera) return countdown_place(displays, camera_window_centre(app), std::nullopt);
  auto frame = capture_display_frame(app, target.kind, target.id);
  if (!frame) return std::nullopt;
  Rect area = *frame;
  if (target.kind == TargetKind::Display && target.region) {
    area = Rect{frame->x + target.region->x, frame->y + target.region->y, target.region->width, target.region->height};
  }
  return countdown_place(displays, platform::PointF{area.x + area.width / 2, area.y + area.height / 2}, *frame);
}

std::string countdown_query(std::optional<host::Position> where, std::chrono::milliseconds tick) {
  // fmt writes the shortest form that reads back, without a fraction for whole numbers.
  std::string query = fmt::format("n={}&tickMs={}", kCountdownCounts, tick.count());
  if (where) {
    query += fmt::format("&x={}&y={}&w={}&h={}", where->x, where->y, kCountdownWindowSize, kCountdownWindowSize);
  }
  return query;
}

bool capture_countdown(host::App& app, const TargetRef& target, std::shared_ptr<std::atomic<bool>> cancel) {
  auto timings = countdown_timings(app);
  auto query = countdown_query(countdown_position(app, target), timings.tick);
  if (auto opened = page_api::open_window(app, page_api::WindowKind::Countdown, std::string(kCountdownLabel), query);
      !opened) {
    core::log_warn(kLog, "countdown: could not open its window: {}", opened.error().message);
  }
  // Escape belongs to the countdown alone while it counts, outside the shared holders: a press cancels
  // the start and ends nothing else.
  shortcuts::escape_hold_countdown(app, [cancel] { cancel->store(true); });

  // The counts run here, on the caller's own thread of the pool: handing them to another task of the pool
  // and waiting for it would wait for ever once the runtime stops (a quit during the countdown), the pool
  // then running no more tasks while it waits for this one.
  bool completed = false;
  try {
    completed = run_ticks(app, timings, *cancel);
  } catch (const std::exception& e) {
    core::log_warn(kLog, "countdown: {}", e.what());
  }

  shortcuts::escape_release_countdown(app);
  if (app.host.window(kCountdownLabel)) (void)app.host.destroy(kCountdownLabel);
  // The window must be off the screen before the capture starts, or it would be in the first frames.
  std::this_thread::sleep_for(timings.settle);
  return completed;
}

}  // namespace kestrovia::capture
