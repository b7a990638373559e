/*
 * Provides the two OAuth sign-in commands, which only the window labelled kSignInWindow may call.
 * oauth_authorize checks the authorize URL, binds loopback sockets and adds a redirect_uri naming
 * the bound port. On the long pool it then opens the browser, waits for the redirect and answers
 * with the redirect and callback URLs. oauth_token accepts only a known token endpoint,
 * form-encodes the page's text fields, POSTs them and returns the response body as text. Every
 * sign-in takes its cancel flag from one process-wide pending state.
 */
#include "oauth/commands.h"

#include <fmt/format.h>

#include "core/http.h"
#include "host/app.h"
#include "host/url.h"
#include "oauth/loopback.h"
#include "publish/endpoints.h"
#include "publish/youtube_api.h"
#include "page_api/blocking.h"

namespace kestrovia::oauth {

namespace {

namespace ep = publish::endpoints;

core::AppError invalid(std::string text) {
  return core::AppError::invalid(std::move(text));
}

// A function-local static, so every authorization shares this one state; each new sign-in gets its
// CancelFlag from it.
OAuthState& pending_state() {
  static OAuthState state;
  return state;
}

core::Result<host::Url> parse(std::string_view url) {
  auto parsed = host::parse_url(url);
  if (!parsed) return std::unexpected(invalid(fmt::format("not a URL: {}", parsed.error().message)));
  return parsed;
}

// Accepts exactly four segments after any leading slashes, such as "/x/oauth2/v2.0/token", and the
// first must not be empty. A trailing slash adds an empty fifth segment, so the path fails.
bool is_microsoft_token_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> segments;
  while (true) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments.size() == 4 && !segments[0].empty() && segments[1] == "oauth2" && segments[2] == "v2.0" &&
         segments[3] == "token";
}

// Answers the page through the responder once the sign-in ends.
void authorize(host::App& app, const page_api::CallingWindow& window, const std::string& url, const std::string& host,
               std::optional<std::uint16_t> port, const host::Responder& respond) {
  auto check = check_authorize_url(url, host);
  if (!check) return respond.err(check.error().to_json());
  // Port 0 is passed when the page names none; the port actually bound is read back from the
  // sockets below.
  auto sockets = oauth_listen_loopback(port.value_or(0), host);
  if (!sockets) return respond.err(sockets.error().to_json());
  auto bound = sockets->port();
  if (!bound) return respond.err(bound.error().to_json());
  std::string redirect = fmt::format("http://{}:{}/", host, *bound);
  std::string full = with_redirect(url, redirect);
  // The flag is taken from the shared pending state before the job starts; oauth_serve_redirect is
  // given it while waiting.
  CancelFlag cancel = oauth_replace_pending(pending_state());
  // Held by a shared pointer so the sockets live on inside the long-pool job after this function
  // returns.
  auto shared = std::make_shared<ListenSockets>(std::move(*sockets));
  page_api::on_long_pool(
      app, respond, "{}",
      [&app, label = window.label, shared, cancel, full, redirect,
       state = check->expected_state]() -> core::Result<Json> {
        if (auto opened = app.platform.system->open_url(full); !opened) {
          // The sockets are closed on each path out of the job once they have been handed to it.
          shared->close();
          return std::unexpected(invalid(fmt::format("the browser could not be opened: {}", opened.error().message)));
        }
        auto target = oauth_serve_redirect(*shared, state, cancel);
        shared->close();
        if (!target) return std::unexpected(invalid(target.error()));
        // Focus goes back to the calling window through the main thread.
        app.main().post([&app, label] { (void)app.host.set_focus(label); });
        std::string base = redirect;
        while (base.ends_with('/')) base.pop_back();
        Json answer = Json::object();
        answer["redirectUri"] = redirect;
        answer["callbackUrl"] = base + *target;
        return answer;
      });
}

core::Result<Json> exchange(const std::string& url, const Json& form) {
  auto endpoint = check_token_endpoint(url);
  if (!endpoint) return std::unexpected(endpoint.error());
  std::string body;
  // The command has already checked that form holds only strings, so each value is read as text
  // here.
  for (const auto& [name, value] : form.items()) {
    if (!body.empty()) body += '&';
    body += publish::form_encode(name) + "=" + publish::form_encode(value.get<std::string>());
  }
  core::http::Options options;
  options.total_timeout = std::chrono::seconds(30);
  options.ca_file = ep::extra_ca_file();
  core::http::Client client(options);
  core::http::Request request;
  request.method = "POST";
  // The checked URL (scheme, host and path only) goes through map_endpoint before the request is
  // sent.
  request.url = ep::map_endpoint(*endpoint);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = std::move(body);
  auto response = client.send(request);
  if (!response) {
    // Network and timeout failures get a could-not-reach message; other errors pass their own
    // message through.
    if (response.error().kind == core::http::ErrorKind::Network ||
        response.error().kind == core::http::ErrorKind::Timeout)
      return std::unexpected(invalid(fmt::format("the provider could not be reached: {}", response.error().message)));
    return std::unexpected(invalid(response.error().message));
  }
  // The page receives text: bytes that are not UTF-8 become U+FFFD on the way through the JSON writer.
  std::string text = core::parse_json(core::dump_json(Json(response->body))).value_or(Json("")).get<std::string>();
  // A status outside 200 to 299 becomes an error that carries the status text and the body.
  if (response->head.status < 200 || response->head.status > 299)
    return std::unexpected(invalid(fmt::format("sign-in refused ({}): {}", response->head.status_text(), text)));
  return Json(text);
}

core::VoidResult only_sign_in_window(const page_api::CallingWindow& window, std::string_view command) {
  if (window.label == kSignInWindow) return {};
  return std::unexpected(invalid(fmt::format("{} is not available to this window", command)));
}

}  // namespace

