/*
 * Keeps floating panels above full-screen applications. Each new panel gets its level and
 * collection behaviour once. A background thread then regularly asks the main thread to restore
 * the behaviour on the panels the system tends to change. The thread waits on a condition
 * variable, so stop() wakes it at once rather than after a full period.
 */
#include "shell/fullscreen_panel.h"

#include <array>

#include "core/log.h"
#include "core/runtime.h"
#include "page_api/flags.h"

namespace kestrovia::shell {

using namespace page_api;

namespace {

constexpr const char* kTarget = "kestrovia_lib::fullscreen_panel";
constexpr const char* kReapplyTarget = "kestrovia_lib::fullscreen_panel::mac";
constexpr std::string_view kPanelClass = "NonActivatingPanel";
constexpr int kBubbleLevel = kStatusLevel + 1;

// The panels whose collection behaviour the system has been seen to change; the other panel kinds are
// short-lived and are not re-checked.
constexpr std::array<std::string_view, 5> kRecheckedLabels = {"bubble", "panel", "outline", "scroll", "tray"};

}  // namespace

// Example: "bubble" gets one level above the status level, "ink-2" gets the main-menu level, and
// every other label gets the status level.
int panel_level(std::string_view label) {
  if (label == "bubble") return kBubbleLevel;
  if (label.starts_with("ink-")) return kMainMenuLevel;
  return kStatusLevel;
}

void fullscreen_panel_apply(host::App& app, const std::string& label) {
  auto native = app.host.native(label);
  if (!native) return;
  (void)app.host.set_level(label, panel_level(label));
  (void)app.host.set_collection_behavior(label, kPanelCollectionBehavior);
  // Only the window class name decides which message is logged. The results of the two setters
  // above are ignored either way.
  if (native->window_class.ends_with(kPanelClass)) {
    core::log_info(kTarget, "fullscreen panel: {} floats over full-screen apps", label);
  } else {
    core::log_warn(kTarget, "fullscreen panel: {} is not a panel; it floats beside full-screen apps only", label);
  }
}

void fullscreen_panel_reapply(host::App& app) {
  for (auto label : kRecheckedLabels) {
    auto native = app.host.native(label);
    if (!native) continue;
    // All the panel bits must still be present. Extra bits set by someone else do not trigger a
    // reset.
    if ((native->collection_behavior & kPanelCollectionBehavior) == kPanelCollectionBehavior) continue;
    core::log_info(kReapplyTarget, "fullscreen panel: collection behaviour was changed; setting it again");
    // Cleared first: setting the same bits again is not always taken as a change.
    (void)app.host.set_collection_behavior(label, 0);
    (void)app.host.set_collection_behavior(label, kPanelCollectionBehavior);
  }
}

FullscreenPanelWatch::~FullscreenPanelWatch() { stop(); }

bool FullscreenPanelWatch::start(host::App& app) {
  std::lock_guard lock(mutex_);
  // Each object starts at most once: a running thread or an earlier stop() refuses, because
  // stopping_ is never cleared.
  if (thread_.joinable() || stopping_) return false;
  auto period = shell_timings(app).fullscreen_panel_period;
  try {
    thread_ = std::thread([this, &app, period] {
      core::set_thread_name("fullscrn-panel");
      std::unique_lock lock(mutex_);
      for (;;) {
        // The wait returns true only once stopping_ is set, which ends the thread. A timeout leads
        // to one re-check.
        if (wake_.wait_for(lock, period, [this] { return stopping_; })) return;
        // The lock is released while posting, so stop() never waits behind the main loop's queue.
        lock.unlock();
        // Queued, never waited for: a loop that has ended simply drops it.
        (void)app.main().post([&app] { fullscreen_panel_reapply(app); });
        lock.lock();
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void FullscreenPanelWatch::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The thread is not joined when stop() runs on the watch thread itself, since a thread cannot
  // join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void fullscreen_panel_watch(host::App& app) {
  auto watch = std::make_shared<FullscreenPanelWatch>();
  // When the state store refuses this watch, it is dropped without being started.
  if (!app.states.manage(watch)) return;
  watch->start(app);
}

}  // namespace kestrovia::shell
