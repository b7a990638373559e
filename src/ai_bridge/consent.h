#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/wire.h"
#include "core/json.h"

namespace kestrovia::host {
struct App;
}

// Which assistant clients the person allowed (kept in the store) and which sessions are blocked for this
// run (refused in the consent prompt or disconnected in Settings).
namespace kestrovia::ai_bridge {

inline constexpr std::size_t kAllowedLimit = 32;
// Once the blocked set holds more pairs than this, every session counts as blocked.
inline constexpr std::size_t kBlockedLimit = 1023;

struct Client {
  std::string id;
  std::string name;
  bool operator==(const Client&) const = default;
};

Json clients_json(const std::vector<Client>& clients);
// The stored list: every element a client, else nothing at all; at most the first 32.
std::vector<Client> clients_from_stored(const std::optional<Json>& value);

struct ConsentState {
  std::mutex allowed_mutex;
  std::vector<Client> allowed;
  std::mutex blocked_mutex;
  std::set<std::pair<std::string, std::string>> blocked;
};

std::string session_of(const common::ClientInfo& client);
bool consent_is_blocked(ConsentState& consent, const common::ClientInfo& client);
bool consent_is_allowed(ConsentState& consent, std::string_view id);
// Adds the pair unless the set is already full; answers whether the set took it.
void consent_block(ConsentState& consent, const std::string& id, const std::string& session);

// Saves the list under "kestrovia_ai_clients" without announcing it; a Failure {failed} when it cannot.
std::optional<common::Failure> consent_store_clients(host::App& app, const std::vector<Client>& clients);

}  // namespace kestrovia::ai_bridge
