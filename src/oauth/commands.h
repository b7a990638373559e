#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "page_api/command.h"

namespace kestrovia::oauth {

// The window whose pages connect accounts; only it may start a sign-in or exchange a code for tokens,
// so no other page ever receives a token answer.
inline constexpr std::string_view kSignInWindow = "settings";

// The checks of oauth_authorize on the provider's address and the loopback host: the state the redirect
// must carry, or the refusal.
struct AuthorizeCheck {
  std::string expected_state;
};
core::Result<AuthorizeCheck> check_authorize_url(std::string_view url, std::string_view host);
// The URL with "redirect_uri" appended to its query (before any fragment).
std::string with_redirect(std::string_view url, std::string_view redirect_uri);
// A token endpoint address on the allowlist, in its plain form (host in lower case, no default port),
// which is the address the request goes to; the refusal otherwise.
core::Result<std::string> check_token_endpoint(std::string_view url);

void register_commands(page_api::CommandTable& table);

}  // namespace kestrovia::oauth
