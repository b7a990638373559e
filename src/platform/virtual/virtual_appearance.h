#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "platform/appearance.h"

namespace kestrovia::platform {

// The desktop's look for machines without a real backend and for tests: a light theme and no accent
// colour until scripted otherwise. Changing a colour does not tell the observer by itself; the desktop
// announces it with colours_changed(), as a real desktop sends its notification after the change.
class VirtualAppearance : public Appearance {
 public:
  void set_accent(std::optional<ColourComponents> colour);
  void set_theme(SystemTheme theme);
  // Calls the observer on the calling thread.
  void colours_changed();
  bool watched() const;

  std::optional<ColourComponents> accent_colour() override;
  SystemTheme theme() override;
  void watch_colours(std::function<void()> changed) override;

 private:
  mutable std::mutex mutex_;
  std::optional<ColourComponents> accent_;
  SystemTheme theme_ = SystemTheme::Light;
  // Held while the observer runs, so that replacing it waits for a call in flight.
  mutable std::mutex observer_mutex_;
  std::function<void()> observer_;
};

}  // namespace kestrovia::platform
