#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "desktop_services.h"
#include "x_client.h"

namespace kestrovia::linux_test {

// A suite of tests sharing one private X server of the given size. Each test skips, saying why, when the server
// could not start; otherwise it gets a client of the tests' own on it.
template <int Width, int Height>
class XvfbSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Xvfb(Width, Height); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!server_->ok()) GTEST_SKIP() << "no X server for the tests: " << server_->why_not();
    client_ = std::make_unique<XClient>(server_->display());
    ASSERT_TRUE(client_->ok());
  }

  // Whether the suite's own SetUp went through: a derived SetUp goes on only then.
  static bool ready() { return !::testing::Test::IsSkipped() && !::testing::Test::HasFatalFailure(); }

  static inline Xvfb* server_ = nullptr;
  std::unique_ptr<XClient> client_;
};

}  // namespace kestrovia::linux_test
