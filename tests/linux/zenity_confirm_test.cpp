// The confirmation dialogs through zenity, with a zenity of the test's own: the text the person reads is
// the text that was asked, whatever it holds, and a dialog that stops mattering closes.

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <glib.h>
#include <gtest/gtest.h>

#include "platform/linux/zenity_confirm.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "proc_view.h"
#include "support/test_app.h"

namespace kestrovia::linux_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What zenity shows for its --text: backslash escapes undone (g_strcompress), then read as Pango markup,
// which is GMarkup inside <markup>; the person reads the text between the tags. Nullopt when the markup
// does not parse (zenity then shows its own generic question).
std::optional<std::string> shown_text(const std::string& argument) {
  gchar* compressed = g_strcompress(argument.c_str());
  std::string markup = std::string("<markup>") + compressed + "</markup>";
  g_free(compressed);
  std::string text;
  GMarkupParser parser{};
  parser.text = [](GMarkupParseContext*, const gchar* t, gsize n, gpointer out, GError**) {
    static_cast<std::string*>(out)->append(t, n);
  };
  GMarkupParseContext* context = g_markup_parse_context_new(&parser, G_MARKUP_DEFAULT_FLAGS, &text, nullptr);
  bool parsed = g_markup_parse_context_parse(context, markup.data(), static_cast<gssize>(markup.size()), nullptr) &&
                g_markup_parse_context_end_parse(context, nullptr);
  g_markup_parse_context_free(context);
  if (!parsed) return std::nullopt;
  return text;
}

class ZenityDialog : public ::testing::Test {
 protected:
  // A zenity that writes its arguments (each ended by a NUL) and its process id, then runs `rest`.
  fs::path fake_zenity(const std::string& rest) {
    auto program = dir_.path() / "zenity";
    std::ofstream script(program);
    script << "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" << args_.string() << "'\necho \"$LC_ALL\" > '"
           << locale_.string() << "'\necho $$ > '" << pid_.string()
           << ".tmp'\nmv '" << pid_.string() << ".tmp' '" << pid_.string() << "'\n"
           << rest << "\n";
    script.close();
    ::chmod(program.c_str(), 0700);
    return program;
  }

