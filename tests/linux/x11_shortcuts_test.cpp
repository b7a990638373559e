// Global shortcuts as key grabs on a private X server: presses typed through XTest reach the handler, the
// lock keys change nothing, and a combination another client holds is refused.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/linux/x11_global_shortcuts.h"
#include "x_keys.h"
#include "xvfb_suite.h"

namespace kestrovia::linux_test {
namespace {

using namespace std::chrono_literals;

class X11Shortcuts : public XvfbSuite<320, 240> {
 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    if (!ready()) return;
    keys_ = std::make_unique<XKeys>(server_->display());
    ASSERT_TRUE(keys_->ok());
    auto opened = platform::X11GlobalShortcuts::open(server_->display());
    ASSERT_TRUE(opened) << opened.error().message;
    grabs_ = *opened;
  }

  std::function<void(bool)> recorder() {
    return [this](bool pressed) {
      std::lock_guard lock(mutex_);
      heard_.push_back(pressed);
      changed_.notify_all();
    };
  }

  // What the handler heard once `count` keys have come (or the wait has run out).
  std::vector<bool> heard(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return heard_.size() >= count; });
    return std::exchange(heard_, {});
  }

  static platform::Accelerator accel(const char* text) { return *platform::parse_accelerator(text); }

  std::unique_ptr<XKeys> keys_;
  std::shared_ptr<platform::X11GlobalShortcuts> grabs_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> heard_;
};

TEST_F(X11Shortcuts, TypedKeysReachTheHandlerWhateverTheLockKeys) {
  ASSERT_TRUE(grabs_->grab(accel("Ctrl+Shift+KeyK"), recorder()));
  keys_->type({"Control_L", "Shift_L", "k"});
  EXPECT_EQ(heard(2), (std::vector<bool>{true, false}));

  keys_->tap("Caps_Lock");
  keys_->type({"Control_L", "Shift_L", "k"});
  keys_->tap("Caps_Lock");
  EXPECT_EQ(heard(2), (std::vector<bool>{true, false})) << "CapsLock on";

  // Other modifiers make another combination; Super is the key the texts call Cmd.
  ASSERT_TRUE(grabs_->grab(accel("Cmd+Digit3"), recorder()));
  keys_->type({"Control_L", "k"});
  keys_->type({"Super_L", "3"});
  EXPECT_EQ(heard(2), (std::vector<bool>{true, false}));

  grabs_->release(accel("Ctrl+Shift+KeyK"));
  EXPECT_TRUE(keys_->grab("k", {"Control", "Shift"})) << "let go: another client may take it";
}

TEST_F(X11Shortcuts, AKeyAnotherClientHoldsIsRefused) {
  ASSERT_TRUE(keys_->grab("j", {"Control", "Mod1"}));
  auto refused = grabs_->grab(accel("Ctrl+Alt+KeyJ"), recorder());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "taken by another program");
  // None of the lock-key variants stayed behind: grabbing once more is refused the same way, not as ours.
  EXPECT_EQ(grabs_->grab(accel("Ctrl+Alt+KeyJ"), recorder()).error().message, "taken by another program");
  EXPECT_TRUE(grabs_->grab(accel("Ctrl+Alt+KeyL"), recorder()));
  EXPECT_FALSE(keys_->grab("l", {"Control", "Mod1"})) << "ours now";
}

// A window manager that keeps the Super key for its menu swallows every combination with it: those are
// refused as taken, the others are not.
TEST_F(X11Shortcuts, CombinationsWithAModifierKeyAnotherClientHoldsAreRefused) {
  ASSERT_TRUE(keys_->grab("Super_L", {}));
  auto refused = grabs_->grab(accel("Ctrl+Alt+Cmd+KeyS"), recorder());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "taken by another program");
  EXPECT_TRUE(keys_->grab("s", {"Control", "Mod1", "Mod4"})) << "nothing of the refused grab stayed behind";
  ASSERT_TRUE(grabs_->grab(accel("Ctrl+Alt+KeyS"), recorder()));
  keys_->type({"Control_L", "Alt_L", "s"});
  EXPECT_EQ(heard(2), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kestrovia::linux_test
