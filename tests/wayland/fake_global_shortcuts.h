#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// org.freedesktop.portal.GlobalShortcuts of the tests' own, served beside the fake ScreenCast portal on the
// connection that owns the portal's name: sessions, request objects and Response signals, a dialog whose
// answer is scripted or held until the test gives it, the shortcuts the desktop keeps for the application between
// sessions, and Activated and Deactivated sent on the test's word. Its calls are answered on a thread of its own.
namespace kestrovia::linux_test {

class FakeGlobalShortcuts {
 public:
  explicit FakeGlobalShortcuts(GDBusConnection* portal_connection);
  ~FakeGlobalShortcuts();
  FakeGlobalShortcuts(const FakeGlobalShortcuts&) = delete;
  FakeGlobalShortcuts& operator=(const FakeGlobalShortcuts&) = delete;

  bool ok() const { return object_ != 0; }

  // The person refuses the next dialogs (BindShortcuts answers 1) while this is set.
  void set_refusing(bool refuse) { refusing_ = refuse; }
  // The dialog never answers while this is set.
  void set_silent(bool silent) { silent_ = silent; }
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

  struct Impl;

 private:
  GDBusConnection* connection_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  guint object_ = 0;
  std::atomic<bool> refusing_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> holding_{false};
  std::atomic<int> binds_{0};

  mutable std::mutex mutex_;
  std::map<std::string, std::string> preferred_;
  std::map<std::string, std::string> kept_;  // id -> trigger the desktop keeps for the application
  struct Session {
    std::string owner;
    std::uint64_t order = 0;
    guint object = 0;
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

  friend struct Impl;
};

}  // namespace kestrovia::linux_test
