#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/screenshot_keys.h"

namespace kestrovia::platform {

// The virtual desktop's screenshot keys: a switch per id, all six on at first, with a test's switches for
// unreadable settings, a failing write and a change that applies only from the next sign-in.
class VirtualScreenshotKeys : public ScreenshotKeys {
 public:
  VirtualScreenshotKeys();

  std::optional<bool> enabled(const std::string& id) override;
  core::Result<bool> set_enabled(const std::vector<std::string>& ids, bool on) override;

  void set(const std::string& id, bool on);
  void set_unreadable(bool unreadable);
  // The next writes fail with this sentence; none: they work.
  void set_write_failure(std::optional<std::string> failure);
  void set_applies_now(bool now);
  // How many writes changed something.
  int writes();
  // A write waits until `release_writes`, so tests can overlap two of them.
  void hold_writes(bool hold);

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, bool> on_;
  bool unreadable_ = false;
  std::optional<std::string> failure_;
  bool applies_now_ = true;
  bool hold_ = false;
  int writes_ = 0;
};

}  // namespace kestrovia::platform
