#pragma once

#include <gio/gio.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_screencast_portal.h"

// The portal's org.freedesktop.portal.RemoteDesktop, beside the fake ScreenCast on the same portal object:
// sessions with the pointer device and, when asked, the monitor, restore tokens, and the pointer's
// motion and axis calls served by mutter's own org.gnome.Mutter.RemoteDesktop API, so that the events
// reach the compositor's real clients. What the person answers in the dialog (at Start) is scripted.
namespace kestrovia::linux_test {

class FakeRemoteDesktop {
 public:
  explicit FakeRemoteDesktop(FakeScreenCastPortal& portal);
  ~FakeRemoteDesktop();
  FakeRemoteDesktop(const FakeRemoteDesktop&) = delete;
  FakeRemoteDesktop& operator=(const FakeRemoteDesktop&) = delete;

  bool ok() const { return object_ != 0; }
  // The person refuses the next dialogs (Start answers 1) while this is set.
  void set_refusing(bool refuse) { refusing_ = refuse; }
  // The dialog never answers while this is set.
  void set_silent(bool silent) { silent_ = silent; }
  // The person shares the screens but leaves "Allow remote interaction" off, as GNOME's dialog has it at
  // first: Start succeeds with no devices while this is set.
  void set_no_interaction(bool none) { no_interaction_ = none; }
  // Starts that showed the dialog (no valid restore token), and those a token spared.
  int dialogs() const { return dialogs_; }
  int restored() const { return restored_; }
  std::uint32_t last_persist_mode() const { return last_persist_mode_; }
  // Pointer events passed on to the compositor.
  int axis_events() const { return axis_events_; }
  int motion_events() const { return motion_events_; }
  int open_sessions() const;
  // The compositor ends every session, as when the person stops the remote control.
  void end_sessions();

  struct Impl;

 private:
  FakeScreenCastPortal& portal_;
  guint object_ = 0;
  std::atomic<bool> refusing_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> no_interaction_{false};
  std::atomic<int> dialogs_{0};
  std::atomic<int> restored_{0};
  std::atomic<std::uint32_t> last_persist_mode_{0};
  std::atomic<int> axis_events_{0};
  std::atomic<int> motion_events_{0};

  mutable std::mutex mutex_;
  std::set<std::string> tokens_;  // restore tokens given and not yet used
  int next_token_ = 0;
  struct Session {
    guint object = 0;
    std::uint32_t devices = 0;
    bool monitors = false;
    std::string token;                             // the restore token SelectDevices brought
    std::string mutter_session;                    // the compositor's remote-desktop session, once started
    std::map<std::uint32_t, std::string> streams;  // PipeWire node -> the compositor's stream object
  };
  std::map<std::string, Session> sessions_;  // by portal session path
  std::vector<std::thread> starts_;

  friend struct Impl;
};

}  // namespace kestrovia::linux_test
