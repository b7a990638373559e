#include "core/main_thread.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrovia::core {
namespace {

constexpr auto kDeadline = std::chrono::seconds(10);

// Runs fn on a thread of its own and waits for it with a deadline, so a deadlock fails the test instead of
// hanging the program (the stuck thread is left behind).
template <class F>
bool finishes(F fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  std::thread([fn = std::move(fn), done]() mutable {
    fn();
    done->set_value();
  }).detach();
  return future.wait_for(kDeadline) == std::future_status::ready;
}

class MainThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = std::thread([this] { main_.run(); });
    // Wait until the loop runs, so on_main_thread() is meaningful.
    ASSERT_TRUE(main_.run_sync([] {}));
  }
  void TearDown() override {
    main_.stop();
    loop_.join();
  }

  MainThread main_;
  std::thread loop_;
};

TEST_F(MainThreadTest, RunSyncOnTheMainThreadRunsInlineAtAnyDepth) {
  std::optional<int> answer;
  ASSERT_TRUE(finishes([&] {
    answer = *main_.run_sync([&] {
      EXPECT_TRUE(main_.on_main_thread());
      // Posting here would wait for the very task that waits: it must run at once instead.
      bool ran = false;
      EXPECT_TRUE(main_.run_sync([&] { ran = true; }));
      EXPECT_TRUE(ran);
      return *main_.run_sync([&] { return *main_.run_sync([] { return 42; }); });
    });
  })) << "run_sync deadlocked on the main thread";
  EXPECT_EQ(answer, 42);
}

TEST_F(MainThreadTest, RunSyncFromOtherThreadsRunsOnTheMainThread) {
  EXPECT_FALSE(main_.on_main_thread());
  // Only the main thread touches the count, so it needs no lock of its own.
  int count = 0;
  std::atomic<int> off_main{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto seen = main_.run_sync([&] {
          if (!main_.on_main_thread()) ++off_main;
          return ++count;
        });
        EXPECT_TRUE(seen.has_value());
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(*main_.run_sync([&] { return count; }), 800);
  EXPECT_EQ(off_main.load(), 0);
}

TEST_F(MainThreadTest, TasksRunInTheOrderTheyWerePosted) {
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(main_.post([&order, i] { order.push_back(i); }));
  auto seen = *main_.run_sync([&] { return order; });
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
}

TEST(MainThreadStop, QueuedTasksRunAndLaterOnesAreRefused) {
  MainThread main;
  std::vector<int> ran;
  ASSERT_TRUE(main.post([&] { ran.push_back(1); }));
  ASSERT_TRUE(main.post([&] { ran.push_back(2); }));
  main.stop();
  EXPECT_FALSE(main.post([&] { ran.push_back(3); }));
  main.run();  // returns once the two queued tasks have run
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_FALSE(main.running());

  EXPECT_FALSE(main.post([&] { ran.push_back(4); }));
  EXPECT_FALSE(main.run_sync([&] { ran.push_back(5); }));
  EXPECT_EQ(main.run_sync([] { return 6; }), std::nullopt);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(MainThreadStop, WaitingCallerIsReleasedWhenTheLoopEndsAfterRunningItsTask) {
  MainThread main;
  std::thread loop([&] { main.run(); });
  std::optional<int> answer;
  ASSERT_TRUE(finishes([&] {
    answer = main.run_sync([&] {
      main.stop();  // the loop ends after this task: its caller still gets the answer
      return 7;
    });
  }));
  loop.join();
  EXPECT_EQ(answer, 7);
}

// Another toolkit's loop carries the tasks: it is woken for each waiting task, runs them on its own thread,
// and learns from run_queued() when the loop is to end; run_sync from elsewhere waits for it as for run().
TEST(MainThreadAttached, ToolkitLoopRunsTheTasksUntilStopped) {
  MainThread main;
  std::mutex mutex;
  std::condition_variable woken;
  int wakes = 0;
  bool before = false;
  main.post([&] { before = true; });  // queued before the loop attaches
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    main.attach([&] {
      std::lock_guard lock(mutex);
      ++wakes;
      woken.notify_all();
    });
    for (;;) {
      {
        std::unique_lock lock(mutex);
        woken.wait(lock, [&] { return wakes > 0; });
        wakes = 0;
      }
      if (!main.run_queued()) break;
    }
    main.detach();
    ended = true;
  });
  auto on_loop = main.run_sync([&] { return main.on_main_thread(); });
  ASSERT_TRUE(on_loop.has_value());
  EXPECT_TRUE(*on_loop);
  EXPECT_TRUE(before);
  EXPECT_FALSE(main.on_main_thread());
  main.stop();
  ASSERT_TRUE(finishes([&] { loop.join(); }));
  EXPECT_TRUE(ended);
  EXPECT_FALSE(main.post([] {}));
  EXPECT_FALSE(main.run_sync([] {}));
}

}  // namespace
}  // namespace kestrovia::core
