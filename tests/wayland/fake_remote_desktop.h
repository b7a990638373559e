#pragma once

#include <gio/gio.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "fake_portal.h"
#include "fake_screencast_portal.h"

// The portal's org.freedesktop.portal.RemoteDesktop, beside the fake ScreenCast on the same portal object:
// sessions with the pointer device and, when asked, the monitor, restore tokens, and the pointer's
// motion and axis calls served by mutter's own org.gnome.Mutter.RemoteDesktop API, so that the events
// reach the compositor's real clients. What the person answers in the dialog (at Start) is scripted.
namespace kestrovia::linux_test {

class FakeRemoteDesktop : public FakePortal {
 public:
  explicit FakeRemoteDesktop(FakeScreenCastPortal& portal);
  ~FakeRemoteDesktop() override;

  // The person shares the screens but leaves "Allow remote interaction" off, as GNOME's dialog has it at
  // first: Start succeeds with no devices while this is set.
  void set_no_interaction(bool none) { no_interaction_ = none; }
  std::uint32_t last_persist_mode() const { return last_persist_mode_; }
  // Pointer events passed on to the compositor.
  int axis_events() const { return axis_events_; }
  int motion_events() const { return motion_events_; }
  // The compositor ends every session, as when the person stops the remote control.
  void end_sessions();

 private:
  struct Session {
    std::uint32_t devices = 0;
    bool monitors = false;
    std::string token;                             // the restore token SelectDevices brought
    std::string mutter_session;                    // the compositor's remote-desktop session, once started
    std::map<std::uint32_t, std::string> streams;  // PipeWire node -> the compositor's stream object
  };

  void on_call(const std::string& sender, const char* method, GVariant* parameters,
               GDBusMethodInvocation* invocation) override;
  void on_session_created(const std::string& path, const std::string& owner) override;
  void on_session_closed(const std::string& path) override;
  // SelectSources of the ScreenCast interface on one of this fake's sessions: the monitor joins it.
  bool select_sources(const std::string& session, GVariant* options, GDBusMethodInvocation* invocation);
  // The compositor's side of Start, on a thread of its own.
  void start_session(GMainContext* context, const std::string& destination, const std::string& request,
                     const std::string& session);
  // The pointer's calls, passed on to the compositor's session.
  void notify(const std::string& session, const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);

  FakeScreenCastPortal& portal_;
  std::atomic<bool> no_interaction_{false};
  std::atomic<std::uint32_t> last_persist_mode_{0};
  std::atomic<int> axis_events_{0};
  std::atomic<int> motion_events_{0};

  mutable std::mutex mutex_;
  std::map<std::string, Session> sessions_;  // by portal session path
};

}  // namespace kestrovia::linux_test
