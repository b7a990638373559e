#pragma once

#include <mutex>
#include <string>
#include <vector>

// Holding off the system's idle sleep while the application does long work the user is not watching.
namespace kestrovia::platform {

class IdleSleep {
 public:
  virtual ~IdleSleep() = default;
  // Asks for the hold (true) or lets it go (false). Never blocks: a backend that must talk to a service
  // does so on a thread of its own. Calls with the value already in force change nothing.
  virtual void set_held(bool held, const std::string& reason) = 0;
};

// The backend of machines without a sleep service, and of tests: it keeps what it was asked.
class VirtualIdleSleep : public IdleSleep {
 public:
  void set_held(bool held, const std::string& reason) override {
    std::lock_guard lock(mutex_);
    if (held == held_) return;
    held_ = held;
    changes_.push_back(held ? "hold:" + reason : "release");
  }
  bool held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // Every hold ("hold:" and the reason) and release, in order.
  std::vector<std::string> changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }

 private:
  mutable std::mutex mutex_;
  bool held_ = false;
  std::vector<std::string> changes_;
};

}  // namespace kestrovia::platform
