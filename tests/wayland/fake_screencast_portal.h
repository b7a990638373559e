#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// A desktop portal of the tests' own: org.freedesktop.portal.ScreenCast on a private session bus, with
// request objects, Response signals and restore tokens, serving the streams from mutter's own
// org.gnome.Mutter.ScreenCast API, so that the compositor's real frames travel through PipeWire. What the
// person answers in the dialog is scripted.
namespace kestrovia::linux_test {

class FakeScreenCastPortal {
 public:
  FakeScreenCastPortal(const std::string& bus_address, std::string pipewire_socket, std::string connector);
  ~FakeScreenCastPortal();
  FakeScreenCastPortal(const FakeScreenCastPortal&) = delete;
  FakeScreenCastPortal& operator=(const FakeScreenCastPortal&) = delete;

  bool ok() const { return owns_name_; }

  // The person refuses the next dialogs (SelectSources answers 1) while this is set.
  void set_refusing(bool refuse) { refusing_ = refuse; }
  // The dialog never answers (no Response) while this is set.
  void set_silent(bool silent) { silent_ = silent; }
  // The person takes their time, as in a real desktop's dialog: while this is set, the next dialogs wait
  // unanswered until release_dialogs() approves them.
  void set_holding(bool hold) { holding_ = hold; }
  // Dialogs waiting for the person now.
  int held() const;
  void release_dialogs();
  // SelectSources calls that showed the dialog (no valid restore token), and those a token spared.
  int dialogs() const { return dialogs_; }
  int restored() const { return restored_; }
  // The cursor mode the last SelectSources asked for, and its persist mode.
  std::uint32_t last_cursor_mode() const { return last_cursor_mode_; }
  std::uint32_t last_persist_mode() const { return last_persist_mode_; }
  // Sessions the application has not closed.
  int open_sessions() const;
  // The compositor ends every session's streams, as when the person stops sharing.
  void stop_streams();

  // What other fakes on the same portal object need: its connection (which owns the portal's name), the
  // connection that owns the compositor's sessions, the context the portal's calls run in, the monitor.
  GDBusConnection* connection() const { return connection_; }
  GDBusConnection* mutter_connection() const { return mutter_connection_; }
  GMainContext* context() const { return context_; }
  const std::string& connector() const { return connector_; }
  // SelectSources on a session this fake did not make (a remote-desktop session) goes here; true when
  // it answered the call.
  std::function<bool(const std::string& session, GVariant* options, GDBusMethodInvocation* invocation)>
      select_sources_elsewhere;

  struct Impl;

 private:
  std::string address_;
  std::string pipewire_socket_;
  std::string connector_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;         // the portal's own name and objects
  GDBusConnection* mutter_connection_ = nullptr;  // the compositor's sessions live as long as it does
  std::thread thread_;
  bool owns_name_ = false;
  guint object_ = 0;
  std::atomic<bool> refusing_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> holding_{false};
  std::vector<std::pair<std::string, std::string>> held_;  // (caller, request path), under mutex_
  std::atomic<int> dialogs_{0};
  std::atomic<int> restored_{0};
  std::atomic<std::uint32_t> last_cursor_mode_{0};
  std::atomic<std::uint32_t> last_persist_mode_{0};

  mutable std::mutex mutex_;
  std::set<std::string> tokens_;  // restore tokens given and not yet used
  int next_token_ = 0;
  struct PortalSession {
    guint object = 0;
    std::string mutter_session;
  };
  std::map<std::string, PortalSession> sessions_;  // by portal session path
  std::vector<std::thread> starts_;

  friend struct Impl;
};

}  // namespace kestrovia::linux_test
