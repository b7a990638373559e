/*
 * Matches shell operation calls and opener URLs against a fixed permission table. A glob is split
 * once into the literal pieces between its stars. A grant pairs window and web-view label globs
 * with a required origin and an optional scope key. The table is built once: every operation in
 * kShellOperations is allowed for local-origin pages in the granted windows, and the URL opener's
 * grant carries the scope that holds kOpenerUrlPatterns. A URL must then pass the character check,
 * a glob and the loopback rule in turn.
 */
#include "config/grants.h"

#include <algorithm>

#include <fmt/format.h>

namespace kestrovia::config {

GlobPattern::GlobPattern(std::string_view pattern) : text_(pattern) {
  leading_star_ = !pattern.empty() && pattern.front() == '*';
  trailing_star_ = !pattern.empty() && pattern.back() == '*';
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t star = pattern.find('*', start);
    if (star == std::string_view::npos) star = pattern.size();
    if (star > start) pieces_.emplace_back(pattern.substr(start, star - start));
    start = star + 1;
  }
}

bool GlobPattern::matches(std::string_view text) const {
  // No pieces means the pattern is empty or only stars: "*" and "**" accept any text, and ""
  // accepts only "".
  if (pieces_.empty()) return leading_star_ || text.empty();
  // A pattern without any star must equal the text exactly.
  if (!leading_star_ && !trailing_star_ && pieces_.size() == 1) return text == pieces_.front();

  std::size_t first = 0;
  std::size_t last = pieces_.size();
  // The anchored ends are consumed first, so the middle pieces cannot reuse their characters.
  // Example: "ab*ba" against "aba" strips "ab", leaves "a", then fails ends_with("ba"), because a
  // match needs at least four characters.
  if (!leading_star_) {
    if (!text.starts_with(pieces_.front())) return false;
    text.remove_prefix(pieces_.front().size());
    ++first;
  }
  // last > first keeps a single piece from being taken as both prefix and suffix, as with "ab*"
  // where only the prefix applies.
  if (!trailing_star_ && last > first) {
    if (!text.ends_with(pieces_.back())) return false;
    text.remove_suffix(pieces_.back().size());
    --last;
  }
  // Between two stars the leftmost occurrence of each piece leaves the most room for the rest.
  for (std::size_t i = first; i < last; ++i) {
    std::size_t at = text.find(pieces_[i]);
    if (at == std::string_view::npos) return false;
    text.remove_prefix(at + pieces_[i].size());
  }
  return true;
}

bool glob_match(std::string_view pattern, std::string_view text) { return GlobPattern(pattern).matches(text); }

// The origin must agree exactly. After that, one matching window label or one matching web-view
// label is enough.
bool Grant::matches(std::string_view window_label, std::string_view webview_label, bool local_origin) const {
  if ((origin == Origin::Local) != local_origin) return false;
  auto hit = [](const std::vector<GlobPattern>& patterns, std::string_view label) {
    return std::ranges::any_of(patterns, [&](const GlobPattern& p) { return p.matches(label); });
  };
  return hit(window_labels, window_label) || hit(webview_labels, webview_label);
}

ShellCheck GrantTable::check(std::string_view operation, std::string_view window_label,
                             std::string_view webview_label, bool local_origin) const {
  // A matching deny grant ends the check with allowed false and no scopes, before any allow grant
  // is looked at. An operation with no allow entry also yields that empty result.
  if (auto it = denied.find(operation); it != denied.end()) {
    for (const Grant& g : it->second)
      if (g.matches(window_label, webview_label, local_origin)) return {};
  }
  auto it = allowed.find(operation);
  if (it == allowed.end()) return {};
  ShellCheck result;
  for (const Grant& g : it->second) {
    if (!g.matches(window_label, webview_label, local_origin)) continue;
    result.allowed = true;
    // Every matching grant adds its scope key, so one key can appear more than once. Grants
    // without a scope only set allowed.
    if (g.scope) result.scopes.push_back(*g.scope);
  }
  return result;
}

