#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

#include "wayland_session.h"

namespace kestrovia::linux_test {

// A suite whose cases share one Wayland session; each case starts with dialogs that answer and accept,
// and skips, saying why, where no session can start.
class WaylandSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = new WaylandSession(); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    if (!session_->ok()) GTEST_SKIP() << "no Wayland session here: " << session_->why_not();
    for (FakePortal* fake : std::initializer_list<FakePortal*>{&session_->portal(), &session_->remote_desktop()}) {
      fake->set_refusing(false);
      fake->set_silent(false);
      fake->set_holding(false);
    }
    session_->remote_desktop().set_no_interaction(false);
  }

  static inline WaylandSession* session_ = nullptr;
};

}  // namespace kestrovia::linux_test
