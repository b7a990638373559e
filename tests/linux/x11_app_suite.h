#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "platform/linux/x11_capture.h"
#include "support/test_app.h"
#include "xvfb_suite.h"

namespace kestrovia::linux_test {

// A suite whose tests run the application in-process on the suite's X server: the server is its screen, its
// capture and its input.
template <int Width, int Height>
class X11AppSuite : public XvfbSuite<Width, Height> {
 protected:
  // Starts the application with its home window open; a fatal failure when it cannot.
  void start_app() {
    auto opened = platform::X11Capture::open(XvfbSuite<Width, Height>::server_->display());
    ASSERT_TRUE(opened) << opened.error().message;
    auto x11 = *opened;
    testing::TestApp::Options o;
    o.platform_setup = [x11](platform::Platform& p) {
      p.screen = x11;
      p.capture = x11;
      p.input = x11;
    };
    app_ = std::make_unique<testing::TestApp>(o);
    ASSERT_TRUE(app_->open("home", "home").ok);
  }

  host::App& app() { return app_->application().app(); }

  std::unique_ptr<testing::TestApp> app_;
};

}  // namespace kestrovia::linux_test
