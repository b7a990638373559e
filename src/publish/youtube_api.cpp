/*
 * Builds the YouTube Data API addresses from one base and turns the answers of YouTube and of the
 * token service into the publisher's result types. Every address starts from api_base_, whose
 * trailing slashes the constructor strips. A body that is not JSON reads as an empty object, so a
 * missing field becomes an empty optional rather than an error. read_video_status is the
 * exception: it keeps an unreadable body apart from a deleted video. The classify functions turn
 * an HTTP status and the error body into a StepError or a final request-state text.
 */
#include "publish/youtube_api.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/json.h"
#include "host/url.h"
#include "publish/endpoints.h"

namespace kestrovia::publish {

namespace {

// A failed parse yields an empty object, so every later member lookup on it simply finds nothing.
Json lenient_json(std::string_view body) {
  auto parsed = core::parse_json(body);
  if (!parsed) return Json::object();
  return std::move(*parsed);
}

// The pointer refers into value and stays valid only while value lives; it is null for a
// non-object or an absent key.
const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// Walks nested object keys, e.g. {"status", "privacyStatus"} on
// {"status":{"privacyStatus":"private"}} gives "private"; any missing step or a non-string end
// gives nullopt.
std::optional<std::string> string_at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* at = &value;
  for (auto name : path) {
    at = member(*at, name);
    if (!at) return std::nullopt;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

// A non-negative JSON integer, or a text of decimal digits (optional leading "+") that fits in 64 bits.
std::optional<std::uint64_t> count_value(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (!value->is_string()) return std::nullopt;
  std::string_view text = value->get_ref<const std::string&>();
  if (text.starts_with('+')) text.remove_prefix(1);
  // "+42" passes and reads 42, while "-1", "" and "+" fail here; a text of twenty nines passes
  // this check but overflows in from_chars below, which also gives nullopt.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Unknown schemes give an empty text, so two such addresses without ports compare equal by port.
std::string default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return "";
}

// Only the authority, between "://" and the first "/", "?" or "#", is searched, so an "@" in the
// path or query does not count as user info.
bool has_user_info(std::string_view address) {
  auto start = address.find("://");
  if (start == std::string_view::npos) return false;
  auto authority = address.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.find('@') != std::string_view::npos;
}

}  // namespace

YouTubeApi::YouTubeApi()
    : YouTubeApi(endpoints::map_endpoint(endpoints::kYouTubeApiBase),
                 endpoints::map_endpoint(endpoints::kGoogleTokenUrl)) {}

YouTubeApi::YouTubeApi(std::string api_base, std::string token_url)
    : api_base_(std::move(api_base)), token_url_(std::move(token_url)) {
  while (api_base_.ends_with('/')) api_base_.pop_back();
}

std::string YouTubeApi::upload_session_url() const {
  return api_base_ + "/upload/youtube/v3/videos?uploadType=resumable&part=snippet,status";
}

bool YouTubeApi::is_upload_url(std::string_view address) const {
  auto url = host::parse_url(address);
  auto base = host::parse_url(api_base_);
  if (!url || !base) return false;
  if (url->scheme != base->scheme || url->host.empty() || url->host != base->host) return false;
  auto port_of = [](const host::Url& u) { return u.port.empty() ? default_port(u.scheme) : u.port; };
  if (port_of(*url) != port_of(*base)) return false;
  if (!url->path.starts_with("/upload/")) return false;
  return !has_user_info(address);
}

std::string YouTubeApi::video_status_url(std::string_view video_id) const {
  // The id is form-encoded, so a character such as "&" in it cannot add a query parameter.
  return api_base_ + "/youtube/v3/videos?part=status,processingDetails&id=" + form_encode(video_id);
}

std::string YouTubeApi::thumbnail_url(std::string_view video_id) const {
  return api_base_ + "/upload/youtube/v3/thumbnails/set?videoId=" + form_encode(video_id) + "&uploadType=media";
}

std::string YouTubeApi::playlist_items_url() const {
  return api_base_ + "/youtube/v3/playlistItems?part=snippet";
}

// Produces {"snippet":{"playlistId":…, "resourceId":{"kind":"youtube#video","videoId":…}}}.
std::string YouTubeApi::playlist_item_body(std::string_view playlist_id, std::string_view video_id) {
  Json resource = Json::object();
  resource["kind"] = "youtube#video";
  resource["videoId"] = std::string(video_id);
  Json snippet = Json::object();
  snippet["playlistId"] = std::string(playlist_id);
  snippet["resourceId"] = std::move(resource);
  Json body = Json::object();
  body["snippet"] = std::move(snippet);
  return core::dump_json(body);
}

std::string YouTubeApi::channels_url() const {
  return api_base_ + "/youtube/v3/channels?part=status&mine=true";
}

std::string YouTubeApi::categories_url(std::string_view region, std::string_view language) const {
  return api_base_ + "/youtube/v3/videoCategories?part=snippet&regionCode=" + form_encode(region) +
         "&hl=" + form_encode(language);
}

std::string YouTubeApi::playlists_url() const {
  return api_base_ + "/youtube/v3/playlists?part=snippet,contentDetails&mine=true&maxResults=50";
}

// Without a string "id" the answer is unusable and nullopt results; the privacy status and publish
// time stay optional.
std::optional<InsertAnswer> YouTubeApi::read_insert_answer(std::string_view body) {
  Json value = lenient_json(body);
  auto id = string_at(value, {"id"});
  if (!id) return std::nullopt;
  return InsertAnswer{std::move(*id), string_at(value, {"status", "privacyStatus"}),
                      string_at(value, {"status", "publishAt"})};
}

// Only the first item is read, and the order of checks decides the outcome: an absent or empty
// item list counts as a deleted video, failure or rejection outranks success, success outranks the
// time limit, and progress is reported only when none of these applies.
VideoStatus YouTubeApi::read_video_status(std::string_view body, std::int64_t now_ms, std::int64_t limit_ms) {
  auto parsed = core::parse_json(body);
  if (!parsed || !parsed->is_object()) return VideoUnreadable{};
  const Json* items = member(*parsed, "items");
  if (!items || !items->is_array() || items->empty()) return VideoFinished{std::nullopt, std::nullopt, "deleted"};
  const Json& item = items->front();
  auto upload = string_at(item, {"status", "uploadStatus"});
  auto processing = string_at(item, {"processingDetails", "processingStatus"});
  auto privacy = string_at(item, {"status", "privacyStatus"});
  auto publish_at = string_at(item, {"status", "publishAt"});
  auto failure = string_at(item, {"status", "failureReason"});
  auto rejection = string_at(item, {"status", "rejectionReason"});
  if (upload == "failed") return VideoFailed{"processing:" + failure.value_or("unknown")};
  if (upload == "rejected") return VideoFailed{"rejected:" + rejection.value_or("unknown")};
  if (processing == "failed" || processing == "terminated")
    return VideoFailed{"processing:" + failure.value_or("unknown")};
  if (processing == "succeeded" || upload == "processed") return VideoFinished{privacy, publish_at, std::nullopt};
  // At or past limit_ms the poll stops waiting and reports the video finished with the note
  // "still_processing".
  if (now_ms >= limit_ms) return VideoFinished{privacy, publish_at, "still_processing"};
  VideoProcessing out{privacy, std::nullopt};
  const Json* details = member(item, "processingDetails");
  const Json* progress = details ? member(*details, "processingProgress") : nullptr;
  auto done = count_value(progress ? member(*progress, "partsProcessed") : nullptr);
  auto total = count_value(progress ? member(*progress, "partsTotal") : nullptr);
  // E.g. 3 of 8 parts gives 3 × 100 / 8 = 37; done is capped at total so the result never exceeds
  // 100, and a zero total leaves percent empty.
  if (done && total && *total > 0) {
    // Computed in 128 bits so a huge count cannot wrap.
    auto percent = static_cast<unsigned __int128>(std::min(*done, *total)) * 100 / *total;
    out.percent = static_cast<std::uint8_t>(percent);
  }
  return out;
}

// The message comes from error.message and the reason from the first entry of error.errors; either
// may be absent.
ApiErrorInfo YouTubeApi::read_api_error(std::string_view body) {
  Json value = lenient_json(body);
  ApiErrorInfo info;
  info.message = string_at(value, {"error", "message"});
  const Json* error = member(value, "error");
  const Json* errors = error ? member(*error, "errors") : nullptr;
  if (errors && errors->is_array() && !errors->empty()) info.reason = string_at(errors->front(), {"reason"});
  return info;
}

// 401 and 404 are decided by status alone and the listed retryable statuses are transient whatever
// the body says; "uploadLimitExceeded" fails at any status, while the quota and rate reasons count
// only on 403. Anything else is refused with the message, or the reason when there is no message.
StepError YouTubeApi::classify_upload_error(long status, std::string_view body) {
  if (status == 401) return StepError::unauthorized();
  if (status == 404) return StepError::session_gone();
  if (status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504)
    return StepError::transient();
  auto info = read_api_error(body);
  if (info.reason == "uploadLimitExceeded") return StepError::failed("quota_uploads", info.message);
  if (status == 403 && (info.reason == "quotaExceeded" || info.reason == "dailyLimitExceeded"))
    return StepError::failed("quota_api", info.message);
  if (status == 403 && (info.reason == "rateLimitExceeded" || info.reason == "userRateLimitExceeded"))
    return StepError::transient();
  return StepError::failed("refused", info.message ? info.message : info.reason);
}

// invalid_grant is checked before the status, so even a 5xx carrying it asks for a reconnect; the
// detail prefers error_description, then the error code, and with both empty the failure carries
// none.
StepError YouTubeApi::classify_token_error(long status, std::string_view body) {
  Json value = lenient_json(body);
  std::string error = string_at(value, {"error"}).value_or("");
  if (error == "invalid_grant") return StepError::failed("reconnect");
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return StepError::transient();
  std::string detail = string_at(value, {"error_description"}).value_or(error);
  if (detail.empty()) return StepError::failed("refused");
  return StepError::failed("refused", std::move(detail));
}

// Only 403 and 404 look at the reason; every other non-transient status becomes "failed:refused".
ExtraOutcome YouTubeApi::classify_extra_error(long status, std::string_view body) {
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return StepError::transient();
  auto reason = read_api_error(body).reason;
  if (status == 403)
    return std::string(reason == "insufficientPermissions" ? "failed:permission" : "failed:not_allowed");
  if (status == 404) return std::string(reason == "playlistNotFound" ? "failed:not_found" : "failed:refused");
  return std::string("failed:refused");
}

}  // namespace kestrovia::publish
