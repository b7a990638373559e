#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace kestrovia::core {

// The whole text read as an integer of type T in `base`; none when it is empty, holds anything else, or the
// number does not fit. Text from outside (keys, file names, pages) goes through here, never through
// std::stoi and its kin, whose exceptions would end the process.
template <std::integral T>
std::optional<T> parse_integer(std::string_view text, int base = 10) {
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace kestrovia::core
