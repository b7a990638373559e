#include "platform/virtual/virtual_desktop.h"

#include <cmath>
#include <cstdlib>

#include "core/fs.h"
#include "core/json_decode.h"

namespace kestrovia::platform {

namespace {

std::int32_t to_px(double points, double scale) { return static_cast<std::int32_t>(std::lround(points * scale)); }
std::uint32_t to_px_size(double points, double scale) {
  return static_cast<std::uint32_t>(std::max(0L, std::lround(points * scale)));
}

}  // namespace

VirtualDesktop::VirtualDesktop() {
  Display main;
  main.name = "Virtual Display 1";
  displays_.push_back(main);
  pointer_ = PointF{960, 540};
}

core::Result<std::shared_ptr<VirtualDesktop>> VirtualDesktop::from_json(const Json& config) {
  auto desktop = std::make_shared<VirtualDesktop>();
  if (!config.is_object()) return core::fail(core::AppError::invalid("virtual desktop: the configuration is not an object"));
  if (auto it = config.find("displays"); it != config.end()) {
    if (!it->is_array()) return core::fail(core::AppError::invalid("virtual desktop: `displays` is not a list"));
    std::vector<Display> displays;
    std::uint32_t next_id = 1;
    for (const auto& item : *it) {
      core::JsonObjectReader r(item, "Display");
      Display d;
      d.id = r.optional<std::uint32_t>("id").value_or(next_id);
      d.name = r.optional<std::string>("name");
      d.x = r.optional<double>("x").value_or(0);
      d.y = r.optional<double>("y").value_or(0);
      d.width = r.required<double>("width");
      d.height = r.required<double>("height");
      d.scale = r.optional<double>("scale").value_or(1.0);
      d.work_x = d.x, d.work_y = d.y, d.work_width = d.width, d.work_height = d.height;
      if (auto wa = r.optional<Json>("workArea")) {
        core::JsonObjectReader w(*wa, "WorkArea");
        d.work_x = w.required<double>("x");
        d.work_y = w.required<double>("y");
        d.work_width = w.required<double>("width");
        d.work_height = w.required<double>("height");
        if (!w.ok()) return core::fail(core::AppError::invalid("virtual desktop: " + w.error()));
      }
      if (!r.ok()) return core::fail(core::AppError::invalid("virtual desktop: " + r.error()));
      if (d.scale <= 0 || d.width <= 0 || d.height <= 0) {
        return core::fail(core::AppError::invalid("virtual desktop: a display needs a positive size and scale"));
      }
      next_id = d.id + 1;
      displays.push_back(std::move(d));
    }
    desktop->displays_ = std::move(displays);
    desktop->pointer_.reset();
    if (!desktop->displays_.empty()) {
      const auto& first = desktop->displays_.front();
      desktop->pointer_ = PointF{first.x + first.width / 2, first.y + first.height / 2};
    }
  }
  if (auto it = config.find("pointer"); it != config.end()) {
    if (it->is_null()) {
      desktop->pointer_.reset();
    } else {
      core::JsonObjectReader r(*it, "Pointer");
      PointF p{r.required<double>("x"), r.required<double>("y")};
      if (!r.ok()) return core::fail(core::AppError::invalid("virtual desktop: " + r.error()));
      desktop->pointer_ = p;
    }
  }
  return desktop;
}

core::Result<std::shared_ptr<VirtualDesktop>> VirtualDesktop::from_file(const std::filesystem::path& file) {
  auto text = core::read_file(file);
  if (!text) return core::fail(text.error());
  auto json = core::parse_json(*text);
  if (!json) return core::fail(core::AppError::json(fmt::format("virtual desktop: {} is not JSON", file.string())));
  return from_json(*json);
}

core::Result<std::shared_ptr<VirtualDesktop>> VirtualDesktop::from_environment() {
  const char* file = std::getenv("KESTROVIA_VIRTUAL_DESKTOP");
  if (file && *file) return from_file(file);
  return std::make_shared<VirtualDesktop>();
}

void VirtualDesktop::set_displays(std::vector<Display> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

std::vector<VirtualDesktop::Display> VirtualDesktop::displays() const {
  std::lock_guard lock(mutex_);
  return displays_;
}

void VirtualDesktop::set_pointer(std::optional<PointF> where) {
  std::lock_guard lock(mutex_);
  pointer_ = where;
}

std::vector<std::string> VirtualDesktop::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::string VirtualDesktop::clipboard_text() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

std::vector<Monitor> VirtualDesktop::monitors() {
  std::lock_guard lock(mutex_);
  std::vector<Monitor> out;
  for (const auto& d : displays_) {
    Monitor m;
    m.id = d.id;
    m.name = d.name;
    m.scale = d.scale;
    m.x = to_px(d.x, d.scale);
    m.y = to_px(d.y, d.scale);
    m.width = to_px_size(d.width, d.scale);
    m.height = to_px_size(d.height, d.scale);
    m.work_x = to_px(d.work_x, d.scale);
    m.work_y = to_px(d.work_y, d.scale);
    m.work_width = to_px_size(d.work_width, d.scale);
    m.work_height = to_px_size(d.work_height, d.scale);
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<PointF> VirtualDesktop::pointer_location() {
  std::lock_guard lock(mutex_);
  return pointer_;
}

core::VoidResult VirtualDesktop::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return {};
}

core::VoidResult VirtualDesktop::clipboard_write_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  clipboard_ = text;
  return {};
}

Platform VirtualDesktop::bundle(const std::shared_ptr<VirtualDesktop>& self) {
  Platform platform;
  platform.screen = self;
  platform.input = self;
  platform.system = self;
  platform.permissions = permissions_;
  platform.appearance = appearance_;
  platform.login_item = login_item_;
  return platform;
}

}  // namespace kestrovia::platform
