#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/http.h"
#include "publish/engine.h"

namespace kestrovia::publish {

// A whole answer of a publish request.
struct PublishReply {
  std::uint16_t status = 0;
  core::http::Headers headers;
  std::string body;

  const std::string* header(std::string_view name) const { return core::http::find_header(headers, name); }
};

// Sends a request with the engine's client and reads the whole answer. The error is the transport's
// (callers treat it as a transient failure). The request's address is taken as given: callers build it
// from the endpoint-mapped bases.
std::expected<PublishReply, core::http::Error> publish_send(const PublishEngine& engine,
                                                            const core::http::Request& request);

// "Bearer " + token; the header carries a secret, so nothing that logs requests may print it.
std::string bearer(std::string_view token);

// An access token for a YouTube account: the cached one while it is valid, else a new one from the
// refresh-token grant (stored in the cache with the scopes the endpoint reported).
std::expected<std::string, StepError> youtube_refresh_token(PublishEngine& engine, const std::string& account_id);

// A GET with the account's token; a 401 renews the token once and sends again. An account that must
// reconnect is marked before the error is answered.
std::expected<PublishReply, StepError> publish_authorized_get(PublishEngine& engine, const std::string& account_id,
                                                              const std::string& address);

void publish_token_forget(PublishEngine& engine, const std::string& account_id);

// The first platform's YouTube endpoints object, or none.
const YouTubeApi* engine_youtube_api(const PublishEngine& engine);

}  // namespace kestrovia::publish
