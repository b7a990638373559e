/*
 * page_api::on_blocking_pool is checked to turn an exception thrown by its work into an error
 * answer of the kind it is given, and Invalid when none is given. The answer reaches the test
 * through a promise that the Responder fulfils.
 */
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "page_api/blocking.h"
#include "support/test_app.h"

namespace kestrovia::capture {
namespace {

// The capture commands' blocking work answers Capture when it ends abnormally; other commands keep Invalid.
TEST(CapturePoolTest, AnAbnormalEndAnswersWithTheKindGiven) {
  testing::TestApp app;
  for (auto kind : {core::ErrorKind::Capture, core::ErrorKind::Invalid}) {
    auto promise = std::make_shared<std::promise<host::Answer>>();
    host::Responder respond([promise](host::Answer a) { promise->set_value(std::move(a)); });
    auto work = []() -> core::Result<Json> { throw std::runtime_error("boom"); };
    if (kind == core::ErrorKind::Capture) {
      page_api::on_blocking_pool(app.application().app(), respond, "{}", work, kind);
    } else {
      page_api::on_blocking_pool(app.application().app(), respond, "{}", work);  // the default
    }
    auto future = promise->get_future();
    // The 30 s bound makes a lost answer fail the test instead of hanging it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto answer = future.get();
    ASSERT_FALSE(answer);
    // The message is "the task failed: " followed by the exception's what() text.
    EXPECT_EQ(answer.error(), core::AppError({kind, "the task failed: boom"}).to_json());
  }
}

}  // namespace
}  // namespace kestrovia::capture
