// The grants of the host's own operations for windows that only the application opens (one a display),
// checked in process.

#include <gtest/gtest.h>

#include "support/test_app.h"

namespace kestrovia::testing {
namespace {

// Per the table, a kind's label is granted only with a dash and a number after it ("ink-2"), not
// bare ("ink") or with other letters after it ("inkwell"); "home" is granted as it is.
TEST(ShellGrants, PerDisplayLabelsAreGrantedAndBareOnesAreNot) {
  TestApp app;
  struct Case {
    const char* kind;
    const char* label;
    bool granted;
  };
  const Case cases[] = {
      {"ink", "ink-2", true},     {"region", "region-7", true}, {"picker", "picker-3", true},
      {"ink", "ink", false},      {"region", "region", false},  {"picker", "picker", false},
      {"ink", "inkwell", false},  {"home", "home", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(app.open(c.kind, c.label).ok) << c.label;
    auto sized = app.shell(c.label, "window.set_size", {{"width", 300}, {"height", 200}});
    if (c.granted) {
      EXPECT_TRUE(sized.ok) << c.label << ": " << sized.error_text();
      // The size is read back from the window itself, so an answer of ok without a real resize
      // still fails.
      EXPECT_EQ(app.window(c.label)->size, (host::Size{300, 200})) << c.label;
    } else {
      EXPECT_EQ(sized.error_text(), "shell operation window.set_size is not allowed") << c.label;
      // Checking that the size differs catches a resize carried out despite the refusal.
      EXPECT_NE(app.window(c.label)->size, (host::Size{300, 200})) << c.label;
    }
    // Not in the table for anyone.
    EXPECT_EQ(app.shell(c.label, "window.set_title", {{"title", "x"}}).error_text(),
              "shell operation window.set_title is not allowed")
        << c.label;
  }
}

TEST(ShellGrants, GrantedOperationStillChecksItsArguments) {
  TestApp app;
  ASSERT_TRUE(app.open("ink", "ink-0").ok);
  // "ink-0" is granted, so every failure here comes from the arguments: a missing width and a
  // width sent as a string share one message, and zero or negative in either dimension share
  // another.
  const std::pair<Json, std::string> cases[] = {
      {{{"height", 200}}, "window.set_size needs a number `width`"},
      {{{"width", "300"}, {"height", 200}}, "window.set_size needs a number `width`"},
      {{{"width", 0}, {"height", 200}}, "window size must be positive"},
      {{{"width", 300}, {"height", -1}}, "window size must be positive"},
  };
  for (const auto& [args, message] : cases) {
    auto r = app.shell("ink-0", "window.set_size", args);
    EXPECT_FALSE(r.ok) << args.dump();
    EXPECT_EQ(r.error_text(), message) << args.dump();
  }
}

}  // namespace
}  // namespace kestrovia::testing
