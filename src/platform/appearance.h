#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace kestrovia::platform {

// An 8-bit sRGB colour.
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// A colour as the system hands it out: sRGB components, nominally 0 to 1. Systems do hand out values
// outside that range (extended sRGB) and, rarely, NaN; the reader decides how to bring them into range.
struct ColourComponents {
  double red = 0, green = 0, blue = 0;
};

enum class SystemTheme { Light, Dark };

class Appearance {
 public:
  virtual ~Appearance() = default;
  // The user's accent colour, or none when the system has none (or none in sRGB).
  virtual std::optional<ColourComponents> accent_colour() = 0;
  virtual SystemTheme theme() = 0;
  // Called on any thread whenever the system's colours change. There is one observer: a later call
  // replaces it and an empty function removes it. Once the call returns, the replaced observer is not
  // running and never runs again, so its owner may go away.
  virtual void watch_colours(std::function<void()> changed) = 0;
};

}  // namespace kestrovia::platform
