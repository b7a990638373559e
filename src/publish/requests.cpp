/*
 * Sends the engine's HTTP requests and keeps YouTube access tokens fresh. youtube_refresh_token
 * serves a cached token until its expiry; otherwise it trades the account's refresh token for a
 * new one and caches it. publish_authorized_get builds on it for GET requests and retries once
 * with a new token after a 401. Failures come back as StepError values.
 */
#include "publish/requests.h"

#include "core/json.h"
#include "publish/accounts.h"
#include "publish/youtube_api.h"

namespace kestrovia::publish {

std::expected<PublishReply, core::http::Error> publish_send(const PublishEngine& engine,
                                                            const core::http::Request& request) {
  // Transport errors pass through unchanged. Any HTTP status, 4xx or 5xx included, becomes a reply
  // for the caller to judge.
  auto response = engine.http().send(request);
  if (!response) return std::unexpected(std::move(response.error()));
  PublishReply reply;
  reply.status = static_cast<std::uint16_t>(response->head.status);
  reply.headers = std::move(response->head.headers);
  reply.body = std::move(response->body);
  return reply;
}

std::string bearer(std::string_view token) {
  return "Bearer " + std::string(token);
}

const YouTubeApi* engine_youtube_api(const PublishEngine& engine) {
  // The first platform that offers a YouTube API is used.
  for (const auto& platform : engine.platforms()) {
    if (const YouTubeApi* api = platform->youtube_api()) return api;
  }
  return nullptr;
}

std::expected<std::string, StepError> youtube_refresh_token(PublishEngine& engine, const std::string& account_id) {
  const auto now = engine.config().monotonic();
  // A cache hit counts only while the monotonic clock is before the stored expiry.
  if (auto cached = engine.token_cached(account_id); cached && now < cached->expires) return cached->access_token;

  const YouTubeApi* api = engine_youtube_api(engine);
  // Failure kinds: no YouTube API is refused, no saved credentials means reconnect, a transport
  // error is transient, and the API classifies any non-200 reply.
  if (!api) return std::unexpected(StepError::failed("refused", "unknown platform"));
  auto credentials = engine.accounts() ? engine.accounts()->credentials(account_id) : std::nullopt;
  if (!credentials) return std::unexpected(StepError::failed("reconnect"));

  core::http::Request request;
  request.method = "POST";
  request.url = api->token_url();
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = "client_id=" + form_encode(credentials->client_id) +
                 "&client_secret=" + form_encode(credentials->client_secret) +
                 "&refresh_token=" + form_encode(credentials->refresh_token) + "&grant_type=refresh_token";
  auto reply = publish_send(engine, request);
  if (!reply) return std::unexpected(StepError::transient());
  if (reply->status != 200) return std::unexpected(YouTubeApi::classify_token_error(reply->status, reply->body));

  auto parsed = core::parse_json(reply->body);
  // A body that is not a JSON object is read as an empty one, so it ends as "no access token".
  Json value = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
  auto token = value.find("access_token");
  if (token == value.end() || !token->is_string())
    return std::unexpected(StepError::failed("refused", "no access token"));

  // Used when expires_in is missing, not an integer or negative.
  std::chrono::seconds lifetime{3540};
  if (auto expires = value.find("expires_in"); expires != value.end() && expires->is_number_integer()) {
    const bool negative = !expires->is_number_unsigned() && expires->get<std::int64_t>() < 0;
    if (!negative) {
      auto seconds = expires->get<std::uint64_t>();
      // Far beyond any real lifetime; clamped so the clock arithmetic cannot overflow.
      seconds = std::min<std::uint64_t>(seconds, 10ULL * 365 * 24 * 3600);
      // Expires a minute early: expires_in 3600 stores 3540 seconds. Anything under 60 stores 0,
      // so the next call refreshes again.
      lifetime = std::chrono::seconds(seconds >= 60 ? seconds - 60 : 0);
    }
  }
  std::string scope;
  if (auto s = value.find("scope"); s != value.end() && s->is_string()) scope = s->get<std::string>();
  std::string access = token->get<std::string>();
  // Expiry counts from after the reply arrived, not from when the request was sent.
  engine.token_store(account_id, TokenCacheEntry{access, std::move(scope), engine.config().monotonic() + lifetime});
  return access;
}

std::expected<PublishReply, StepError> publish_authorized_get(PublishEngine& engine, const std::string& account_id,
                                                              const std::string& address) {
  bool renewed = false;
  for (;;) {
    auto token = youtube_refresh_token(engine, account_id);
    if (!token) {
      // A reconnect failure also flags the account through mark_reconnect before the error is
      // returned.
      if (token.error().kind == StepError::Kind::Failed && token.error().failed_kind == "reconnect" &&
          engine.accounts())
        engine.accounts()->mark_reconnect(account_id);
      return std::unexpected(token.error());
    }
    core::http::Request request;
    request.url = address;
    request.headers = {{"Authorization", bearer(*token)}};
    auto reply = publish_send(engine, request);
    if (!reply) return std::unexpected(StepError::transient());
    // One retry: the cached token is dropped and the loop refreshes. A second 401 is returned as a
    // normal reply.
    if (reply->status == 401 && !renewed) {
      renewed = true;
      publish_token_forget(engine, account_id);
      continue;
    }
    return std::move(*reply);
  }
}

void publish_token_forget(PublishEngine& engine, const std::string& account_id) {
  engine.token_forget(account_id);
}

}  // namespace kestrovia::publish
