#include "platform/linux/zenity_confirm.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/spawn.h"

namespace kestrovia::platform {

namespace {

// Valid UTF-8 without NUL, written so that zenity gives it back unchanged.
void escape_valid(std::string_view text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
}

// Whether the locale this process hands its children reads text as UTF-8.
bool utf8_locale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string v(value);
    for (char& c : v) c = static_cast<char>(g_ascii_tolower(c));
    return v.find("utf-8") != std::string::npos || v.find("utf8") != std::string::npos;
  }
  return false;
}

}  // namespace

std::string zenity_text(std::string_view text) {
  // zenity undoes backslash escapes in its text ("\n", "\0", octal) and then reads it as Pango markup,
  // which fails as a whole on bytes that are not UTF-8. Markup characters become entities and a backslash
  // is written escaped; a NUL (which no argument can carry) and every byte that is not UTF-8 become U+FFFD.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const gchar* bad = nullptr;
    bool valid = g_utf8_validate(p, end - p, &bad);
    escape_valid(std::string_view(p, bad - p), out);
    if (valid) break;
    out += kReplacement;
    p = bad + 1;
  }
  return out;
}

bool ZenityConfirm::available() {
  return ::access(kZenityProgram, X_OK) == 0;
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
  std::vector<std::string> args = {program_, "--question", "--no-wrap", "--title=Kestrovia",
                                   "--text=<b>" + zenity_text(request.title) + "</b>\n\n" + zenity_text(request.message),
                                   "--ok-label=" + request.confirm, "--cancel-label=" + request.cancel,
                                   "--timeout=" + std::to_string(request.timeout.count())};
  // zenity reads its arguments in the locale's character set and refuses the whole dialog over one character
  // that set lacks (a quotation mark around a name): where the locale is not UTF-8, its own is.
  if (!utf8_locale()) args.insert(args.begin(), {"/usr/bin/env", "LC_ALL=C.UTF-8"});
  auto started = core::spawn_program(args);
  if (!started) {
    answer->abandon();
    return;
  }
  pid_t pid = *started;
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
