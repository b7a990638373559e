#include "core/runtime.h"

#include <pthread.h>

#include <future>

#include <gtest/gtest.h>

namespace kestrovia::core {
namespace {

constexpr auto kDeadline = std::chrono::seconds(10);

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
  ASSERT_EQ(w.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(b.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(l.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(w.get().starts_with("rt-worker-"));
  runtime.shutdown();
  runtime.shutdown();  // a second shutdown (and the destructor's) is harmless
}

TEST(Runtime, LongThreadNamesAreCutToWhatLinuxAllows) {
  std::string seen;
  std::thread([&] {
    set_thread_name("ptr-telemetry-uploader");
    seen = thread_name();
  }).join();
  EXPECT_EQ(seen, "ptr-telemetry-u");
}

}  // namespace
}  // namespace kestrovia::core
