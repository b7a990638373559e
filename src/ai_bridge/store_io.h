#pragma once

#include <optional>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"

namespace kestrovia::host {
struct App;
}

namespace kestrovia::ai_bridge {

// Writes one key without announcing it on "store://changed"; an entry over 16 KiB is refused whole.
core::VoidResult store_write_quiet(host::App& app, std::string_view key, const Json& value);
// One key's value, or nothing when the store does not hold it.
core::Result<std::optional<Json>> store_read_key(host::App& app, std::string_view key);

}  // namespace kestrovia::ai_bridge
