#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake_portal.h"
#include "linux/bus_service.h"

// org.freedesktop.portal.GlobalShortcuts of the tests' own, served beside the fake ScreenCast portal on the
// connection that owns the portal's name: sessions, request objects and Response signals, a dialog whose
// answer is scripted or held until the test gives it, the shortcuts the desktop keeps for the application between
// sessions, and Activated and Deactivated sent on the test's word. Its calls are answered on a thread of its own.
namespace kestrovia::linux_test {

class FakeGlobalShortcuts : public FakePortal {
 public:
  explicit FakeGlobalShortcuts(GDBusConnection* portal_connection);
  ~FakeGlobalShortcuts() override;

  // The dialogs wait for the test's word (answer_held) while this is set.
  void set_holding(bool hold) { holding_ = hold; }
  // Waits until a dialog is held; false after `limit`.
  bool wait_held(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The person answers every held dialog: accepts its preferred keys, or refuses.
  void answer_held(bool accept);
  // BindShortcuts calls (dialogs shown) so far.
  int binds() const { return binds_; }
  // The preferred trigger of every action the last BindShortcuts named ("" when it named none).
  std::map<std::string, std::string> preferred() const;
  // Forgets what the desktop kept, as if the application had never bound anything.
  void forget();

  // The person presses (true) or releases (false) the keys of `id`: Activated or Deactivated to the
  // newest session that has `id` bound. False when there is none.
  bool activate(const std::string& id, bool pressed);
  // The newest session's owner and path, for a test that speaks in the portal's place.
  std::pair<std::string, std::string> newest_session() const;

 private:
  void on_call(const std::string& sender, const char* method, GVariant* parameters,
               GDBusMethodInvocation* invocation) override;
  void on_session_created(const std::string& path, const std::string& owner) override;
  void on_session_closed(const std::string& path) override;
  void bind_shortcuts(const std::string& sender, const std::string& request, GVariant* parameters);

  BusLoop loop_;
  std::atomic<bool> holding_{false};
  std::atomic<int> binds_{0};

  mutable std::mutex mutex_;
  std::map<std::string, std::string> preferred_;
  std::map<std::string, std::string> kept_;  // id -> trigger the desktop keeps for the application
  struct Session {
    std::string owner;
    std::uint64_t order = 0;
  };
  std::map<std::string, Session> sessions_;  // by path
  std::uint64_t next_order_ = 0;
  struct Held {
    std::string destination;
    std::string request;
    std::map<std::string, std::string> wanted;
  };
  std::vector<Held> held_;
  std::condition_variable held_changed_;
};

}  // namespace kestrovia::linux_test
