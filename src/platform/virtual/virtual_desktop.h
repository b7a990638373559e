#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "platform/linux/login_item.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_appearance.h"
#include "platform/virtual/virtual_permissions.h"

namespace kestrovia::platform {

// An in-process desktop for machines without a display and for tests: displays of any size and scale,
// a pointer, a clipboard and a URL opener that only records. Tests script it directly.
class VirtualDesktop : public Screen, public Input, public System {
 public:
  struct Display {
    std::uint32_t id = 1;
    std::optional<std::string> name;
    // In points; physical pixels are these times the scale.
    double x = 0, y = 0, width = 1920, height = 1080;
    double work_x = 0, work_y = 0, work_width = 1920, work_height = 1080;
    double scale = 1.0;
  };

  VirtualDesktop();  // one 1920 x 1080 display at scale 1, the pointer at its centre

  // {"displays": [{"id", "name", "x", "y", "width", "height", "scale",
  //                "workArea": {"x", "y", "width", "height"}}], "pointer": {"x", "y"} | null}
  static core::Result<std::shared_ptr<VirtualDesktop>> from_json(const Json& config);
  static core::Result<std::shared_ptr<VirtualDesktop>> from_file(const std::filesystem::path& file);
  // From the file named by KESTROVIA_VIRTUAL_DESKTOP, else the default desktop.
  static core::Result<std::shared_ptr<VirtualDesktop>> from_environment();

  void set_displays(std::vector<Display> displays);
  std::vector<Display> displays() const;
  void set_pointer(std::optional<PointF> where);

  std::vector<std::string> opened_urls() const;
  std::string clipboard_text() const;

  // Screen
  std::vector<Monitor> monitors() override;
  // Input
  std::optional<PointF> pointer_location() override;
  // System
  core::VoidResult open_url(const std::string& url) override;
  core::VoidResult clipboard_write_text(const std::string& text) override;

  Platform bundle(const std::shared_ptr<VirtualDesktop>& self);

  // The scriptable permissions and look of the desktop, and its login item (a real XDG autostart entry
  // under the environment's config folder, which tests point at a temporary home).
  VirtualPermissions& permissions() { return *permissions_; }
  VirtualAppearance& appearance() { return *appearance_; }
  XdgAutostart& login_item() { return *login_item_; }

 private:
  mutable std::mutex mutex_;
  std::vector<Display> displays_;
  std::optional<PointF> pointer_;
  std::vector<std::string> opened_;
  std::string clipboard_;
  std::shared_ptr<VirtualPermissions> permissions_ = std::make_shared<VirtualPermissions>();
  std::shared_ptr<VirtualAppearance> appearance_ = std::make_shared<VirtualAppearance>();
  std::shared_ptr<XdgAutostart> login_item_ = std::make_shared<XdgAutostart>();
};

}  // namespace kestrovia::platform
