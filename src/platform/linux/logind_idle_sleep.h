#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/idle_sleep.h"

namespace kestrovia::platform {

// systemd-logind's "idle" inhibitor: the lock lasts as long as the descriptor logind hands back stays
// open. The D-Bus calls run on the backend's own thread, so a caller on the main thread never waits on
// the bus.
class LogindIdleSleep : public IdleSleep {
 public:
  // None when no system bus answers or logind is not on it. `address`: a bus of the caller's own in place
  // of the system bus (tests).
  static std::shared_ptr<LogindIdleSleep> connect(const std::optional<std::string>& address = std::nullopt);
  ~LogindIdleSleep() override;

  void set_held(bool held, const std::string& reason) override;

 private:
  explicit LogindIdleSleep(void* connection);
  void run();

  void* connection_;  // GDBusConnection*
  std::mutex mutex_;
  std::condition_variable changed_;
  bool wanted_ = false;
  std::string reason_;
  bool stopping_ = false;
  int fd_ = -1;  // the inhibitor while held; touched only by the thread
  std::thread thread_;
};

}  // namespace kestrovia::platform
