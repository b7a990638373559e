#include "platform/linux/x11_stream.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/log.h"
#include "platform/linux/pulse_audio.h"
#include "platform/linux/x11_session.h"

namespace kestrovia::platform {

namespace {

constexpr std::string_view kTarget = "kestrovia::capture";
constexpr std::int64_t kSecondNs = 1'000'000'000;
constexpr std::int64_t kDisplayCheckNs = 2 * kSecondNs;

CaptureFailure lost(std::string text) {
  return {std::move(text), kStreamLostContent, std::string(kX11CaptureDomain)};
}

}  // namespace

X11Stream::X11Stream(std::shared_ptr<x11::Session> session, std::shared_ptr<AnswerThread> answers,
                     std::shared_ptr<CaptureDevices> devices, ContentFilter filter, StreamConfig config,
                     std::shared_ptr<StreamDelegate> delegate)
    : FrameStream(
          std::move(delegate), [answers](std::function<void()> task) { answers->post(std::move(task)); },
          std::move(filter), std::move(config)),
      session_(std::move(session)),
      answers_(std::move(answers)),
      devices_(std::move(devices)) {}

X11Stream::~X11Stream() {
  auto left = halt(Halt::Release);
  sound_.reset();
  // Let go while recording: the files still end, and their delegates hear of it.
  end_outputs(std::move(*left));
}

void X11Stream::prepare_late(VirtualRecordingOutput& output, const ContentFilter& filter, const StreamConfig& config) {
  if (auto desktop = session_->last_desktop()) {
    if (auto plan = x11::plan_picture(*desktop, filter, config)) {
      output.prepare({static_cast<int>(plan->width), static_cast<int>(plan->height), nominal_fps(interval_ns(config)),
                      config.captures_audio || config.captures_microphone});
    }
  }
}

// ---- calls answered later -------------------------------------------------------------------------------

void X11Stream::answer(Call, CaptureDone done, Effect effect) {
  answers_->post([effect = std::move(effect), done = std::move(done)] {
    auto error = effect();
    if (done) done(std::move(error));
  });
}

std::expected<std::optional<std::string>, std::string> X11Stream::microphone(const StreamConfig& config) {
  return stream_microphone(devices_, config);
}

std::optional<std::string> X11Stream::apply_start(const ContentFilter& filter, const StreamConfig& config) {
  auto desktop = session_->desktop();
  if (!desktop) return desktop.error().message;
  auto plan = x11::plan_picture(*desktop, filter, config);
  if (!plan) return plan.error();
  auto mic = microphone(config);
  if (!mic) return mic.error();

  auto sound = std::make_shared<Sound>();
  sound->has_sound = config.captures_audio || config.captures_microphone;
  if (config.captures_audio) {
    if (auto r = pulse::Recorder::start(std::nullopt)) {
      sound->system = std::move(*r);
    } else {
      // The recording goes on with silence in place of the system's sound rather than not at all.
      core::log_warn(kTarget, "capture: the system's sound is not recorded: {}", r.error().message);
    }
  }
  if (*mic) {
    auto r = pulse::Recorder::start(*mic);
    if (!r) return r.error().message;
    sound->microphone = std::move(*r);
  }

  // The files are made now, as part of starting, so that the first frame is not late.
  prepare_outputs({static_cast<int>(plan->width), static_cast<int>(plan->height), nominal_fps(interval_ns(config)),
                   sound->has_sound});
  return go_running(
      [&] {
        microphone_ = *mic;
        replan_ = true;
      },
      [&] {
        sound_ = sound;
        return std::thread([this, sound] { run_frames(sound); });
      });
}

void X11Stream::stopped() {
  std::lock_guard threads(thread_mutex_);
  sound_.reset();
}

std::optional<std::string> X11Stream::apply_configuration(const StreamConfig& config) {
  auto mic = microphone(config);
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
  replan_ = true;
  wake_.notify_all();  // the interval may have changed
  return std::nullopt;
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

// ---- frames -----------------------------------------------------------------------------------------

void X11Stream::run_frames(std::shared_ptr<Sound> sound) {
  pthread_setname_np(pthread_self(), "x11-frames");
  auto connection = x11::Connection::open(session_->name());
  if (!connection) {
    end_by_itself(lost(connection.error().message));
    return;
  }
  x11::Connection& c = **connection;
  x11::Grabber grabber(c);
  std::optional<x11::PicturePlan> plan;
  std::vector<std::uint8_t> pixels;
  std::int64_t last_display_check = 0;

  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  // Real time of the stream's time 0: a restarted stream carries on its timeline from where it stopped.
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
    const bool replan = std::exchange(replan_, false);
    const auto outputs = attached_;
    const std::int64_t interval = interval_ns(config_);
    lock.unlock();

    std::optional<CaptureFailure> failure;
    bool deliver = true;
    const std::int64_t now_ns = (Clock::now() - origin).count();
    if (replan || !plan ||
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

    if (!failure && deliver && !outputs.empty()) {
      const std::int64_t shot_ns = (Clock::now() - origin).count();
      x11::Grabber::Rows shot;
      if (auto error = grabber.paint_frame(*plan, config.shows_cursor, pixels, shot)) {
        if (plan->window && std::string_view(*error) == x11::kWindowNotFound) failure = lost(*error);
      } else {
        sound->take(shot_ns, first_ns);
        const VirtualRecordingOutput::Frame frame{
            FrameView{shot.data, static_cast<int>(plan->width), static_cast<int>(plan->height),
                      static_cast<int>(shot.stride)},
            shot_ns, nominal_fps(interval), sound->mixed, sound->has_sound,
            std::chrono::steady_clock::time_point(origin + std::chrono::nanoseconds(shot_ns))};
        for (const auto& o : outputs) o->write(frame, post_);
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
    // Frames whose time has already passed are left out, as a facility drops frames it cannot deliver.
    const std::int64_t behind = (Clock::now() - (origin + std::chrono::nanoseconds(time_ns_))).count();
    if (behind > interval) {
      const std::int64_t missed = behind / interval;
      time_ns_ += missed * interval;
      skipped_ += static_cast<std::uint64_t>(missed);
    }
  }
}

}  // namespace kestrovia::platform
