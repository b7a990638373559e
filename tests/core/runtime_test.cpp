/*
 * Tests Runtime's pools: the worker pool, whose thread names begin with "rt-worker-", the blocking
 * pool, delayed tasks, and long tasks. A task that throws is logged and does not stop its pool
 * from running the next task. A second shutdown is allowed. A further test checks that
 * set_thread_name cuts long names to the length Linux keeps.
 */
#include "core/runtime.h"

#include <pthread.h>

#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"

namespace kestrovia::core {
namespace {

constexpr auto kRuntimeDeadline = std::chrono::seconds(10);

// The 32-byte buffer is larger than the 16 bytes a Linux thread name can fill, so the whole name
// always fits.
std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(Runtime, RunsWorkOnItsWorkersItsBlockingPoolAndAfterADelay) {
  Runtime runtime(2, 2);
  std::promise<std::string> worker, blocking, later;
  runtime.spawn([&] { worker.set_value(thread_name()); });
  runtime.spawn_blocking([&] { blocking.set_value("ran"); });
  runtime.after(std::chrono::milliseconds(1), [&] { later.set_value("ran"); });
  auto w = worker.get_future(), b = blocking.get_future(), l = later.get_future();
  ASSERT_EQ(w.wait_for(kRuntimeDeadline), std::future_status::ready);
  ASSERT_EQ(b.wait_for(kRuntimeDeadline), std::future_status::ready);
  ASSERT_EQ(l.wait_for(kRuntimeDeadline), std::future_status::ready);
  EXPECT_TRUE(w.get().starts_with("rt-worker-"));
  runtime.shutdown();
  runtime.shutdown();  // a second shutdown (and the destructor's) is harmless
}

// A task that throws (a read too large for memory, a bug) is logged and ends alone: every pool keeps its threads
// and runs the next task, and the process lives on.
TEST(Runtime, ATaskThatThrowsEndsAloneOnEveryPool) {
  std::mutex mutex;
  std::vector<std::string> lines;
  // Log lines go to the observer instead of stdout, so the test can count the failure messages.
  Log::set_stdout(false);
  Log::set_observer([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  {
    Runtime runtime(1, 1, 1);
    const std::vector<std::function<void(std::function<void()>)>> pools = {
        [&](std::function<void()> t) { runtime.spawn(std::move(t)); },
        [&](std::function<void()> t) { runtime.spawn_blocking(std::move(t)); },
        [&](std::function<void()> t) { runtime.spawn_long(std::move(t)); },
        [&](std::function<void()> t) { runtime.after(std::chrono::milliseconds(1), std::move(t)); },
    };
    for (std::size_t i = 0; i < pools.size(); ++i) {
      SCOPED_TRACE(i);
      // std::bad_alloc derives from std::exception, while 42 does not, so the two throws reach the
      // two different log messages counted below.
      pools[i]([] { throw std::bad_alloc(); });
      pools[i]([] { throw 42; });
      std::promise<void> next;
      // The task after the two throws must still run, which shows the pool kept serving.
      pools[i]([&] { next.set_value(); });
      ASSERT_EQ(next.get_future().wait_for(kRuntimeDeadline), std::future_status::ready);
    }
    runtime.shutdown();
  }
  Log::set_observer(nullptr);
  Log::set_stdout(true);
  std::lock_guard lock(mutex);
  auto count = [&](std::string_view text) {
    return std::ranges::count_if(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // 4 is one per entry in `pools`, for both messages.
  EXPECT_EQ(count("a background task failed: std::bad_alloc"), 4);
  EXPECT_EQ(count("a background task failed with an unknown exception"), 4);
}

TEST(Runtime, LongThreadNamesAreCutToWhatLinuxAllows) {
  std::string seen;
  std::thread([&] {
    set_thread_name("ptr-telemetry-uploader");
    seen = thread_name();
  }).join();
  // Linux keeps 15 characters plus the terminator, so "ptr-telemetry-uploader" becomes its first
  // 15 characters, "ptr-telemetry-u".
  EXPECT_EQ(seen, "ptr-telemetry-u");
}

}  // namespace
}  // namespace kestrovia::core
