#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Scheduled publishing times: RFC 3339 texts read into Unix seconds and shown as short local times.
namespace kestrovia::publish {

std::optional<std::int64_t> parse_rfc3339(std::string_view text);
// "4 Mar, 09:05" in local time; nothing when the text is neither RFC 3339 nor "YYYY-MM-DD HH:MM" (UTC).
std::optional<std::string> format_publish_time(std::string_view text);

}  // namespace kestrovia::publish
