/*
 * Runs Facebook Page sign-in and Page discovery for the Settings window. facebook_connect
 * registers an attempt in the shared LoginState and starts a long task: wait_for_redirect takes
 * the redirect port through PortTurn and opens the browser, facebook_redirect_code checks the
 * answer, token_of exchanges the code for a short and then a long user token, and
 * facebook_discover_pages turns the user's Pages into account records. facebook_cancel_connect
 * sets the attempt's atomic flag, which each stage polls between steps. facebook_known_pages
 * repeats discovery with user tokens already saved in the secrets store for the same App ID and
 * merges the Pages by id.
 */
#include "publish/facebook_login.h"

#include <algorithm>
#include <future>
#include <set>

#include <fmt/format.h>

#include "core/log.h"
#include "oauth/loopback.h"
#include "publish/accounts.h"
#include "publish/endpoints.h"
#include "publish/facebook_graph.h"
#include "publish/publish.h"
#include "services/downloads.h"
#include "page_api/command.h"

namespace kestrovia::publish {

namespace {

constexpr std::string_view kLoginTarget = "kestrovia_lib::publish::facebook_login";
constexpr std::string_view kCancelled = "Facebook sign-in was cancelled.";
constexpr std::string_view kNotVerified = "Facebook sign-in could not be verified. Connect again.";
constexpr std::string_view kNoToken = "Facebook did not return a usable token. Connect again.";
constexpr std::string_view kRefused =
    "Facebook refused the connection. Check your own Meta app's login settings and permissions.";
// Upper bound on paged /me/accounts requests; with a limit of 100 per page, discovery sees at most
// 500 Pages.
constexpr int kPageRequests = 5;
// At most this many distinct saved user tokens are tried when listing known Pages.
constexpr std::size_t kSavedTokens = 5;

// Both checks answer true for an empty string, so callers check the length themselves.
bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Null when the value is not an object or lacks the key, so lookups can be chained without type
// checks.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// An empty string both for a missing member and for one that is not a string.
std::string string_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// Cuts UTF-8 text after n code points by counting lead bytes (those not of the form 10xxxxxx). For
// "héllo" and n = 2, 'h' and the 0xC3 lead are counted, 0xA9 is skipped, and the next lead 'l' at
// byte 3 returns "hé". Text with n or fewer code points comes back whole.
std::string first_scalars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

// Passes the full address through map_endpoint, so the result may point somewhere other than
// kGraphBase.
std::string graph_address(std::string_view path) {
  return endpoints::map_endpoint(fmt::format("{}{}", endpoints::kGraphBase, path));
}

// Leaves the method at the Request default; callers that need POST build their own request.
core::http::Request bearer_get(std::string url, const std::string& token) {
  core::http::Request request;
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", "Bearer " + token);
  return request;
}

// The code points that Unicode marks White_Space: the ASCII controls tab to carriage return,
// space, NEL, no-break space and the wider spaces and separators.
bool unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes UTF-8 by hand and tests each code point. The lead byte's high bits give the length, and
// its low bits are kept by masking with 0x7F shifted by that length. For C2 A0 that is 0x02, then
// (0x02 << 6) | 0x20 = 0xA0, a no-break space. A sequence cut short by the end of the text is
// decoded from the bytes that remain.
bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    char32_t cp = len == 1 ? c : (c & (0x7F >> len));
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    if (unicode_white_space(cp)) return true;
    i += len;
  }
  return false;
}

}  // namespace

// A numeric App ID of 5 to 32 digits.
bool facebook_app_id_ok(std::string_view id) {
  return id.size() >= 5 && id.size() <= 32 && digits(id);
}

// An App secret must be exactly 32 hexadecimal characters, in either case.
bool facebook_app_secret_ok(std::string_view secret) {
  return secret.size() == 32 && hex(secret);
}

