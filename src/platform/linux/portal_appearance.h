#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/appearance.h"

// GLib's own types, declared here so that GIO's headers stay out of this one.
struct _GVariant;
struct _GDBusConnection;

namespace kestrovia::platform {

// The desktop's look from the XDG desktop portal's settings over D-Bus (GIO): "color-scheme" and
// "accent-color" of org.freedesktop.appearance, kept up to date by the portal's SettingChanged signal,
// which a thread of its own ("portal-settings") listens for.
class PortalAppearance : public Appearance {
 public:
  // On the session bus (`address` empty) or the bus at `address`; none when no portal answers the
  // settings there within `limit`.
  static std::shared_ptr<PortalAppearance> connect(const std::string& address = {},
                                                   std::chrono::milliseconds limit = std::chrono::milliseconds(1000));
  ~PortalAppearance() override;

  std::optional<ColourComponents> accent_colour() override;
  SystemTheme theme() override;
  void watch_colours(std::function<void()> changed) override;

 private:
  struct Bus;
  PortalAppearance() = default;
  // Applies one setting of the appearance namespace; answers whether it changed what is shown.
  bool apply(const std::string& key, ::_GVariant* value);
  static void on_signal(::_GDBusConnection*, const char*, const char*, const char*, const char*,
                        ::_GVariant* parameters, void* self);

  std::unique_ptr<Bus> bus_;
  std::thread thread_;

  std::mutex mutex_;
  SystemTheme theme_ = SystemTheme::Light;
  std::optional<ColourComponents> accent_;
  // Held while the observer runs, so that replacing it waits for a call in flight.
  std::recursive_mutex observer_mutex_;
  std::function<void()> observer_;
};

}  // namespace kestrovia::platform
