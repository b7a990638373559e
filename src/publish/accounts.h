#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "host/app.h"

// The connected accounts and their secrets, as the pages keep them in the settings store.
namespace kestrovia::publish {

inline constexpr std::string_view kAccountsKey = "kestrovia_publish_accounts";
inline constexpr std::string_view kSecretsKey = "kestrovia_publish_secrets";

struct PublishCredentials {
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
};

struct FacebookGrant {
  std::string user_token;
  std::string page_token;
  std::string app_id;
};

// A FacebookGrant's stored text: an object of the three strings (each once; others ignored) or an array
// of them in order.
std::optional<FacebookGrant> facebook_grant_read(std::string_view text);
std::string facebook_grant_text(const FacebookGrant& grant);

class PublishAccountStore {
 public:
  // One key's value: null when absent, nothing when the store cannot be reached or read.
  using Reader = std::function<std::optional<Json>(std::string_view key)>;
  // Stores a value text under a key as a page's store_set would; nullopt result when there is no store.
  using Writer = std::function<std::optional<core::VoidResult>(std::string_view key, const std::string& text)>;

  PublishAccountStore(Reader reader, Writer writer) : reader_(std::move(reader)), writer_(std::move(writer)) {}
  // Reads and writes the application's settings store, looked up at each use.
  static std::shared_ptr<PublishAccountStore> for_app(host::App& app);

  std::optional<Json> value(std::string_view key) const { return reader_ ? reader_(key) : std::nullopt; }
  std::optional<PublishCredentials> credentials(std::string_view account_id) const;
  std::optional<FacebookGrant> facebook_grant(std::string_view account_id) const;
  void mark_reconnect(std::string_view account_id) const;

 private:
  Reader reader_;
  Writer writer_;
};

}  // namespace kestrovia::publish
