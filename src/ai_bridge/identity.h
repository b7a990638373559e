#pragma once

#include <string>
#include <string_view>

namespace kestrovia::ai_bridge {

// Who an assistant client is, from the name its MCP client gave: a stable id (consent is kept per id), a
// display name and the kind the usage events carry.
struct ClientIdentity {
  std::string id;
  std::string name;
  std::string_view usage;
};

ClientIdentity consent_client_kind(std::string_view client);

}  // namespace kestrovia::ai_bridge
