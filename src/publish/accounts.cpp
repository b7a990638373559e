/*
 * Reads and writes the publish accounts and their secrets, kept as JSON values in the settings
 * store. for_app builds a PublishAccountStore whose reader and writer look the Store up at each
 * call; credentials and facebook_grant pull nested members out of the secrets value, treating any
 * missing or wrongly typed member as no answer, and mark_reconnect rewrites the accounts array.
 * facebook_grant_read and facebook_grant_text turn a grant into its stored text and back.
 */
#include "publish/accounts.h"

#include <nlohmann/json.hpp>

#include "core/json_raw.h"
#include "core/log.h"
#include "services/store.h"

namespace kestrovia::publish {
namespace {

// Null for a non-object as well as for an absent key, so callers can chain lookups without
// checking types.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::optional<FacebookGrant> facebook_grant_read(std::string_view text) {
  auto value = core::parse_json_strict(text);
  // When the strict parse refuses the text, it is still accepted if it reads as an object and its
  // loose parse succeeds.
  if (!value) {
    // Members other than the three may repeat; only the grant's own must be single.
    auto members = core::read_raw_object(text, core::DuplicateMembers::KeepLast);
    if (!members) return std::nullopt;
    auto loose = core::parse_json(text);
    if (!loose) return std::nullopt;
    value = std::move(*loose);
    auto raw = core::read_raw_object(text, core::DuplicateMembers::Refuse);
    // The refusal is decided by whether the duplicate error text names one of the grant's three
    // keys.
    if (!raw &&
        (raw.error().find("userToken") != std::string::npos || raw.error().find("pageToken") != std::string::npos ||
         raw.error().find("appId") != std::string::npos)) {
      return std::nullopt;
    }
  }
  // An array must hold exactly three strings, taken as user token, page token and app id in that
  // order.
  if (value->is_array()) {
    if (value->size() != 3) return std::nullopt;
    for (const auto& v : *value) {
      if (!v.is_string()) return std::nullopt;
    }
    return FacebookGrant{(*value)[0].get<std::string>(), (*value)[1].get<std::string>(),
                         (*value)[2].get<std::string>()};
  }
  const auto* user = text_member(*value, "userToken");
  const auto* page = text_member(*value, "pageToken");
  const auto* app = text_member(*value, "appId");
  if (!user || !page || !app) return std::nullopt;
  return FacebookGrant{*user, *page, *app};
}

std::string facebook_grant_text(const FacebookGrant& grant) {
  return "{\"userToken\":" + core::json_string(grant.user_token) +
         ",\"pageToken\":" + core::json_string(grant.page_token) + ",\"appId\":" + core::json_string(grant.app_id) +
         "}";
}

std::shared_ptr<PublishAccountStore> PublishAccountStore::for_app(host::App& app) {
  // The reader captures app by reference, so the App must outlive the returned store.
  auto reader = [&app](std::string_view key) -> std::optional<Json> {
    auto store = app.states.try_get<services::Store>();
    if (!store) return std::nullopt;
    auto text = services::store_get_json(*store, std::vector<std::string>{std::string(key)});
    if (!text) return std::nullopt;
    auto object = core::parse_json(*text);
    if (!object || !object->is_object()) return std::nullopt;
    auto it = object->find(key);
    // A key missing from the store's answer reads as JSON null, distinct from nullopt for an
    // unreachable store or unparsable text.
    return it == object->end() ? Json(nullptr) : *it;
  };
  auto writer = [&app](std::string_view key, const std::string& text) -> std::optional<core::VoidResult> {
    auto store = app.states.try_get<services::Store>();
    if (!store) return std::nullopt;
    return services::store_write_value(app, *store, key, text);
  };
  return std::make_shared<PublishAccountStore>(reader, writer);
}

std::optional<PublishCredentials> PublishAccountStore::credentials(std::string_view account_id) const {
  auto secrets = value(kSecretsKey);
  if (!secrets) return std::nullopt;
  // The credentials entry is keyed by the account id up to its first colon, "video:42" giving
  // "video"; an id without a colon is used whole, while the refresh token is always looked up by
  // the full id.
  auto key = account_id.substr(0, account_id.find(':'));
  const Json* creds = member(*secrets, "credentials");
  const Json* entry = creds ? member(*creds, key) : nullptr;
  const auto* id = entry ? text_member(*entry, "clientId") : nullptr;
  const auto* secret = entry ? text_member(*entry, "clientSecret") : nullptr;
  const Json* refresh = member(*secrets, "refresh");
  const auto* token = refresh ? text_member(*refresh, account_id) : nullptr;
  // All three strings must be present; any one missing gives no credentials.
  if (!id || !secret || !token) return std::nullopt;
  return PublishCredentials{*id, *secret, *token};
}

std::optional<FacebookGrant> PublishAccountStore::facebook_grant(std::string_view account_id) const {
  auto secrets = value(kSecretsKey);
  if (!secrets) return std::nullopt;
  const Json* refresh = member(*secrets, "refresh");
  const auto* text = refresh ? text_member(*refresh, account_id) : nullptr;
  if (!text) return std::nullopt;
  auto grant = facebook_grant_read(*text);
  if (!grant) return std::nullopt;
  // Only ids with the "facebook:" prefix yield a grant, and both tokens must be non-empty.
  if (account_id.size() <= 8 || !account_id.starts_with("facebook:")) return std::nullopt;
  if (grant->user_token.empty() || grant->page_token.empty()) return std::nullopt;
  const Json* creds = member(*secrets, "credentials");
  const Json* fb = creds ? member(*creds, "facebook") : nullptr;
  const auto* app_id = fb ? text_member(*fb, "appId") : nullptr;
  // The grant is given only when its app id equals the one stored under the facebook credentials.
  if (!app_id || *app_id != grant->app_id) return std::nullopt;
  return grant;
}

void PublishAccountStore::mark_reconnect(std::string_view account_id) const {
  auto accounts = value(kAccountsKey);
  if (!accounts || !accounts->is_array()) return;
  // Only the first record whose id matches is changed; other records are written back untouched.
  for (auto& record : *accounts) {
    const auto* id = text_member(record, "id");
    if (!id || *id != account_id) continue;
    // Already marked true: nothing is written.
    if (const Json* mark = member(record, "needsReconnect"); mark && mark->is_boolean() && mark->get<bool>()) return;
    record["needsReconnect"] = true;
    // Members ordered by name, as a sorted JSON object writes them.
    std::string text = nlohmann::json::parse(accounts->dump()).dump();
    if (!writer_) return;
    auto written = writer_(kAccountsKey, text);
    // A nullopt result means no store and passes silently; only a failed write is logged.
    if (written && !*written) {
      core::log_error("kestrovia_lib::publish::commands", "publish: could not mark {} for reconnecting: {}", account_id,
                      written->error().message);
    }
    return;
  }
}

}  // namespace kestrovia::publish
