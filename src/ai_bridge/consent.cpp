/*
 * Keeps the consent bookkeeping: the allowed clients, stored as a JSON array of id/name objects,
 * and an in-memory set of blocked (client id, session) pairs, each guarded by its own mutex.
 */
#include "ai_bridge/consent.h"

#include "ai_bridge/identity.h"
#include "ai_bridge/store_io.h"

namespace kestrovia::ai_bridge {

Json clients_json(const std::vector<Client>& clients) {
  Json out = Json::array();
  for (const auto& c : clients) out.push_back(Json{{"id", c.id}, {"name", c.name}});
  return out;
}

// Accepts objects or two-string arrays. A single element of any other shape discards the whole
// list. Only the first kAllowedLimit clients are kept.
std::vector<Client> clients_from_stored(const std::optional<Json>& value) {
  if (!value || !value->is_array()) return {};
  std::vector<Client> out;
  for (const auto& element : *value) {
    if (element.is_object()) {
      auto id = element.find("id");
      auto name = element.find("name");
      if (id == element.end() || name == element.end() || !id->is_string() || !name->is_string()) return {};
      out.push_back({id->get<std::string>(), name->get<std::string>()});
    } else if (element.is_array() && element.size() == 2 && element[0].is_string() && element[1].is_string()) {
      out.push_back({element[0].get<std::string>(), element[1].get<std::string>()});
    } else {
      return {};
    }
  }
  if (out.size() > kAllowedLimit) out.resize(kAllowedLimit);
  return out;
}

std::string session_of(const common::ClientInfo& client) {
  return client.session.value_or("legacy");
}

bool consent_is_blocked(ConsentState& consent, const common::ClientInfo& client) {
  auto key = std::make_pair(consent_client_kind(client.client).id, session_of(client));
  std::lock_guard lock(consent.blocked_mutex);
  // Once the set holds more than kBlockedLimit pairs, every client counts as blocked.
  // consent_block still adds a pair when the size equals the limit, so the set can reach
  // kBlockedLimit + 1.
  return consent.blocked.size() > kBlockedLimit || consent.blocked.contains(key);
}

bool consent_is_allowed(ConsentState& consent, std::string_view id) {
  std::lock_guard lock(consent.allowed_mutex);
  for (const auto& c : consent.allowed) {
    if (c.id == id) return true;
  }
  return false;
}

void consent_block(ConsentState& consent, const std::string& id, const std::string& session) {
  std::lock_guard lock(consent.blocked_mutex);
  if (consent.blocked.size() > kBlockedLimit) return;
  consent.blocked.emplace(id, session);
}

std::optional<common::Failure> consent_store_clients(host::App& app, const std::vector<Client>& clients) {
  // On a failed write the failure carries an empty message.
  if (!store_write_quiet(app, "kestrovia_ai_clients", clients_json(clients))) {
    return common::Failure{common::FailureKind::Failed, ""};
  }
  return std::nullopt;
}

}  // namespace kestrovia::ai_bridge
