#include "platform/linux/zenity_confirm.h"

#include <cerrno>
#include <csignal>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrovia::platform {

namespace {

constexpr const char* kZenity = "/usr/bin/zenity";

// The dialog's texts are markup for zenity: what the assistant named must show as it stands.
std::string escape_markup(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

bool ZenityConfirm::available() {
  return ::access(kZenity, X_OK) == 0;
}

ZenityConfirm::~ZenityConfirm() {
  std::vector<Dialog> dialogs;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dialogs.swap(dialogs_);
  }
  for (auto& d : dialogs) d.thread.join();
}

void ZenityConfirm::reap_finished() {
  for (auto it = dialogs_.begin(); it != dialogs_.end();) {
    if (*it->done) {
      it->thread.join();
      it = dialogs_.erase(it);
    } else {
      ++it;
    }
  }
}

void ZenityConfirm::ask(const ConfirmRequest& request, std::shared_ptr<ConfirmAnswer> answer) {
  std::vector<std::string> args = {
      kZenity,
      "--question",
      "--no-wrap",
      "--title=Kestrovia",
      "--text=<b>" + escape_markup(request.title) + "</b>\n\n" + escape_markup(request.message),
      "--ok-label=" + request.confirm,
      "--cancel-label=" + request.cancel,
      "--timeout=" + std::to_string(request.timeout.count())};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, kZenity, nullptr, nullptr, argv.data(), environ) != 0) {
    answer->abandon();
    return;
  }
  auto done = std::make_shared<bool>(false);
  std::lock_guard lock(mutex_);
  reap_finished();
  std::thread waiter([this, pid, answer, done] {
    int status = 0;
    while (true) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) {
        answer->abandon();
        break;
      }
      bool stop;
      {
        std::lock_guard l(mutex_);
        stop = stopping_;
      }
      // A question nobody waits for any more, or an application that is ending, closes its dialog.
      if (stop || answer->withdrawn()) ::kill(pid, SIGTERM);
      answer->wait_withdrawn(std::chrono::milliseconds(200));
    }
    answer->give(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::lock_guard l(mutex_);
    *done = true;
  });
  dialogs_.push_back({std::move(waiter), done});
}

}  // namespace kestrovia::platform