// Accepts a UUID as 32 bare hex digits or in the 8-4-4-4-12 dashed form, optionally wrapped in
// braces or after a "urn:uuid:" prefix. Braces count only when the whole text is 38 characters.
bool attempt_id_ok(std::string_view id) {
  if (id.starts_with("urn:uuid:"))
    id.remove_prefix(9);
  else if (id.size() == 38 && id.front() == '{' && id.back() == '}')
    id = id.substr(1, 36);
  if (id.size() == 32) return hex(id);
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

// Bounds connecting to 20 seconds and a whole request to 60, and adds the extra CA file that the
// endpoints module names.
std::expected<core::http::Client, Sentence> facebook_http_client() {
  core::http::Options options;
  options.connect_timeout = std::chrono::seconds(20);
  options.total_timeout = std::chrono::seconds(60);
  options.idle_timeout = std::chrono::seconds(60);
  options.ca_file = endpoints::extra_ca_file();
  return core::http::Client(options);
}

// Streams the answer into memory and stops once it would pass kGraphAnswerLimit. A failed transfer
// reads as unreachable when no response head arrived, and as unfinished when one did. A 2xx answer
// is returned unless it is an object with an "error" member; every other answer becomes one of
// three sentences, chosen by the Graph error code.
std::expected<Json, Sentence> graph_read_json(const core::http::Client& client, const core::http::Request& request) {
  std::string body;
  bool head_seen = false;
  bool too_large = false;
  core::http::Sink sink;
  sink.on_head = [&](const core::http::ResponseHead&) {
    head_seen = true;
    return true;
  };
  // Returning false from the sink aborts the transfer, so an oversized answer is never held whole.
  sink.on_data = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > facebook::kGraphAnswerLimit) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto head = client.stream(request, sink);
  // Checked before the transfer result, because aborting from the sink also makes the stream fail.
  if (too_large) return std::unexpected(Sentence("Facebook returned too much connection data."));
  if (!head) {
    if (!head_seen) return std::unexpected(Sentence("Facebook could not be reached. Try again."));
    return std::unexpected(Sentence("Facebook did not finish its response."));
  }
  auto value = core::parse_json(body);
  if (!value) return std::unexpected(Sentence("Facebook returned an unreadable response."));
  bool ok = head->status >= 200 && head->status <= 299;
  if (ok && (!value->is_object() || !value->contains("error"))) return *value;
  const Json* error = member(*value, "error");
  const Json* code = error ? member(*error, "code") : nullptr;
  // Rejects an unsigned code above INT64_MAX before reading it as int64_t. Codes 10 and 200 read
  // as missing permissions, 190 as an expired or refused token, and anything else falls through to
  // the generic refusal.
  if (code && code->is_number_integer() && !(code->is_number_unsigned() && code->get<std::uint64_t>() > INT64_MAX)) {
    auto c = code->get<std::int64_t>();
    if (c == 10 || c == 200) {
      return std::unexpected(Sentence(
          "Facebook needs Page permissions. Allow Page listing, Page content reading and Page posting, then connect "
          "again."));
    }
    if (c == 190) {
      return std::unexpected(
          Sentence("Facebook's token expired or was refused. Check your App ID and App secret, then connect again."));
    }
  }
  return std::unexpected(Sentence(kRefused));
}

