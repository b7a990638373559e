#include "config/grants.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrovia::config {
namespace {

// The labels the window factory gives, one per kind, the per-display kinds with a display suffix.
const std::vector<std::string> kFactoryLabels = {
    "about",    "agent",    "bubble",       "camera",   "countdown", "home",    "ink-0",
    "outline",  "panel",    "permissions",  "picker-5", "recorder",  "region-12345", "scroll",
    "scroll-preview", "settings", "studio", "teleprompter", "tray", "update", "worker",
};

TEST(GrantTable, HoldsTheOperationsOfEachFacilityWithIdenticalGrants) {
  const std::vector<std::pair<std::string, std::size_t>> facilities = {
      {"app", 8},    {"event", 4}, {"image", 5},   {"log", 1},       {"menu", 22},     {"path", 8},     {"resources", 1},
      {"tray", 12},  {"webview", 4}, {"window", 37}, {"autostart", 3}, {"clipboard", 2}, {"dialog", 3}, {"opener", 2}};
  std::vector<std::pair<std::string, std::size_t>> seen;
  for (std::string_view op : kShellOperations) {
    std::string facility(op.substr(0, op.find('.')));
    ASSERT_NE(op.find('.'), std::string_view::npos) << op;
    if (seen.empty() || seen.back().first != facility) seen.emplace_back(facility, 0);
    ++seen.back().second;
  }
  EXPECT_EQ(seen, facilities);
  EXPECT_EQ(std::set<std::string_view>(kShellOperations.begin(), kShellOperations.end()).size(), 112u);

  const GrantTable& table = grant_table();
  EXPECT_EQ(&table, &grant_table());
  EXPECT_EQ(table.allowed.size(), 112u);
  EXPECT_EQ(table.grant_count(), 113u);
  EXPECT_EQ(table.window_pattern_count(), 2373u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.global_scopes.empty());

  std::size_t doubled = 0;
  for (const auto& [op, grants] : table.allowed) {
    if (grants.size() == 2) ++doubled;
    for (const Grant& g : grants) {
      ASSERT_EQ(g.window_labels.size(), kGrantedWindowLabels.size());
      for (std::size_t i = 0; i < kGrantedWindowLabels.size(); ++i)
        EXPECT_EQ(g.window_labels[i].text(), kGrantedWindowLabels[i]);
      EXPECT_TRUE(g.webview_labels.empty());
      EXPECT_EQ(g.origin, Origin::Local);
      EXPECT_EQ(g.scope, op == "opener.open_url" ? std::optional<int>(1) : std::nullopt) << op;
    }
  }
  EXPECT_EQ(doubled, 1u);

  ASSERT_EQ(table.scopes.size(), 1u);
  EXPECT_EQ(Json(table.scopes.at(1).allow),
            Json::parse(R"([{"url":"https://*"},{"url":"mailto:*"},{"url":"http://127.0.0.1:*/*"},)"
                        R"({"url":"http://localhost:*/*"}])"));
}

TEST(GrantTable, NamesTheOperationsTheHeadlessHostCarriesOut) {
  for (std::string_view op :
       {"window.show", "window.hide", "window.set_size", "window.set_position", "window.inner_size",
        "window.outer_size", "window.inner_position", "window.outer_position", "window.is_visible",
        "window.is_focused", "window.set_focus", "window.close", "window.destroy", "window.minimize",
        "window.is_minimized", "window.title", "window.scale_factor", "window.list", "window.monitors",
        "window.cursor_position", "app.name", "app.version", "app.identifier", "event.emit", "event.emit_to",
        "log.write", "opener.open_url", "clipboard.write_text"})
    EXPECT_TRUE(grant_table().allowed.contains(op)) << op;
}

TEST(GlobMatch, MatchesTheWholeTextCaseSensitively) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  const Case cases[] = {
      {"ink-*", "ink-2", true},     {"ink-*", "ink-", true},       {"ink-*", "ink", false},
      {"ink-*", "Ink-2", false},    {"ink-*", "xink-2", false},    {"home", "home", true},
      {"home", "homer", false},     {"home", "Home", false},       {"*", "", true},
      {"*", "anything", true},      {"", "", true},                {"", "a", false},
      {"a*b*c", "abc", true},       {"a*b*c", "aXXbYYc", true},    {"a*b*c", "acb", false},
      {"a*a", "a", false},          {"a*a", "aa", true},           {"*.png", "x.png.txt", false},
      {"*b*", "abc", true},         {"**", "x", true},             {"x*y*y", "xyy", true},
      {"http://127.0.0.1:*/*", "http://127.0.0.1:9/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(ShellCheck, PerDisplayLabelsNeedTheirSuffix) {
  EXPECT_TRUE(check_shell_operation("window.set_size", "ink-2", true).allowed);
  EXPECT_FALSE(check_shell_operation("window.set_size", "ink", true).allowed);
  EXPECT_FALSE(check_shell_operation("window.set_size", "Ink-2", true).allowed);
}

TEST(ShellCheck, EveryFactoryLabelGetsEveryOperationAndNothingElseDoes) {
  for (const std::string& label : kFactoryLabels) {
    for (std::string_view op : kShellOperations) {
      ShellCheck check = check_shell_operation(op, label, true);
      EXPECT_TRUE(check.allowed) << op << " for " << label;
      EXPECT_EQ(check.scopes, op == kOpenerOperation ? std::vector<int>{1} : std::vector<int>{}) << op;
    }
  }
  for (std::string_view label : {"ink", "picker", "region", "", "studio2", "HOME", "scroll_preview"})
    for (std::string_view op : kShellOperations)
      EXPECT_FALSE(check_shell_operation(op, label, true).allowed) << op << " for " << label;
}

TEST(ShellCheck, RefusesOperationsOutsideTheTableAndForeignPages) {
  for (const std::string& label : kFactoryLabels) {
    for (std::string_view op : {"window.set_title", "clipboard.read_text", "notification.notify",
                                "notification.request_permission", "notification.is_permission_granted",
                                "global_shortcut.register", "updater.check", "window", "store_get"})
      EXPECT_FALSE(check_shell_operation(op, label, true).allowed) << op << " for " << label;
  }
  for (std::string_view op : kShellOperations) EXPECT_FALSE(check_shell_operation(op, "home", false).allowed) << op;
}

TEST(ShellCheck, TwoIdenticalGrantsAnswerLikeOne) {
  auto it = std::ranges::find_if(grant_table().allowed, [](const auto& entry) { return entry.second.size() == 2; });
  ASSERT_NE(it, grant_table().allowed.end());
  ShellCheck check = check_shell_operation(it->first, "panel", true);
  EXPECT_TRUE(check.allowed);
  EXPECT_TRUE(check.scopes.empty());
  EXPECT_FALSE(check_shell_operation(it->first, "ink", true).allowed);
}

TEST(OpenerScope, OpensSecureMailAndLoopbackAddressesOnly) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/a?b=c", true},
      {"mailto:someone@example.com", true},
      {"http://localhost:5173/x", true},
      {"http://127.0.0.1:9/", true},
      {"http://example.com/", false},
      {"http://localhost/", false},
      {"http://localhost:5173", false},
      {"tel:+15551234", false},
      {"file:///etc/passwd", false},
      {"HTTPS://example.com/", false},
      {"javascript:alert(1)", false},
      // The port's "*" must not swallow a user-info part that sends the browser elsewhere.
      {"http://localhost:80@evil.example/", false},
      {"http://127.0.0.1:1@evil.example/x", false},
      {"http://localhost:80\\@evil.example/", false},
      {"http://localhost:80#@evil.example/", false},
      {"http://localhost:http/", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(opener_url_allowed(c.url), c.allowed) << c.url;
}

TEST(Refusals, NameTheOperationAndTheAddress) {
  EXPECT_EQ(operation_not_allowed_message("window.set_title"), "shell operation window.set_title is not allowed");
  EXPECT_EQ(url_not_allowed_message("tel:1"), "the URL tel:1 may not be opened");
}

}  // namespace
}  // namespace kestrovia::config
