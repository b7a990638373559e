#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace kestrovia::platform {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

enum class SystemTheme { Light, Dark };

class Appearance {
 public:
  virtual ~Appearance() = default;
  // The user's accent colour, or none when the system has none (or none in sRGB).
  virtual std::optional<Rgb> accent_colour() = 0;
  virtual SystemTheme theme() = 0;
  // Called on any thread whenever the system's colours change. One observer; it is never removed.
  virtual void watch_colours(std::function<void()> changed) = 0;
};

}  // namespace kestrovia::platform