std::expected<std::vector<Json>, Sentence> facebook_discover_pages(const std::string& user_token,
                                                                   const std::string& app_id,
                                                                   const core::http::Client& client,
                                                                   const LoginCancel& cancel) {
  // Checks the granted permissions before listing Pages, so a user who declined a scope gets a
  // message naming it rather than an empty list.
  auto permissions = graph_read_json(client, bearer_get(graph_address("/v25.0/me/permissions"), user_token));
  if (!permissions) return std::unexpected(permissions.error());
  Json granted = Json::array();
  if (const Json* data = member(*permissions, "data"); data && data->is_array()) {
    for (const auto& item : *data) {
      const Json* status = member(item, "status");
      const Json* name = member(item, "permission");
      if (status && status->is_string() && *status == "granted" && name && name->is_string()) granted.push_back(*name);
    }
  }
  // All three scopes must have status "granted"; business_management, which the login URL also
  // asks for, is not required here.
  for (std::string_view needed : {"pages_show_list", "pages_read_engagement", "pages_manage_posts"}) {
    if (std::find(granted.begin(), granted.end(), Json(needed)) == granted.end()) {
      return std::unexpected(
          Sentence("Allow Page listing, Page content reading and Page posting in Facebook, then connect again."));
    }
  }
  std::vector<Json> pages;
  std::optional<std::string> cursor;
  // Follows the "after" cursor while the answer has both a string paging.next and a string
  // cursors.after, for up to kPageRequests requests, and checks the cancel flag before each one.
  for (int requests = 0; requests < kPageRequests; ++requests) {
    if (cancel && cancel->load()) return std::unexpected(Sentence(kCancelled));
    std::string base = graph_address("/v25.0/me/accounts");
    // map_endpoint may rewrite the address, so the scheme is checked before the user token is sent
    // to it.
    if (!base.starts_with("http://") && !base.starts_with("https://")) {
      return std::unexpected(Sentence("Facebook Page discovery could not start."));
    }
    std::vector<std::pair<std::string, std::string>> query = {{"fields", "id,name,tasks,access_token"},
                                                              {"limit", "100"}};
    if (cursor) query.emplace_back("after", *cursor);
    auto answer = graph_read_json(client, bearer_get(base + "?" + facebook::form_body(query), user_token));
    if (!answer) return std::unexpected(answer.error());
    if (const Json* data = member(*answer, "data"); data && data->is_array()) {
      for (const auto& item : *data) {
        const Json* tasks = member(item, "tasks");
        // Keeps only Pages whose tasks include CREATE_CONTENT and that have a well-formed numeric
        // id and a non-empty Page token. The record's refreshToken joins the user token, the Page
        // token and the App ID, so later listings can find the user token again.
        bool can_create = tasks && tasks->is_array() &&
                          std::find(tasks->begin(), tasks->end(), Json("CREATE_CONTENT")) != tasks->end();
        std::string id = string_member(item, "id");
        std::string token = string_member(item, "access_token");
        if (!can_create || !facebook::facebook_id_ok(id) || token.empty()) continue;
        const Json* name = member(item, "name");
        Json record = Json::object();
        record["id"] = "facebook:" + id;
        record["target"] = "facebook";
        record["externalId"] = id;
        record["name"] = name && name->is_string() ? first_scalars(name->get_ref<const std::string&>(), 200)
                                                   : std::string("Facebook Page");
        record["avatarUrl"] = nullptr;
        record["scopes"] = granted;
        record["refreshToken"] = facebook_grant_text(FacebookGrant{user_token, token, app_id});
        pages.push_back(std::move(record));
      }
    }
    const Json* paging = member(*answer, "paging");
    const Json* next = paging ? member(*paging, "next") : nullptr;
    const Json* cursors = paging ? member(*paging, "cursors") : nullptr;
    const Json* after = cursors ? member(*cursors, "after") : nullptr;
    // A missing or non-string cursor ends paging quietly, keeping the Pages read so far.
    if (!next || !next->is_string() || !after || !after->is_string()) break;
    cursor = after->get<std::string>();
  }
  return pages;
}

std::string write_page_list(const std::vector<Json>& pages) {
  Json list = Json::array();
  for (const auto& p : pages) list.push_back(p);
  return core::dump_json(list);
}

// Answers "[]" unless the App ID is well formed and equals the appId saved under
// credentials.facebook. Saved grants are read in sorted key order, so the same at most
// kSavedTokens user tokens are chosen on each call.
std::expected<std::string, Sentence> facebook_known_pages_from(const std::string& app_id,
                                                               const std::optional<Json>& secrets) {
  if (!facebook_app_id_ok(app_id) || !secrets) return "[]";
  const Json* credentials = member(*secrets, "credentials");
  const Json* facebook = credentials ? member(*credentials, "facebook") : nullptr;
  const Json* saved_app = facebook ? member(*facebook, "appId") : nullptr;
  if (!saved_app || !saved_app->is_string() || *saved_app != app_id) return "[]";
  std::vector<std::string> tokens;
  if (const Json* refresh = member(*secrets, "refresh"); refresh && refresh->is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : refresh->items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
      if (tokens.size() == kSavedTokens) break;
      const Json& value = refresh->at(key);
      // Only "facebook:" keys whose grant belongs to this App ID and carries a user token are
      // used; a token already collected is not queried twice.
      if (!key.starts_with("facebook:") || !value.is_string()) continue;
      auto grant = facebook_grant_read(value.get_ref<const std::string&>());
      if (!grant || grant->app_id != app_id || grant->user_token.empty()) continue;
      if (std::find(tokens.begin(), tokens.end(), grant->user_token) != tokens.end()) continue;
      tokens.push_back(grant->user_token);
    }
  }
  if (tokens.empty()) return "[]";
  auto client = facebook_http_client();
  if (!client) return std::unexpected(client.error());
  std::vector<Json> merged;
  // A flag that is never set: listing known Pages cannot be cancelled.
  auto never = std::make_shared<std::atomic<bool>>(false);
  for (const auto& token : tokens) {
    auto pages = facebook_discover_pages(token, app_id, *client, never);
    // A refused token is logged without its error and skipped, so one expired login does not hide
    // the Pages of the others.
    if (!pages) {
      core::log_info(kLoginTarget, "publish: a saved Facebook login was refused; skipped");
      continue;
    }
    for (auto& page : *pages) {
      // The same Page reached through two tokens keeps one entry, in its first position, holding
      // the later token's record.
      auto same = std::find_if(merged.begin(), merged.end(), [&](const Json& p) { return p["id"] == page["id"]; });
      if (same != merged.end()) {
        *same = std::move(page);
      } else {
        merged.push_back(std::move(page));
      }
    }
  }
  return write_page_list(merged);
}

