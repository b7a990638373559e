#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/confirm.h"

namespace kestrovia::platform {

// Confirmation dialogs shown by the desktop's zenity program, one child process a question. Each dialog
// has a thread of this object that waits for the process; the destructor ends the dialogs still shown and
// joins those threads.
inline constexpr const char* kZenityProgram = "/usr/bin/zenity";

// `text` as zenity's --text must carry it for the person to read exactly that text.
std::string zenity_text(std::string_view text);

class ZenityConfirm : public ConfirmPrompt {
 public:
  explicit ZenityConfirm(std::string program = kZenityProgram) : program_(std::move(program)) {}
  ~ZenityConfirm() override;
  void ask(const ConfirmRequest& request, std::shared_ptr<ConfirmAnswer> answer) override;

  static bool available();

 private:
  void reap_finished();

  struct Dialog {
    std::thread thread;
    std::shared_ptr<bool> done;
  };
  std::string program_;
  std::mutex mutex_;
  std::vector<Dialog> dialogs_;
  bool stopping_ = false;
};

}  // namespace kestrovia::platform
