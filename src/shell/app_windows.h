#pragma once

#include <mutex>
#include <set>
#include <string>

#include "core/app_error.h"
#include "host/app.h"
#include "shell/teleprompter_saver.h"

namespace kestrovia::shell {

// What the window-event handler keeps between events.
struct WindowEventState {
  // Windows that a page closed with window_hand_off and whose destroyed event has not been handled.
  // Only the recorder and the camera window are taken out again; other labels stay without effect.
  std::mutex handed_off_mutex;
  std::set<std::string, std::less<>> handed_off;

  TeleprompterSaver teleprompter;

  // Takes the label out; true when it was there. One hand-off covers exactly one close.
  bool take_handed_off(std::string_view label);
};

// Every event of every window, on the main thread.
void on_window_event(host::App& app, const host::WindowEvent& event);

// Every page load, on the main thread.
void on_page_load(host::App& app, const host::PageLoadEvent& event);

// The home window comes back after the recorder or the camera window closed, unless the page handed
// itself off, the application menu is closing the windows, or the application is quitting.
void return_to_home_after(host::App& app, std::string_view label);

// The page commands on the calling window. The destroy is queued on the event loop, so the page has its
// answer before its window goes; it is not a close request, so nothing can hold the window open.
core::VoidResult window_close_self(host::App& app, const std::string& label);
core::VoidResult window_hand_off(host::App& app, const std::string& label);
core::VoidResult window_make_key(host::App& app, const std::string& label);

}  // namespace kestrovia::shell
