#include "platform/wayland/portal_stream.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/log.h"
#include "platform/linux/pulse_audio.h"

namespace kestrovia::platform {

namespace {

constexpr std::string_view kTarget = "kestrovia::capture";

CaptureFailure lost(std::string text) {
  return {std::move(text), kStreamLostContent, std::string(kPortalCaptureDomain)};
}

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
    : FrameStream(
          std::move(delegate), [answers](std::function<void()> task) { answers->post(std::move(task)); },
          std::move(filter), std::move(config)),
      sessions_(std::move(sessions)),
      answers_(std::move(answers)),
      devices_(std::move(devices)) {}

PortalStream::~PortalStream() {
  auto left = halt(Halt::Release);
  sound_.reset();
  end_outputs(std::move(*left));
}

std::pair<int, int> PortalStream::picture_size(const wayland::Source& source, const StreamConfig& config) {
  if (config.width > 0 && config.height > 0) return {static_cast<int>(config.width), static_cast<int>(config.height)};
  const double k = source.scale();
  const CaptureRect area = config.source_rect && !source.window ? *config.source_rect : source.frame;
  return {std::max(2, static_cast<int>(std::lround(area.width * k)) & ~1),
          std::max(2, static_cast<int>(std::lround(area.height * k)) & ~1)};
}

void PortalStream::prepare_late(VirtualRecordingOutput& output, const ContentFilter& filter,
                                const StreamConfig& config) {
  std::shared_ptr<wayland::Session> session;
  {
    std::lock_guard lock(mutex_);
    session = session_;
  }
  if (!session) return;
  if (const auto* source = source_of(*session, filter)) {
    const auto [w, h] = picture_size(*source, config);
    output.prepare({w, h, nominal_fps(interval_ns(config)), config.captures_audio || config.captures_microphone});
  }
}

void PortalStream::answer(Call, CaptureDone done, Effect effect) {
  answers_->post([effect = std::move(effect), done = std::move(done)] {
    auto error = effect();
    if (done) done(std::move(error));
  });
}

std::optional<std::string> PortalStream::apply_start(const ContentFilter& filter, const StreamConfig& config) {
  auto session = sessions_->get(config.shows_cursor);
  if (!session) return session.error();
  const auto* source = source_of(**session, filter);
  if (!source) return not_found(filter);
  auto mic = stream_microphone(devices_, config);
  if (!mic) return mic.error();

  auto sound = std::make_shared<StreamSound>();
  sound->has_sound = config.captures_audio || config.captures_microphone;
  if (config.captures_audio) {
    if (auto r = pulse::Recorder::start(std::nullopt)) {
      sound->system = std::move(*r);
    } else {
      core::log_warn(kTarget, "capture: the system's sound is not recorded: {}", r.error().message);
    }
  }
  if (*mic) {
    auto r = pulse::Recorder::start(*mic);
    if (!r) return r.error().message;
    sound->microphone = std::move(*r);
  }
  const auto [w, h] = picture_size(*source, config);
  prepare_outputs({w, h, nominal_fps(interval_ns(config)), sound->has_sound});
  auto running_session = *session;
  return go_running(
      [&] {
        session_ = running_session;
        microphone_ = *mic;
      },
      [&] {
        sound_ = sound;
        return std::thread([this, sound, running_session] { run_frames(sound, running_session); });
      });
}

void PortalStream::stopped() {
  std::lock_guard threads(thread_mutex_);
  sound_.reset();
}

std::optional<std::string> PortalStream::apply_configuration(const StreamConfig& config) {
  auto mic = stream_microphone(devices_, config);
  if (!mic) return mic.error();
  std::unique_ptr<pulse::Recorder> recorder;
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = state_ == State::Running && *mic != microphone_;
  }
  if (changed && *mic) {
    auto r = pulse::Recorder::start(*mic);
    if (!r) return r.error().message;
    recorder = std::move(*r);
  }
  {
    std::lock_guard threads(thread_mutex_);
    if (changed && sound_) {
      std::lock_guard lock(sound_->mutex);
      sound_->microphone = std::move(recorder);
      sound_->microphone_pending.clear();
    }
  }
  std::lock_guard lock(mutex_);
  config_ = config;
  microphone_ = *mic;
  wake_.notify_all();
  return std::nullopt;
}

std::optional<std::string> PortalStream::apply_filter(const ContentFilter& filter, const StreamConfig&) {
  std::lock_guard lock(mutex_);
  if (session_ && !source_of(*session_, filter)) return not_found(filter);
  filter_ = filter;
  return std::nullopt;
}

void PortalStream::run_frames(std::shared_ptr<StreamSound> sound, std::shared_ptr<wayland::Session> session) {
  pthread_setname_np(pthread_self(), "portal-frames");
  std::vector<std::uint8_t> pixels;
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  const auto origin = Clock::now() - std::chrono::nanoseconds(time_ns_);
  const std::int64_t first_ns = time_ns_;
  while (state_ == State::Running) {
    const auto due = origin + std::chrono::nanoseconds(time_ns_);
    if (Clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    const ContentFilter filter = filter_;
    const StreamConfig config = config_;
    const auto outputs = attached_;
    const std::int64_t interval = interval_ns(config_);
    lock.unlock();

    std::optional<CaptureFailure> failure;
    const auto* source = source_of(*session, filter);
    if (!source) {
      failure = lost(not_found(filter));
    } else if (auto why = source->video->failure()) {
      failure = lost(*why);
    } else if (!outputs.empty()) {
      // The compositor sends a frame when the picture changes: the newest one is what the screen shows.
      if (auto frame = source->video->latest()) {
        const std::int64_t shot_ns = (Clock::now() - origin).count();
        const auto [w, h] = picture_size(*source, config);
        const CaptureRect area = config.source_rect && !source->window
                                     ? CaptureRect{config.source_rect->x * frame->width / source->frame.width,
                                                   config.source_rect->y * frame->width / source->frame.width,
                                                   config.source_rect->width * frame->width / source->frame.width,
                                                   config.source_rect->height * frame->width / source->frame.width}
                                     : CaptureRect{0, 0, double(frame->width), double(frame->height)};
        fit_frame(*frame, area, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), config.scales_to_fit,
                  pixels);
        sound->take(shot_ns, first_ns);
        const VirtualRecordingOutput::Frame out{
            FrameView{pixels.data(), w, h, w * 4},
            shot_ns,
            nominal_fps(interval),
            sound->mixed,
            sound->has_sound,
            std::chrono::steady_clock::time_point(origin + std::chrono::nanoseconds(shot_ns))};
        for (const auto& o : outputs) o->write(out, post_);
      }
    }
    if (failure) {
      end_by_itself(*failure);
      lock.lock();
      break;
    }

    lock.lock();
    ++frames_;
    time_ns_ += interval;
    // Frames whose time has already passed are left out, and counted.
    const std::int64_t behind = (Clock::now() - (origin + std::chrono::nanoseconds(time_ns_))).count();
    if (behind > interval) {
      const std::int64_t missed = behind / interval;
      time_ns_ += missed * interval;
      skipped_ += static_cast<std::uint64_t>(missed);
    }
  }
}

}  // namespace kestrovia::platform