// Builds the OAuth dialog address with form_body encoding. auth_type=rerequest lets the dialog ask
// again for scopes the user declined earlier.
std::expected<std::string, Sentence> facebook_login_url(const std::string& app_id, const std::string& state) {
  std::string base = endpoints::map_endpoint(fmt::format("{}/v25.0/dialog/oauth", endpoints::kFacebookDialogBase));
  if (!base.starts_with("https://") && !base.starts_with("http://")) {
    return std::unexpected(Sentence("Facebook sign-in could not start."));
  }
  return base + "?" +
         facebook::form_body({{"client_id", app_id},
                              {"redirect_uri", std::string(kFacebookRedirect)},
                              {"response_type", "code"},
                              {"display", "page"},
                              {"scope", "pages_show_list,pages_read_engagement,pages_manage_posts,business_management"},
                              {"state", state},
                              {"auth_type", "rerequest"}});
}

// The form for the first token exchange; its redirect_uri must match the one in the login URL.
std::string facebook_code_form(const std::string& app_id, const std::string& app_secret, const std::string& code) {
  return facebook::form_body({{"client_id", app_id},
                              {"client_secret", app_secret},
                              {"redirect_uri", std::string(kFacebookRedirect)},
                              {"code", code}});
}

std::expected<std::string, Sentence> facebook_redirect_code(std::string_view target, std::string_view state) {
  // The server answered only a request to the loopback listener, so what is left to check is the target:
  // the path "/" exactly, no fragment, and a query.
  auto query_at = target.find('?');
  std::string_view path = target.substr(0, query_at);
  if (path != "/" || target.find('#') != std::string_view::npos) return std::unexpected(Sentence(kNotVerified));
  auto pairs =
      oauth::parse_query_pairs(query_at == std::string_view::npos ? std::string_view() : target.substr(query_at + 1));
  auto count = [&](std::string_view name) {
    return std::count_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; });
  };
  auto value = [&](std::string_view name) {
    return std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; })->second;
  };
  // State must appear exactly once and equal the attempt's random value, so a redirect from
  // another attempt or a stale browser tab is refused. The value lambda dereferences its find
  // result, which these count checks keep from being the end iterator.
  if (count("state") != 1 || value("state") != state) return std::unexpected(Sentence(kNotVerified));
  if (count("error") > 0) return std::unexpected(Sentence("Facebook sign-in was cancelled or permission was refused."));
  // Exactly one code, non-empty, at most 8192 bytes and free of any Unicode white space.
  if (count("code") != 1 || value("code").empty() || value("code").size() > 8192 || has_white_space(value("code"))) {
    return std::unexpected(Sentence("Facebook did not return a sign-in code. Check your app's login settings."));
  }
  return value("code");
}

namespace {

// POSTs a form to the access token endpoint and returns only its access_token member; the same
// path serves both the code exchange and the long-lived exchange.
std::expected<std::string, Sentence> token_of(const core::http::Client& client, const std::string& form) {
  core::http::Request request;
  request.method = "POST";
  request.url = graph_address("/v25.0/oauth/access_token");
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = form;
  auto answer = graph_read_json(client, request);
  if (!answer) return std::unexpected(answer.error());
  std::string token = string_member(*answer, "access_token");
  if (token.empty()) return std::unexpected(Sentence(kNoToken));
  return token;
}

// Everything after the arguments were checked and the attempt registered. Blocks for up to the redirect
// wait: it runs on the blocking pool.
// The redirect port, taken over from an attempt that was cancelled but may not have closed its sockets
// yet. An attempt that is still running keeps the port: the probe then answers that it is in use.
class PortTurn {
 public:
  // Blocks until this attempt is cancelled, no listener is registered, or the registered
  // listener's flag is set. The turn is taken only when no listener is registered at that moment;
  // otherwise the constructor returns without holding, and opening the loopback listener may then
  // fail.
  PortTurn(LoginState& state, const LoginCancel& flag) : state_(state) {
    std::unique_lock lock(state_.mutex);
    state_.listener_changed.wait(lock, [&] { return flag->load() || !state_.listener || !state_.listener->load(); });
    cancelled_ = flag->load();
    if (cancelled_ || state_.listener) return;
    state_.listener = flag;
    held_ = true;
  }
  // Only a holder clears the listener, then wakes every attempt waiting in the constructor.
  ~PortTurn() {
    if (!held_) return;
    {
      std::lock_guard lock(state_.mutex);
      state_.listener.reset();
    }
    state_.listener_changed.notify_all();
  }
  PortTurn(const PortTurn&) = delete;
  PortTurn& operator=(const PortTurn&) = delete;
  bool cancelled() const { return cancelled_; }

