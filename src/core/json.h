#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrovia::core {

// Member order is observable in answers and files, so every JSON value keeps insertion order.
using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects any reader accepts. Copying, printing and comparing a value
// recurse over it, so a deeper document from outside would end the process on a thread's stack.
inline constexpr int kMaxJsonDepth = 128;

// Parses text; nullopt when it is not exactly one JSON document or nests deeper than kMaxJsonDepth.
std::optional<Json> parse_json(std::string_view text);

// The same with the reason for a refusal ("nested deeper than 128 levels", or the parser's message).
std::expected<Json, std::string> read_json(std::string_view text);

// Compact text of a value for a line, a file or a message. A string that is not UTF-8 (a path, a device name,
// a peer's text) is written with U+FFFD in place of its bad bytes instead of throwing.
std::string dump_json(const Json& value);

}  // namespace kestrovia::core

namespace kestrovia {
using core::Json;
}
