#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fake_portal.h"
#include "linux/bus_service.h"

// A desktop portal of the tests' own: org.freedesktop.portal.ScreenCast on a private session bus, with
// request objects, Response signals and restore tokens, serving the streams from mutter's own
// org.gnome.Mutter.ScreenCast API, so that the compositor's real frames travel through PipeWire. What the
// person answers in the dialog is scripted.
namespace kestrovia::linux_test {

class FakeScreenCastPortal : public FakePortal {
 public:
  FakeScreenCastPortal(const std::string& bus_address, std::string pipewire_socket, std::string connector);
  ~FakeScreenCastPortal() override;

  bool ok() const { return FakePortal::ok() && owns_name_; }

  // The cursor mode the last SelectSources asked for, and its persist mode.
  std::uint32_t last_cursor_mode() const { return last_cursor_mode_; }
  std::uint32_t last_persist_mode() const { return last_persist_mode_; }
  // The restore token the last SelectSources carried (empty for none), and the Start calls so far.
  std::string last_restore_token() const {
    std::lock_guard lock(mutex_);
    return last_restore_token_;
  }
  int starts() const { return starts_; }
  // The parent window the last Start named ("" for none).
  std::string last_parent() const {
    std::lock_guard lock(parent_mutex_);
    return last_parent_;
  }
  // The compositor ends every session's streams, as when the person stops sharing.
  void stop_streams();

  // What other fakes on the same portal object need: its connection (which owns the portal's name), the
  // connection that owns the compositor's sessions, the context the portal's calls run in, the monitor.
  GDBusConnection* connection() const { return service_->connection(); }
  GDBusConnection* mutter_connection() const { return mutter_connection_; }
  GMainContext* context() const { return service_->context(); }
  const std::string& connector() const { return connector_; }
  // SelectSources on a session this fake did not make (a remote-desktop session) goes here; true when
  // it answered the call.
  std::function<bool(const std::string& session, GVariant* options, GDBusMethodInvocation* invocation)>
      select_sources_elsewhere;

 private:
  void on_call(const std::string& sender, const char* method, GVariant* parameters,
               GDBusMethodInvocation* invocation) override;
  void on_session_closed(const std::string& path) override;
  void select_sources(const std::string& sender, GVariant* parameters, GDBusMethodInvocation* invocation);
  void open_pipewire_remote(GDBusMethodInvocation* invocation);
  // The compositor's side of Start, on a thread of its own.
  void start_stream(GMainContext* context, const std::string& destination, const std::string& request,
                    const std::string& session, std::uint32_t cursor_mode);

  std::string pipewire_socket_;
  std::string connector_;
  std::unique_ptr<BusService> service_;           // the portal's own name and objects
  GDBusConnection* mutter_connection_ = nullptr;  // the compositor's sessions live as long as it does
  bool owns_name_ = false;
  std::atomic<std::uint32_t> last_cursor_mode_{0};
  std::atomic<std::uint32_t> last_persist_mode_{0};
  std::atomic<int> starts_{0};
  mutable std::mutex parent_mutex_;
  std::string last_parent_;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> mutter_sessions_;  // portal session path -> the compositor's session
  std::string last_restore_token_;
};

}  // namespace kestrovia::linux_test
