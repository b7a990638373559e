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
  // settings there within `limit`. Every change the portal announces after this returns is followed.
  static std::shared_ptr<PortalAppearance> connect(const std::string& address = {},
                                                   std::chrono::milliseconds limit = std::chrono::milliseconds(1000));
  // The same without waiting: on a bus with a connection, the settings are asked for on the portal's own
  // thread and the look stays light with no accent until they arrive; the watcher hears of the first
  // readings as of any change. None only when there is no bus.
  static std::shared_ptr<PortalAppearance> start(const std::string& address = {},
                                                 std::chrono::milliseconds limit = std::chrono::seconds(60));
  ~PortalAppearance() override;

  std::optional<ColourComponents> accent_colour() override;
  SystemTheme theme() override;
  void watch_colours(std::function<void()> changed) override;

 private:
  struct Bus;
  PortalAppearance() = default;
  static std::unique_ptr<Bus> open_bus(const std::string& address);
  void subscribe_and_run(std::unique_ptr<Bus> bus, int read_limit_ms);
  void read_later(const char* key, bool legacy, int limit_ms);
  void notify_observer();
  // Applies one setting of the appearance namespace; answers whether it changed what is shown.
  bool apply(const std::string& key, ::_GVariant* value);
  static void on_signal(::_GDBusConnection*, const char*, const char*, const char*, const char*,
                        ::_GVariant* parameters, void* self);

  std::unique_ptr<Bus> bus_;
  std::thread thread_;
  int pending_reads_ = 0;  // the portal's thread only

  std::mutex mutex_;
  SystemTheme theme_ = SystemTheme::Light;
  std::optional<ColourComponents> accent_;
  // Held while the observer runs, so that replacing it waits for a call in flight.
  std::recursive_mutex observer_mutex_;
  std::function<void()> observer_;
};

}  // namespace kestrovia::platform
