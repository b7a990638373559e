#pragma once

#include <filesystem>
#include <optional>

namespace kestrovia::core {

// The home folder as both programs read it from the value of HOME (null when unset): that value when it is
// an absolute path, else the user database's entry for this user; none when neither gives an absolute path.
std::optional<std::filesystem::path> home_folder(const char* home_variable);

}  // namespace kestrovia::core
