#pragma once

#include <nlohmann/json.hpp>

namespace kestrovia::core {

// Member order is observable in answers and files, so every JSON value keeps insertion order.
using Json = nlohmann::ordered_json;

// Parses text; nullopt when it is not exactly one JSON document.
std::optional<Json> parse_json(std::string_view text);

}  // namespace kestrovia::core

namespace kestrovia {
using core::Json;
}