  std::vector<std::string> arguments() {
    auto raw = testing::read_text(args_);
    std::vector<std::string> out;
    for (std::size_t at = 0; at < raw.size();) {
      auto end = raw.find('\0', at);
      out.push_back(raw.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  static platform::ConfirmAnswer::State wait_answer(platform::ConfirmAnswer& answer) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    auto state = platform::ConfirmAnswer::State::Waiting;
    while (state == platform::ConfirmAnswer::State::Waiting && std::chrono::steady_clock::now() < deadline) {
      state = answer.wait_for(100ms);
    }
    return state;
  }

  testing::TempDir dir_;
  fs::path args_ = dir_.path() / "args";
  fs::path pid_ = dir_.path() / "pid";
  fs::path locale_ = dir_.path() / "locale";
};

// zenity reads its arguments in the locale's character set: without a UTF-8 locale it would refuse a question
// holding a curly quote, so it is given one; a UTF-8 locale of the person's own is left as it is.
TEST_F(ZenityDialog, ItsArgumentsAreReadAsUtf8WhateverTheLocale) {
  struct Case {
    const char* lc_all;
    const char* lang;
    std::string seen;  // LC_ALL as zenity finds it
  };
  const std::vector<Case> cases = {
      {"", "C", "C.UTF-8"},
      {"", "", "C.UTF-8"},
      {"POSIX", "de_DE.UTF-8", "C.UTF-8"},
      {"", "de_DE.UTF-8", ""},
      {"fr_FR.utf8", "C", "fr_FR.utf8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("LC_ALL=") + c.lc_all + " LANG=" + c.lang);
    testing::ScopedEnv env;
    env.set("LC_ALL", c.lc_all);
    env.set("LC_CTYPE", "");
    env.set("LANG", c.lang);
    platform::ZenityConfirm zenity(fake_zenity("exit 0").string());
    auto answer = std::make_shared<platform::ConfirmAnswer>();
    zenity.ask({"Move “clip.mp4” to the Trash?", "m", "Move", "Cancel", 120s}, answer);
    ASSERT_EQ(wait_answer(*answer), platform::ConfirmAnswer::State::Confirmed);
    auto seen = testing::read_text(locale_);
    EXPECT_EQ(seen.substr(0, seen.find('\n')), c.seen);
    EXPECT_EQ(arguments().front(), "--question") << "zenity is given its arguments unchanged";
  }
}

TEST_F(ZenityDialog, ThePersonReadsTheTextAsItWasAsked) {
  struct Case {
    std::string title, message;
  };
  const std::vector<Case> cases = {
      {"Allow Acme\\0 helper to use Kestrovia?", "It can capture your screen."},
      {"Allow a\\nb\\tc\\101\\\\ to use Kestrovia?", "ends in a backslash \\"},
      {"Move “<b>x</b> & <i>y</i>” to the Trash?", "a &amp; b &lt;c&gt;"},
      {std::string("Allow a\x01z\x1b to use it?"), "\"quotes\" and 'apostrophes'"},
  };
  for (const auto& c : cases) {
    platform::ZenityConfirm zenity(fake_zenity("exit 0").string());
    auto answer = std::make_shared<platform::ConfirmAnswer>();
    zenity.ask({c.title, c.message, "Allow", "Don't Allow", 120s}, answer);
    ASSERT_EQ(wait_answer(*answer), platform::ConfirmAnswer::State::Confirmed) << c.title;
    std::optional<std::string> text;
    for (const auto& a : arguments()) {
      if (a.starts_with("--text=")) text = shown_text(a.substr(7));
    }
    EXPECT_EQ(text, c.title + "\n\n" + c.message);
  }

  // A NUL cannot travel in an argument, nor can bytes that are not UTF-8 be read as markup: each shows as
  // U+FFFD, and the rest of the text still reaches the person.
  platform::ZenityConfirm zenity(fake_zenity("exit 1").string());
  auto answer = std::make_shared<platform::ConfirmAnswer>();
  zenity.ask({std::string("a\0b\xFFz", 5), "m", "Allow", "Don't Allow", 120s}, answer);
  ASSERT_EQ(wait_answer(*answer), platform::ConfirmAnswer::State::Refused);
  auto args = arguments();
  auto text = std::find_if(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--text="); });
  ASSERT_NE(text, args.end());
  EXPECT_EQ(shown_text(text->substr(7)),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "z\n\nm");
}

TEST_F(ZenityDialog, ADialogThatStopsMatteringClosesThoughItsAskerBlocksInterrupts) {
  auto program = fake_zenity("exec /bin/sleep 60");
  std::optional<platform::ZenityConfirm> zenity(std::in_place, program.string());
  auto answer = std::make_shared<platform::ConfirmAnswer>();
  // The asking thread blocks SIGINT and SIGTERM, as threads of an application that takes its interrupts
  // on one thread of its own do.
  std::thread asker([&] {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
    zenity->ask({"Allow Acme?", "m", "Allow", "Don't Allow", 120s}, answer);
  });
  asker.join();
  auto pid = wait_pid_file(pid_);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(wait_runs(*pid, "/bin/sleep"));
  EXPECT_EQ(proc_status_field(*pid, "SigBlk"), "0000000000000000");
  // The new program shows in /proc before the exec has closed the shell's own close-on-exec descriptors:
  // only the three standard ones stay.
  std::set<int> fds;
  EXPECT_TRUE(kestrovia::testing::eventually([&] { return (fds = proc_descriptors(*pid)) == std::set<int>{0, 1, 2}; }))
      << fds.size() << " descriptors";

  answer->withdraw();
  auto state = wait_answer(*answer);
  if (state == platform::ConfirmAnswer::State::Waiting) ::kill(*pid, SIGKILL);  // lets the dialog's thread end
  EXPECT_EQ(state, platform::ConfirmAnswer::State::Refused);
  zenity.reset();
}

}  // namespace
}  // namespace kestrovia::linux_test
