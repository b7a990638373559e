#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/confirm.h"

namespace kestrovia::platform {

// Confirmation dialogs shown by the desktop's zenity program, one child process a question. Each dialog
// has a thread of this object that waits for the process; the destructor ends the dialogs still shown and
// joins those threads.
class ZenityConfirm : public ConfirmPrompt {
 public:
  ZenityConfirm() = default;
  ~ZenityConfirm() override;
  void ask(const ConfirmRequest& request, std::shared_ptr<ConfirmAnswer> answer) override;

  static bool available();

 private:
  void reap_finished();

  struct Dialog {
    std::thread thread;
    std::shared_ptr<bool> done;
  };
  std::mutex mutex_;
  std::vector<Dialog> dialogs_;
  bool stopping_ = false;
};

}  // namespace kestrovia::platform