// Counts only allow grants: one per listed operation, plus the second window.start_drag grant.
std::size_t GrantTable::grant_count() const {
  std::size_t n = 0;
  for (const auto& [op, grants] : allowed) n += grants.size();
  return n;
}

// Every grant built here carries all of kGrantedWindowLabels, so this is grant_count() times that
// list's size.
std::size_t GrantTable::window_pattern_count() const {
  std::size_t n = 0;
  for (const auto& [op, grants] : allowed)
    for (const Grant& g : grants) n += g.window_labels.size();
  return n;
}

namespace {

// Granted twice (with the window reads and again for the panels' drag handles); a second identical grant changes
// nothing in the check.
constexpr std::string_view kTwiceGranted = "window.start_drag";

// No web-view labels are set, so only the window label can match, and only for local-origin pages.
Grant page_grant(std::optional<int> scope) {
  Grant g;
  g.window_labels.reserve(kGrantedWindowLabels.size());
  for (std::string_view label : kGrantedWindowLabels) g.window_labels.emplace_back(label);
  g.origin = Origin::Local;
  g.scope = scope;
  return g;
}

// A bare glob lets "http://localhost:1@example.com/" through: the "*" meant for the port swallows a user-info
// part and the browser then goes to example.com. A plain-http address must name the loopback host itself, with
// nothing but digits for its port.
bool plain_http_stays_on_loopback(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  // Non-http addresses such as https: or mailto: are left entirely to the glob check.
  if (!url.starts_with(kScheme)) return true;
  std::string_view rest = url.substr(kScheme.size());
  // The authority runs up to the first '/', so any user-info or query text before that slash stays
  // in it and reaches the port check.
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = authority.substr(0, colon);
  std::string_view port = authority.substr(colon + 1);
  if (host != "localhost" && host != "127.0.0.1") return false;
  // One to five digits are accepted; the numeric value is not range-checked, so 99999 passes.
  return !port.empty() && port.size() <= 5 && std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The denied map and global_scopes stay empty. The opener scope is created here through
// operator[], before its URL patterns are added.
GrantTable build_grant_table() {
  GrantTable table;
  for (std::string_view op : kShellOperations) {
    bool opener = op == kOpenerOperation;
    auto& grants = table.allowed[std::string(op)];
    grants.push_back(page_grant(opener ? std::optional<int>(kOpenerScope) : std::nullopt));
    if (op == kTwiceGranted) grants.push_back(page_grant(std::nullopt));
  }
  Scope& opener = table.scopes[kOpenerScope];
  for (std::string_view pattern : kOpenerUrlPatterns) opener.add_allowed_url(pattern);
  return table;
}

// A function-local static is initialised exactly once, even with concurrent first calls.
const GrantTable& grant_table() {
  static const GrantTable table = build_grant_table();
  return table;
}

ShellCheck check_shell_operation(std::string_view operation, std::string_view window_label, bool local_origin) {
  // The web-view label is empty, and no grant has web-view patterns, so the window label alone
  // decides.
  return grant_table().check(operation, window_label, {}, local_origin);
}

void Scope::add_allowed_url(std::string_view pattern) {
  // Both lists grow in step: `allow` keeps the JSON form and allow_urls_ the compiled globs used
  // by allows_url.
  allow.push_back(Json{{"url", pattern}});
  allow_urls_.emplace_back(pattern);
}

bool Scope::allows_url(std::string_view url) const {
  // Control characters and blanks have no place in an address handed to the system's opener.
  if (std::ranges::any_of(url, [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) return false;
  if (!std::ranges::any_of(allow_urls_, [&](const GlobPattern& p) { return p.matches(url); })) return false;
  return plain_http_stays_on_loopback(url);
}

// at() does not throw here, because build_grant_table always creates kOpenerScope.
bool opener_url_allowed(std::string_view url) { return grant_table().scopes.at(kOpenerScope).allows_url(url); }

std::string operation_not_allowed_message(std::string_view operation) {
  return fmt::format("shell operation {} is not allowed", operation);
}

std::string url_not_allowed_message(std::string_view url) { return fmt::format("the URL {} may not be opened", url); }

}  // namespace kestrovia::config
