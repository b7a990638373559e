// Global shortcuts of the headless host: registered by the application, pressed by the user over the IPC
// socket or in process.

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "host/app_process.h"

namespace kestrovia::testing {
namespace {

// One call of a shortcut's handler: the press or release it was given, and whether it ran on the
// host's main thread.
struct Press {
  bool pressed;
  bool on_main;
};

class GlobalShortcuts : public ::testing::Test {
 protected:
  // Members start in declaration order, so socket_ is set before options() hands it to app_, and
  // client_ connects only once app_ exists.
  GlobalShortcuts() : app_(options()), client_(socket_) {}

  TestApp::Options options() {
    TestApp::Options o;
    o.ipc_path = socket_;
    return o;
  }

  host::HostCore& host() { return app_.host(); }

  // Each call of the handler appends to presses_ under mutex_, because the test thread reads the
  // list through presses().
  core::VoidResult hold(const std::string& accelerator) {
    return host().register_global_shortcut(accelerator, [this](bool pressed) {
      std::lock_guard lock(mutex_);
      presses_.push_back({pressed, host().main_thread().on_main_thread()});
    });
  }

  // The client's id is removed so answers compare equal to plain {"ok": ...} or {"err": ...}
  // objects.
  Json key(Json request) {
    request["host"] = "key";
    auto answer = client_.request(std::move(request));
    if (answer.is_object()) answer.erase("id");
    return answer;
  }

  std::vector<Press> presses() {
    std::lock_guard lock(mutex_);
    return presses_;
  }

  TempDir dir_;
  std::filesystem::path socket_ = dir_.path() / "ipc.sock";
  TestApp app_;
  IpcClient client_;
  std::mutex mutex_;
  std::vector<Press> presses_;
};

TEST_F(GlobalShortcuts, KeysReachTheirHandlerOnTheMainThread) {
  ASSERT_TRUE(client_.connected());
  ASSERT_TRUE(hold("Escape"));
  EXPECT_TRUE(host().global_shortcut_registered("Escape"));

  // Four presses reach the handler: two over IPC with an explicit flag, one with no flag (taken as
  // pressed), and one in process.
  EXPECT_EQ(key({{"accelerator", "Escape"}, {"pressed", true}}), Json({{"ok", true}}));
  EXPECT_EQ(key({{"accelerator", "Escape"}, {"pressed", false}}), Json({{"ok", true}}));
  EXPECT_EQ(key({{"accelerator", "Escape"}}), Json({{"ok", true}})) << "a press when not said otherwise";
  EXPECT_TRUE(app_.press_shortcut("Escape"));
  auto seen = presses();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].pressed);
  EXPECT_FALSE(seen[1].pressed);
  EXPECT_TRUE(seen[2].pressed);
  for (const auto& p : seen) EXPECT_TRUE(p.on_main);

  // An accelerator nobody registered answers false instead of an error.
  EXPECT_EQ(key({{"accelerator", "F13"}}), Json({{"ok", false}})) << "nothing holds it";
  EXPECT_EQ(key({{"accelerator", 7}}), Json({{"err", "malformed request: `accelerator` is not a key combination"}}));
  EXPECT_EQ(key({{"accelerator", "Escape"}, {"pressed", "yes"}}),
            Json({{"err", "malformed request: `pressed` is not a boolean"}}));
}

TEST_F(GlobalShortcuts, OneHolderAtATime) {
  ASSERT_TRUE(hold("Escape"));
  auto again = hold("Escape");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), core::AppError::shell("the shortcut Escape is already registered"));

  ASSERT_TRUE(host().unregister_global_shortcut("Escape"));
  // After unregistering, an in-process press finds no handler and answers false.
  EXPECT_FALSE(app_.press_shortcut("Escape"));
  EXPECT_EQ(host().unregister_global_shortcut("Escape").error(),
            core::AppError::shell("the shortcut Escape is not registered"));
  EXPECT_TRUE(hold("Escape")) << "free again";
  // No press reached the handler during this test, so nothing was recorded.
  EXPECT_TRUE(presses().empty());
}

TEST_F(GlobalShortcuts, AHandlerMayLetGoOfItsOwnShortcut) {
  // The handler unregisters its own shortcut while it is being called; the press still counts as
  // handled.
  ASSERT_TRUE(
      host().register_global_shortcut("Escape", [this](bool) { (void)host().unregister_global_shortcut("Escape"); }));
  EXPECT_TRUE(app_.press_shortcut("Escape"));
  EXPECT_FALSE(host().global_shortcut_registered("Escape"));
}

}  // namespace
}  // namespace kestrovia::testing
