#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/json.h"

namespace kestrovia::page_api {
class CommandTable;
}

// Connecting Facebook Pages: the login dialog through the browser with its loopback redirect, the token
// exchanges, and the discovery of the Pages a user token may post on.
namespace kestrovia::publish {

inline constexpr std::string_view kFacebookRedirect = "http://localhost:53684/";
inline constexpr std::uint16_t kFacebookRedirectPort = 53684;

using LoginCancel = std::shared_ptr<std::atomic<bool>>;

// The attempts of the Facebook login; registered at start-up.
struct LoginState {
  std::mutex mutex;
  std::optional<std::string> running_id;
  LoginCancel running_flag;
  std::optional<std::string> last_cancelled;
  // The redirect port is fixed: the flag of the attempt whose sockets hold it, if any. A newer attempt
  // cancels that attempt and waits (woken through `listener_changed`) until its sockets are closed.
  LoginCancel listener;
  std::condition_variable listener_changed;
};

// Failures are the sentences the Settings page shows.
using Sentence = std::string;

std::expected<core::http::Client, Sentence> facebook_http_client();
std::expected<Json, Sentence> graph_read_json(const core::http::Client& client, const core::http::Request& request);
// The Pages the token may post on: one record each, with the grant that acts for it.
std::expected<std::vector<Json>, Sentence> facebook_discover_pages(const std::string& user_token,
                                                                   const std::string& app_id,
                                                                   const core::http::Client& client,
                                                                   const LoginCancel& cancel);
std::string write_page_list(const std::vector<Json>& pages);
// The Page list again for every user token saved for the App ID; `secrets` is the store's secrets value.
std::expected<std::string, Sentence> facebook_known_pages_from(const std::string& app_id,
                                                               const std::optional<Json>& secrets);

std::expected<std::string, Sentence> facebook_login_url(const std::string& app_id, const std::string& state);
std::string facebook_code_form(const std::string& app_id, const std::string& app_secret, const std::string& code);
// The sign-in code carried by a redirect request target, checked against the state value.
std::expected<std::string, Sentence> facebook_redirect_code(std::string_view target, std::string_view state);

bool facebook_app_id_ok(std::string_view id);
bool facebook_app_secret_ok(std::string_view secret);
bool attempt_id_ok(std::string_view id);

void register_facebook_login_commands(page_api::CommandTable& table);

}  // namespace kestrovia::publish
