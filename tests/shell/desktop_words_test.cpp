// The sentences a person reads on the Linux desktop name its own programs, settings and keys.

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "av/transcription_file.h"
#include "capture/watchdog.h"
#include "common/wire.h"
#include "platform/desktop_words.h"
#include "shortcuts/change.h"
#include "shortcuts/keys.h"
#include "support/test_app.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

// Words of another desktop that no Linux sentence may contain; expect_own_words checks for each
// one with a plain substring search.
constexpr std::string_view kOtherDesktop[] = {
    "macOS", "Mac", "Finder", "Spotlight", "System Settings", "Privacy & Security", "⌘", "⌃", "⌥", "⇧"};

void expect_own_words(const std::string& sentence) {
  for (auto other : kOtherDesktop) {
    EXPECT_EQ(sentence.find(other), std::string::npos) << other << " in: " << sentence;
  }
}

TEST(DesktopWords, LinuxSentencesNameTheDesktopsOwnThings) {
  TempDir dir;
  auto opener = dir.path() / "opener";
  // A script that only exits with status 3 is named as the settings opener, so opening keyboard
  // settings fails with a message that includes its path. The variable is removed again as soon as
  // the cases are built.
  std::ofstream(opener) << "#!/bin/sh\nexit 3\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  setenv("KESTROVIA_SETTINGS_OPENER", opener.c_str(), 1);

  // ScopedDesktopWords makes the Linux vocabulary current until the scope ends. The next test
  // shows the virtual vocabulary coming back afterwards.
  platform::ScopedDesktopWords linux_words(platform::kLinuxDesktopWords);
  std::atomic<bool> cancel{false};
  av::TranscribeOptions no_models;
  // The model root points at a directory that is never created, so transcription fails on the
  // language before it reads the media.
  no_models.model_root = dir.path() / "models";
  struct Case {
    std::string sentence;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {capture::capture_timed_out("start", 10ms).message,
       "The desktop\u2019s screen capture isn\u2019t responding right now. It usually comes back within a minute or "
       "two."},
      {shortcuts::shortcuts_open_keyboard_settings().error().message,
       "Settings could not be opened: Launcher " + opener.string() + " failed with a non-zero exit status"},
      {av::transcribe_file(dir.path() / "none.mp4", "xx_YY", cancel, {}, no_models).error().message,
       "xx_YY cannot be recognised on this computer"},
      {shortcuts::keys_display("Ctrl+Alt+Shift+Cmd+ArrowLeft"), "Ctrl+Alt+Shift+Super+Left"},
      {shortcuts::keys_display("Cmd+PageDown"), "Super+Page Down"},
      {shortcuts::keys_display("Alt+Numpad1"), "Alt+Keypad 1"},
      // What an assistant relays when the desktop has not granted a permission.
      {std::string(common::failure_default_text(common::FailureKind::Permission)),
       "Kestrovia needs a permission that the desktop has not granted. Ask the person to allow it in Settings \u2192 "
       "Privacy."},
  };
  unsetenv("KESTROVIA_SETTINGS_OPENER");
  for (const auto& c : cases) {
    EXPECT_EQ(c.sentence, c.expected);
    expect_own_words(c.sentence);
  }
  // Every word of the vocabulary, as the sentences take them.
  const auto& w = platform::kLinuxDesktopWords;
  // Each word of the vocabulary is also checked on its own, including words that none of the
  // sentences above use.
  for (auto word :
       {w.system, w.system_start, w.settings, w.screenshots_keys_pane, w.file_manager, w.file_manager_search,
        w.search_launcher, w.this_computer, w.sound_system_start, w.recording_unsupported, w.accessibility_title,
        w.accessibility_body, w.ctrl, w.alt, w.shift, w.cmd}) {
    expect_own_words(std::string(word));
  }
}

TEST(DesktopWords, TheVirtualDesktopKeepsItsSentencesAndTheScopeEnds) {
  {
    platform::ScopedDesktopWords linux_words(platform::kLinuxDesktopWords);
    // Inside the scope, keys use Linux names joined with "+". Once the scope ends, desktop_words()
    // is again the virtual vocabulary, with symbol key names and the virtual timeout message.
    EXPECT_EQ(shortcuts::keys_display("Ctrl+Cmd+KeyQ"), "Ctrl+Super+Q");
  }
  EXPECT_EQ(&platform::desktop_words(), &platform::kVirtualDesktopWords);
  EXPECT_EQ(shortcuts::keys_display("Ctrl+Cmd+KeyQ"), "⌃⌘Q");
  EXPECT_EQ(capture::capture_timed_out("start", 10ms).message, capture::kNotResponding);
}

}  // namespace
}  // namespace kestrovia::testing
