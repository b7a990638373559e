#pragma once

#include <optional>

#include "core/json.h"

namespace kestrovia::mcp {

// The application's answer cut down to the tool's output schema: members the schema does not list are
// dropped, required members, types and string enums are checked. Nothing when it does not fit. Bounds and
// patterns are the application's to check.
std::optional<Json> conform_to_schema(const Json& schema, const Json& value);

}  // namespace kestrovia::mcp
