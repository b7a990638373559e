#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "page_api/display_frames.h"
#include "shell/tray.h"

namespace kestrovia::shell {

using namespace page_api;

namespace {

constexpr double kInset = 24;
constexpr double kTrayHeight = 248;

struct Placement {
  std::optional<size_t> index;  // of the display under the pointer
  std::vector<DisplayFrame> displays;
};

Placement read_placement(host::App& app) {
  Placement out{std::nullopt, display_frames(app)};
  auto pointer = app.platform.input ? app.platform.input->pointer_location() : std::nullopt;
  if (!pointer) return out;
  for (size_t i = 0; i < out.displays.size(); ++i) {
    const auto& f = out.displays[i];
    if (f.x <= pointer->x && pointer->x < f.x + f.width && f.y <= pointer->y && pointer->y < f.y + f.height) {
      out.index = i;
      break;
    }
  }
  return out;
}

host::Position corner(const DisplayFrame& f) {
  return {f.work_x + kInset, f.work_y + f.work_height - kTrayHeight - kInset};
}

}  // namespace

// The tray-follow thread and its flag: at most one runs, from the opening of the tray panel until the
// first poll after it has gone.
struct TrayFollower {
  std::atomic<std::int64_t> period_ms{250};
  std::atomic<bool> TRAY_FOLLOWING{false};
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;

  ~TrayFollower() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
};

std::optional<host::Position> tray_place(host::App& app) {
  auto placement = read_placement(app);
  if (placement.displays.empty()) return std::nullopt;
  return corner(placement.displays[placement.index.value_or(0)]);
}

void tray_follow(host::App& app) {
  auto follower = app.states.try_get<TrayFollower>();
  if (!follower) return;
  if (follower->TRAY_FOLLOWING.exchange(true)) return;
  std::lock_guard lock(follower->mutex);
  if (follower->stopping) {
    follower->TRAY_FOLLOWING = false;
    return;
  }
  // The thread before ended by itself; it is joined here, by the one that starts the next.
  if (follower->thread.joinable()) follower->thread.join();
  try {
    follower->thread = std::thread([&app, f = follower.get()] {
      pthread_setname_np(pthread_self(), "tray-follow");
      constexpr size_t kNone = static_cast<size_t>(-1);
      size_t last = kNone;  // the display of the last poll
      for (;;) {
        {
          std::unique_lock wait(f->mutex);
          if (f->wake.wait_for(wait, std::chrono::milliseconds(f->period_ms.load()), [f] { return f->stopping; })) break;
        }
        if (!app.host.window("tray")) {
          f->TRAY_FOLLOWING = false;
          // A panel opened again in between found the flag still set and started no thread: this one
          // goes on for it, unless another start has taken the flag already.
          if (!app.host.window("tray") || f->TRAY_FOLLOWING.exchange(true)) return;
          last = kNone;
          continue;
        }
        auto placement = read_placement(app);
        if (!placement.index) continue;
        if (last != kNone && last != *placement.index) {
          (void)app.host.set_position("tray", corner(placement.displays[*placement.index]));
        }
        last = *placement.index;
      }
      f->TRAY_FOLLOWING = false;
    });
  } catch (const std::system_error&) {
    follower->TRAY_FOLLOWING = false;
  }
}

core::VoidResult tray_follow_setup(host::App& app, std::chrono::milliseconds period) {
  if (auto follower = app.states.try_get<TrayFollower>()) {
    follower->period_ms = period.count();
    return {};
  }
  auto follower = std::make_shared<TrayFollower>();
  follower->period_ms = period.count();
  return app.states.manage(follower);
}

void tray_teardown(host::App& app) {
  if (auto follower = app.states.try_get<TrayFollower>()) follower->stop();
}

}  // namespace kestrovia::shell
