#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "host/app.h"

namespace kestrovia::shell {

// Over every Space, outside the window cycle, beside full-screen applications.
inline constexpr std::uint64_t kPanelCollectionBehavior = 321;
inline constexpr int kMainMenuLevel = 24;
inline constexpr int kStatusLevel = 25;

// The level a floating panel sits at: the camera bubble above everything else, the drawing layers
// just below the other panels.
int panel_level(std::string_view label);

// Sets a new panel's level and collection behaviour. Runs on the main thread; a window that is gone
// already is left alone.
void fullscreen_panel_apply(host::App& app, const std::string& label);

// Puts back the collection behaviour of the panels that the system is known to change.
void fullscreen_panel_reapply(host::App& app);

// The `fullscreen-panel` thread: every period it hands fullscreen_panel_reapply to the main thread.
// Registered as a managed state so that the application stops and joins it when it shuts down.
class FullscreenPanelWatch {
 public:
  ~FullscreenPanelWatch();
  // false when the thread could not be started.
  bool start(host::App& app);
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Starts the watch once for the application. When the thread cannot be started there is simply no
// re-check.
void fullscreen_panel_watch(host::App& app);

}  // namespace kestrovia::shell