core::Result<AuthorizeCheck> check_authorize_url(std::string_view url, std::string_view host) {
  auto parsed = parse(url);
  if (!parsed) return std::unexpected(parsed.error());
  // Only https on one of the three sign-in hosts is accepted.
  const bool sign_in_host = parsed->host == ep::kGoogleSignInHost || parsed->host == ep::kMicrosoftLoginHost ||
                            parsed->host == ep::kDropboxSignInHost;
  if (parsed->scheme != "https" || !sign_in_host)
    return std::unexpected(invalid(fmt::format("not a sign-in page Kestrovia opens: {}", url)));
  std::optional<std::string> state;
  // A redirect_uri anywhere in the query is rejected before the state is looked for, because
  // with_redirect appends its own.
  for (const auto& [name, value] : parse_query_pairs(parsed->query.value_or(""))) {
    if (name == "redirect_uri") return std::unexpected(invalid("the redirect is Kestrovia's to choose"));
  }
  for (const auto& [name, value] : parse_query_pairs(parsed->query.value_or(""))) {
    if (name == "state") {
      state = value;
      break;
    }
  }
  // The first state value must be at least 16 characters long; a 15-character state fails.
  if (!state || state->size() <= 15) return std::unexpected(invalid("a sign-in needs a random state"));
  if (host != "127.0.0.1" && host != "localhost")
    return std::unexpected(invalid(fmt::format("not a loopback host: {}", host)));
  return AuthorizeCheck{*state};
}

std::string with_redirect(std::string_view url, std::string_view redirect_uri) {
  auto hash = url.find('#');
  std::string head(url.substr(0, hash));
  std::string tail = hash == std::string_view::npos ? "" : std::string(url.substr(hash));
  const bool has_query = head.find('?') != std::string::npos;
  if (has_query && !head.ends_with('?') && !head.ends_with('&')) head += '&';
  if (!has_query) head += '?';
  return head + "redirect_uri=" + publish::form_encode(redirect_uri) + tail;
}

core::Result<std::string> check_token_endpoint(std::string_view url) {
  auto parsed = parse(url);
  if (!parsed) return std::unexpected(parsed.error());
  // An address that spells out https's own port names the same endpoint as one without it.
  std::string_view port = parsed->port;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  bool ok = parsed->scheme == "https" && !parsed->query && (port.empty() || port == "443");
  if (ok) {
    if (parsed->host == ep::kGoogleTokenHost) {
      ok = parsed->path == "/token";
    } else if (parsed->host == ep::kMicrosoftLoginHost) {
      ok = is_microsoft_token_path(parsed->path);
    } else if (parsed->host == ep::kDropboxApiHost) {
      ok = parsed->path == "/oauth2/token";
    } else {
      ok = false;
    }
  }
  if (!ok) return std::unexpected(invalid(fmt::format("not a token endpoint Kestrovia uses: {}", url)));
  return "https://" + parsed->host + parsed->path;
}

void register_commands(page_api::CommandTable& table) {
  using page_api::Arg;
  using page_api::OptionalArg;
  table.add(page_api::async_command(
      "oauth_authorize",
      [](host::App& app, page_api::CallingWindow& window, std::string url, std::string host,
         std::optional<std::uint16_t> port, host::Responder& respond) -> page_api::Deferred {
        // Refused before anything else, so no other window can open a sign-in.
        if (auto allowed = only_sign_in_window(window, "oauth_authorize"); !allowed) {
          respond.err(allowed.error().to_json());
          return {};
        }
        authorize(app, window, url, host, port, respond);
        return {};
      },
      page_api::AppHandle{}, page_api::Window{}, Arg<std::string>{"url"}, Arg<std::string>{"host"},
      OptionalArg<std::uint16_t>{"port"}, page_api::Respond{}));
  table.add(page_api::async_command(
      "oauth_token",
      [](host::App& app, page_api::CallingWindow& window, std::string url, Json form,
         host::Responder& respond) -> page_api::Deferred {
        if (auto allowed = only_sign_in_window(window, "oauth_token"); !allowed) {
          respond.err(allowed.error().to_json());
          return {};
        }
        // The form is checked here on the calling thread, so exchange only ever receives an object
        // of strings.
        if (!form.is_object()) {
          respond.err(invalid("invalid args `form` for command `oauth_token`: expected an object of texts").to_json());
          return {};
        }
        for (const auto& [name, value] : form.items()) {
          if (!value.is_string()) {
            respond.err(
                invalid("invalid args `form` for command `oauth_token`: expected an object of texts").to_json());
            return {};
          }
        }
        // url and form are captured by value, so the job keeps its own copies after this handler
        // returns.
        return page_api::on_long_pool(app, respond, "{}", [url, form] { return exchange(url, form); });
      },
      page_api::AppHandle{}, page_api::Window{}, Arg<std::string>{"url"}, Arg<Json>{"form"}, page_api::Respond{}));
}

}  // namespace kestrovia::oauth