 private:
  LoginState& state_;
  bool held_ = false;
  bool cancelled_ = false;
};

// The redirect's target, once the browser came back. The sockets are closed before the turn ends.
std::expected<std::string, Sentence> wait_for_redirect(host::App& app, LoginState& login, const std::string& app_id,
                                                       const std::string& state, const LoginCancel& flag) {
  // Kept for the whole function, so the port stays claimed until the sockets are closed below.
  PortTurn turn(login, flag);
  if (turn.cancelled()) return std::unexpected(Sentence(kCancelled));
  auto sockets = oauth::oauth_listen_loopback(kFacebookRedirectPort, "localhost");
  if (!sockets) return std::unexpected(sockets.error().message);
  auto url = facebook_login_url(app_id, state);
  if (!url) return std::unexpected(url.error());
  // The last cancel check before a browser window is opened.
  if (flag->load()) return std::unexpected(Sentence(kCancelled));
  if (!app.platform.system || !app.platform.system->open_url(*url)) {
    return std::unexpected(Sentence("The default browser could not open Facebook sign-in."));
  }
  auto target = oauth::oauth_serve_redirect(*sockets, state, flag);
  // Closed before returning, while PortTurn still holds the port, so the next attempt finds it
  // free.
  sockets->close();
  if (!target) return std::unexpected(target.error());
  return *target;
}

std::expected<std::string, Sentence> connect(host::App& app, LoginState& login, const std::string& label,
                                             const std::string& app_id, const std::string& app_secret,
                                             const LoginCancel& flag) {
  if (flag->load()) return std::unexpected(Sentence(kCancelled));
  std::string state = services::random_uuid();
  auto target = wait_for_redirect(app, login, app_id, state, flag);
  // Posted to the main thread whether the redirect succeeded or not, to bring the calling window
  // back in front of the browser; label is copied because the post outlives this frame.
  app.main().post([&app, label] { (void)app.host.set_focus(label); });
  if (flag->load()) return std::unexpected(Sentence(kCancelled));
  if (!target) return std::unexpected(target.error());
  auto code = facebook_redirect_code(*target, state);
  if (!code) return std::unexpected(code.error());
  auto client = facebook_http_client();
  if (!client) return std::unexpected(client.error());
  // Code for a short-lived user token first, then fb_exchange_token for a long-lived one, which
  // discovery uses and stores in each Page record.
  auto short_token = token_of(*client, facebook_code_form(app_id, app_secret, *code));
  if (!short_token) return std::unexpected(short_token.error());
  if (flag->load()) return std::unexpected(Sentence(kCancelled));
  auto long_token = token_of(*client, facebook::form_body({{"grant_type", "fb_exchange_token"},
                                                           {"client_id", app_id},
                                                           {"client_secret", app_secret},
                                                           {"fb_exchange_token", *short_token}}));
  if (!long_token) return std::unexpected(long_token.error());
  auto pages = facebook_discover_pages(*long_token, app_id, *client, flag);
  if (!pages) return std::unexpected(pages.error());
  // Checked again after discovery, since a cancel during the last page request would otherwise
  // still deliver a list.
  if (flag->load()) return std::unexpected(Sentence(kCancelled));
  if (pages->empty()) {
    return std::unexpected(Sentence(
        "No Pages with content access were found. Approve your Page and check that you can create content on it."));
  }
  return write_page_list(*pages);
}

core::AppError invalid(Sentence s) {
  return core::AppError::invalid(std::move(s));
}

// The answers carry Page tokens: only the Settings window, where Pages are connected, receives them.
bool may_receive_tokens(const page_api::CallingWindow& window) {
  return window.label == "settings";
}

constexpr std::string_view kWrongWindow = "Facebook Pages are connected in Settings.";

page_api::Deferred facebook_connect(host::App& app, page_api::CallingWindow window, std::string attempt_id,
                                 std::string app_id, std::string app_secret, LoginState& state,
                                 host::Responder responder) {
  // Refused before any state changes, so a call from another window cannot cancel a running
  // attempt.
  if (!may_receive_tokens(window)) {
    responder.err(invalid(std::string(kWrongWindow)).to_json());
    return {};
  }
  if (!attempt_id_ok(attempt_id) || !facebook_app_id_ok(app_id) || !facebook_app_secret_ok(app_secret)) {
    responder.err(invalid("Save the App ID and App secret from your own Meta app first.").to_json());
    return {};
  }
  LoginCancel flag;
  {
    std::lock_guard lock(state.mutex);
    // A repeated call with the running attempt's id shares its flag rather than starting over. A
    // new id cancels the running attempt, and its own flag starts already set when that id was
    // cancelled before this call, so a cancel that overtakes its connect still counts.
    if (state.running_id == attempt_id && state.running_flag) {
      flag = state.running_flag;
    } else {
      if (state.running_flag) state.running_flag->store(true);
      flag = std::make_shared<std::atomic<bool>>(state.last_cancelled == attempt_id);
      state.running_id = attempt_id;
      state.running_flag = flag;
    }
  }
  // A replaced attempt that waits for the port gives up at once.
  state.listener_changed.notify_all();
  // Captures copies of everything but app and state, which the task reaches by reference. The
  // responder is answered exactly once, and any exception from connect becomes a generic error.
  app.runtime.spawn_long([&app, &state, label = window.label, app_id, app_secret, flag, responder] {
    std::expected<std::string, Sentence> result;
    try {
      result = connect(app, state, label, app_id, app_secret, flag);
    } catch (const std::exception&) {
      result = std::unexpected(Sentence("Facebook sign-in could not finish. Connect again."));
    }
    // The page list is parsed back from its text form; unreadable text answers an empty array.
    if (!result) return responder.err(invalid(result.error()).to_json());
    responder.ok(core::parse_json(*result).value_or(Json::array()));
  });
  return {};
}

// Remembers the id as last cancelled even when no attempt with it is running, so a connect that
// arrives afterwards starts cancelled, and wakes a matching attempt that is waiting for the port.
core::Result<Json> facebook_cancel_connect(std::string attempt_id, LoginState& state) {
  if (!attempt_id_ok(attempt_id)) return std::unexpected(invalid("Invalid Facebook connection attempt."));
  {
    std::lock_guard lock(state.mutex);
    state.last_cancelled = attempt_id;
    if (state.running_id == attempt_id && state.running_flag) state.running_flag->store(true);
  }
  state.listener_changed.notify_all();
  return Json();
}

// The Settings window is the only window allowed; a malformed App ID or an absent accounts store
// reads as no secrets, which yields an empty array.
core::Result<Json> facebook_known_pages(page_api::CallingWindow window, std::string app_id, PublishState& publish) {
  if (!may_receive_tokens(window)) return std::unexpected(invalid(std::string(kWrongWindow)));
  std::optional<Json> secrets;
  if (facebook_app_id_ok(app_id) && publish.engine->accounts()) {
    secrets = publish.engine->accounts()->value(kSecretsKey);
  }
  auto list = facebook_known_pages_from(app_id, secrets);
  if (!list) return std::unexpected(invalid(list.error()));
  return core::parse_json(*list).value_or(Json::array());
}

}  // namespace

// Exposes the three handlers to the page API. The argument descriptors follow each handler's
// parameter order, and both login handlers share the same LoginState.
void register_facebook_login_commands(page_api::CommandTable& table) {
  using page_api::Arg;
  using page_api::State;
  table.add(page_api::async_command("facebook_connect", facebook_connect, page_api::AppHandle{}, page_api::Window{},
                                 Arg<std::string>{"attemptId"}, Arg<std::string>{"appId"},
                                 Arg<std::string>{"appSecret"}, State<LoginState>{}, page_api::Respond{}));
  table.add(page_api::async_command("facebook_cancel_connect", facebook_cancel_connect, Arg<std::string>{"attemptId"},
                                 State<LoginState>{}));
  table.add(page_api::async_command("facebook_known_pages", facebook_known_pages, page_api::Window{},
                                 Arg<std::string>{"appId"}, State<PublishState>{}));
}

}  // namespace kestrovia::publish
