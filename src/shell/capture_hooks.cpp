#include "shell/capture_hooks.h"

#include <memory>
#include <set>

#include <fmt/format.h>

#include "capture/capture_state.h"
#include "capture/microphone.h"
#include "capture/own_windows.h"
#include "capture/recording_engine.h"
#include "capture/recording_start.h"
#include "host/gtk/gtk_host.h"
#include "page_api/windows.h"
#include "platform/virtual/virtual_desktop.h"
#include "platform/wayland/portal_request.h"

namespace kestrovia::shell {

using namespace page_api;

namespace {

// A window on an X server is known by the id the server gives it, which is what the desktop's window list
// reports. The headless host has no window numbers of its own; the virtual desktop gives each label a stable
// one and lists the host's windows under it, so the capture filters and the registry agree.
std::int64_t window_number(host::Host& host, const std::string& label) {
  if (auto* gtk = dynamic_cast<host::GtkHost*>(&host)) {
    if (auto id = gtk->x_window_id(label)) return static_cast<std::int64_t>(id);
  }
  return platform::VirtualDesktop::own_window_number(label);
}

std::shared_ptr<platform::VirtualDesktop> virtual_desktop(host::App& app) {
  return std::dynamic_pointer_cast<platform::VirtualDesktop>(app.platform.capture);
}

platform::ShareableWindow shareable(host::Host& host, const host::WindowInfo& w) {
  platform::ShareableWindow out;
  out.id = static_cast<std::uint32_t>(window_number(host, w.label));
  auto at = w.position.value_or(host::Position{});
  out.frame = {at.x, at.y, w.size.width, w.size.height};
  out.title = w.options.title;
  out.layer = w.native.level;
  out.on_screen = w.visible && !w.minimized;
  return out;
}

}  // namespace

core::VoidResult capture_setup(host::App& app) {
  if (auto r = app.states.manage(std::make_shared<capture::CaptureState>()); !r) return r;
  if (auto r = app.states.manage(std::make_shared<capture::OwnWindows>()); !r) return r;
  if (auto r = app.states.manage(std::make_shared<capture::RecordingEngine>()); !r) return r;
  if (auto r = app.states.manage(std::make_shared<capture::MicMeter>()); !r) return r;
  if (auto hooks = app.states.try_get<WindowHooks>()) {
    // A new window of the application joins a running display recording that lets them in.
    auto created = [&app](const std::string& label, std::int64_t number) {
      if (capture::own_window_created(app, label, number)) {
        app.runtime.spawn_blocking([&app] { capture::recording_let_own_windows_in(app); });
      }
    };
    auto* gtk = dynamic_cast<host::GtkHost*>(&app.host);
    if (!gtk) {
      hooks->note_own_window = [&app, created](const std::string& label) {
        created(label, window_number(app.host, label));
      };
    } else {
      // The X server gives a window its id when the window is first shown, after the factory has built it:
      // the window is noted then (both steps run on the main thread).
      auto waiting = std::make_shared<std::set<std::string>>();
      hooks->note_own_window = [gtk, created, waiting](const std::string& label) {
        if (auto id = gtk->x_window_id(label)) {
          created(label, static_cast<std::int64_t>(id));
        } else {
          waiting->insert(label);
        }
      };
      gtk->set_x_window_listener([created, waiting](const std::string& label, std::uint64_t id) {
        if (waiting->erase(label)) created(label, static_cast<std::int64_t>(id));
      });
    }
  }
  // The desktop portal's dialogs belong to the application's window that has the keyboard, else to its
  // newest window on screen: the desktop then shows them over that window.
  if (auto* gtk = dynamic_cast<host::GtkHost*>(&app.host)) {
    platform::portal::set_dialog_parent_provider([gtk] {
      std::uint64_t chosen = 0;
      for (const auto& w : gtk->windows()) {
        if (!w.visible) continue;
        const std::uint64_t id = gtk->x_window_id(w.label);
        if (id == 0) continue;
        if (w.focused) return fmt::format("x11:{:x}", id);
        chosen = id;
      }
      return chosen ? fmt::format("x11:{:x}", chosen) : std::string();
    });
  }
  if (auto desktop = virtual_desktop(app)) {
    desktop->set_own_windows_provider([&host = app.host] {
      std::vector<platform::ShareableWindow> out;
      for (const auto& w : host.windows()) out.push_back(shareable(host, w));
      return out;
    });
  }
  return {};
}

void capture_teardown(host::App& app) {
  // A start still counting down when the application quits is cancelled: it must not begin a recording on
  // a desktop that is going away, and its countdown ends at its next look at the flag.
  if (auto state = app.states.try_get<capture::CaptureState>()) (void)capture::capture_cancel_pending_start(*state);
  if (auto* gtk = dynamic_cast<host::GtkHost*>(&app.host)) {
    gtk->set_x_window_listener(nullptr);
    platform::portal::set_dialog_parent_provider(nullptr);
  }
  if (auto desktop = virtual_desktop(app)) desktop->set_own_windows_provider(nullptr);
}

void capture_window_destroyed(host::App& app, const std::string& label) {
  if (auto own = app.states.try_get<capture::OwnWindows>()) own->forget(label);
}

void mic_meter_window_destroyed(host::App& app, const std::string& label) {
  if (label != "home" && label != "recorder") return;
  if (auto meters = app.states.try_get<capture::MicMeter>()) {
    app.runtime.spawn_blocking([meters, label] { meters->stop(label); });
  }
}

}  // namespace kestrovia::shell
