#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "host/app_process.h"

namespace kestrovia::testing {

// A suite of tests sharing one running program, started before the suite's first test and ended after its
// last; each suite (`Suite`, the deriving fixture) has a program of its own. Each test gets a client of its
// own on the program's socket.
template <typename Suite>
class SharedAppTest : public ::testing::Test {
 protected:
  // Ready once set up: the socket listens before the program has prepared its folders (a file a test writes
  // into the captures folder before then may be swept as a leftover), and answers only after.
  static void SetUpTestSuite() {
    app_ = new AppProcess();
    ready_ = app_->wait_ready() && IpcClient(app_->socket()).request({{"host", "app"}}).contains("ok");
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(ready_) << app_->error();
    client_ = std::make_unique<IpcClient>(app_->socket());
    ASSERT_TRUE(client_->connected());
  }

  static inline AppProcess* app_ = nullptr;
  static inline bool ready_ = false;
  std::unique_ptr<IpcClient> client_;
};

}  // namespace kestrovia::testing
