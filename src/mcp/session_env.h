#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/options.h"

// The environment of the person's desktop session, as the user's service manager holds it: the display,
// the session bus and the runtime folder that the desktop imported there for the programs it starts.
namespace kestrovia::mcp {

// The text `systemctl --user show-environment` prints: one NAME=value a line, a value that needs quoting
// in the shell's $'...' form with backslash escapes. Lines without "=" are skipped.
EnvMap parse_manager_environment(std::string_view text);

// Asks the user's service manager with `systemctl --user show-environment`, the runtime folder given so
// it can be found; none when it cannot be run, fails, or does not end within `limit`.
std::optional<EnvMap> user_manager_environment(const std::string& runtime_dir, std::chrono::milliseconds limit);

}  // namespace kestrovia::mcp
