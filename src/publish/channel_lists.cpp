/*
 * Answers page commands that list a YouTube channel's playlists, its assignable video categories
 * and its long-upload status. Each list comes from one authorized GET whose JSON reply is filtered
 * down to small plain objects. Every failure (no API object, a failed request, a non-200 status, a
 * malformed body) becomes a fixed fallback value instead of an error, so each command always has
 * something for the page to show. Only the playlist list checks the account's token and cached
 * scope before asking. publish_grant_changed is the synchronous command that calls
 * publish_token_forget for an account.
 */
#include "publish/channel_lists.h"

#include "publish/accounts.h"
#include "publish/publish.h"
#include "publish/requests.h"
#include "publish/youtube_api.h"

namespace kestrovia::publish {

namespace {

Json list_kind(std::string_view kind) {
  Json out = Json::object();
  out["kind"] = std::string(kind);
  return out;
}

// A body that is not valid JSON reads as an empty object, which items_of then treats as having no
// items, so a garbled reply gives an empty list, not an error.
Json lenient(std::string_view body) {
  auto parsed = core::parse_json(body);
  return parsed ? std::move(*parsed) : Json::object();
}

const Json* items_of(const Json& value) {
  if (!value.is_object()) return nullptr;
  auto it = value.find("items");
  return it != value.end() && it->is_array() ? &*it : nullptr;
}

// Gives the title only when item.snippet.title exists and is a string; callers use it first as a
// filter and only then call platform_item.
std::optional<std::string> snippet_title(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto snippet = item.find("snippet");
  if (snippet == item.end() || !snippet->is_object()) return std::nullopt;
  auto title = snippet->find("title");
  if (title == snippet->end() || !title->is_string()) return std::nullopt;
  return title->get<std::string>();
}

// Precondition: the item has a string snippet title, because the title is dereferenced unchecked;
// both callers test snippet_title before calling.
Json platform_item(const Json& item) {
  Json out = Json::object();
  out["id"] = item["id"];
  out["title"] = *snippet_title(item);
  return out;
}

// The fallback shape of youtube_account_info: the key is present and null, not absent.
Json no_long_uploads() {
  Json out = Json::object();
  out["longUploads"] = nullptr;
  return out;
}

}  // namespace

Json youtube_playlists(PublishEngine& engine, const std::string& account_id) {
  auto token = youtube_refresh_token(engine, account_id);
  // A token error of any kind other than Failed is reported as offline. A Failed one is reported
  // as needing permission, and a reconnect failure also flags the account, when an accounts store
  // exists.
  if (!token) {
    const StepError& e = token.error();
    if (e.kind != StepError::Kind::Failed) return list_kind("offline");
    if (e.failed_kind == "reconnect" && engine.accounts()) engine.accounts()->mark_reconnect(account_id);
    return list_kind("needsPermission");
  }
  // The cached scope is a space-separated list; with no cached token it stays empty and the loop
  // below finds no match.
  std::string scope;
  if (auto cached = engine.token_cached(account_id)) scope = cached->scope;
  bool granted = false;
  std::string_view rest(scope);
  // Each pass compares one token. For scope "a b": first "a" (space at 1), then rest becomes "b",
  // find gives npos, substr takes all of "b", and the loop ends after that comparison.
  while (!granted) {
    auto space = rest.find(' ');
    granted = rest.substr(0, space) == kForceSslScope;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  if (!granted) return list_kind("needsPermission");
  const YouTubeApi* api = engine_youtube_api(engine);
  if (!api) return list_kind("offline");
  auto reply = publish_authorized_get(engine, account_id, api->playlists_url());
  if (!reply || reply->status != 200) return list_kind("offline");
  Json body = lenient(reply->body);
  Json items = Json::array();
  if (const Json* list = items_of(body)) {
    for (const auto& item : *list) {
      auto id = item.is_object() ? item.find("id") : item.end();
      // Entries without a string id or a string snippet title are dropped one by one; they do not
      // fail the whole list.
      if (!item.is_object() || id == item.end() || !id->is_string() || !snippet_title(item)) continue;
      items.push_back(platform_item(item));
    }
  }
  Json out = list_kind("list");
  out["items"] = std::move(items);
  return out;
}

Json youtube_categories(PublishEngine& engine, const std::string& account_id, std::string_view region,
                        std::string_view lang) {
  // Keeps the first two ASCII letters of the region, skipping other characters and leaving case as
  // it is: "g1b" gives "gb". A region such as "1" or an empty one falls back to "US".
  std::string code;
  for (char c : region) {
    if (code.size() == 2) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) code.push_back(c);
  }
  if (code.size() != 2) code = "US";
  // The language keeps at most 12 ASCII letters, digits or hyphens and drops other characters; it
  // may end up empty and is passed on as is.
  std::string language;
  for (char c : lang) {
    if (language.size() == 12) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') language.push_back(c);
  }
  const YouTubeApi* api = engine_youtube_api(engine);
  if (!api) return Json::array();
  auto reply = publish_authorized_get(engine, account_id, api->categories_url(code, language));
  if (!reply || reply->status != 200) return Json::array();
  Json body = lenient(reply->body);
  Json out = Json::array();
  if (const Json* list = items_of(body)) {
    for (const auto& item : *list) {
      if (!item.is_object() || !snippet_title(item)) continue;
      auto id = item.find("id");
      if (id == item.end() || !id->is_string()) continue;
      const Json& snippet = item["snippet"];
      auto assignable = snippet.find("assignable");
      // Only categories whose snippet has assignable set to exactly true are offered; a missing or
      // non-boolean flag counts as not assignable.
      if (assignable == snippet.end() || !assignable->is_boolean() || !assignable->get<bool>()) continue;
      out.push_back(platform_item(item));
    }
  }
  return out;
}

// Reads status.longUploadsStatus of the first channel in the reply. A missing or mistyped value at
// any step returns {"longUploads": null}.
Json youtube_account_info(PublishEngine& engine, const std::string& account_id) {
  const YouTubeApi* api = engine_youtube_api(engine);
  if (!api) return no_long_uploads();
  auto reply = publish_authorized_get(engine, account_id, api->channels_url());
  if (!reply || reply->status != 200) return no_long_uploads();
  auto body = core::parse_json(reply->body);
  if (!body) return no_long_uploads();
  const Json* list = items_of(*body);
  if (!list || list->empty() || !list->front().is_object()) return no_long_uploads();
  const Json& first = list->front();
  auto status = first.find("status");
  if (status == first.end() || !status->is_object()) return no_long_uploads();
  auto text = status->find("longUploadsStatus");
  if (text == status->end() || !text->is_string()) return no_long_uploads();
  Json out = Json::object();
  out["longUploads"] = *text;
  return out;
}

namespace {

// These three wrappers do not fail on their own: they wrap whatever Json the youtube_ functions
// return, fallbacks included.
core::Result<Json> publish_playlists(PublishState& state, std::string account_id) {
  return youtube_playlists(*state.engine, account_id);
}

core::Result<Json> publish_categories(PublishState& state, std::string account_id, std::string region,
                                      std::string lang) {
  return youtube_categories(*state.engine, account_id, region, lang);
}

core::Result<Json> publish_account_info(PublishState& state, std::string account_id) {
  return youtube_account_info(*state.engine, account_id);
}

// Runs synchronously, unlike the list commands. It calls publish_token_forget for the account and
// answers null.
Json publish_grant_changed(PublishState& state, std::string account_id) {
  publish_token_forget(*state.engine, account_id);
  return nullptr;
}

}  // namespace

void register_channel_commands(page_api::CommandTable& table) {
  using page_api::Arg;
  using page_api::State;
  table.add(page_api::async_command("publish_playlists", publish_playlists, State<PublishState>{},
                                 Arg<std::string>{"accountId"}));
  table.add(page_api::async_command("publish_categories", publish_categories, State<PublishState>{},
                                 Arg<std::string>{"accountId"}, Arg<std::string>{"region"}, Arg<std::string>{"lang"}));
  table.add(page_api::async_command("publish_account_info", publish_account_info, State<PublishState>{},
                                 Arg<std::string>{"accountId"}));
  table.add(page_api::sync_command("publish_grant_changed", publish_grant_changed, State<PublishState>{},
                                Arg<std::string>{"accountId"}));
}

}  // namespace kestrovia::publish
