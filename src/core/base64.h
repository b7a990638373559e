#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

namespace kestrovia::core {

std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// Standard alphabet with padding; nullopt on any other character or a bad length.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kestrovia::core
