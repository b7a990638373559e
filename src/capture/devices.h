#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "host/app.h"
#include "platform/audio.h"

namespace kestrovia::page_api {
class CommandTable;
}

// The microphones and cameras the pages may choose from, the system's default first.
namespace kestrovia::capture {

inline constexpr std::size_t kDeviceNameLimit = 120;  // Unicode scalar values

struct DeviceSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DeviceSize&) const = default;
};

struct CaptureDevice {
  std::string id;  // the system's unique id; what the pages hand back as microphoneId or deviceId
  std::string name;
  bool is_default = false;
  std::optional<DeviceSize> max_size;  // cameras only

  bool operator==(const CaptureDevice&) const = default;
  // {"id", "name", "isDefault"} and "maxSize": {"width", "height"} only when there is a size.
  Json to_json() const;
};

// The name as listed: white space (the Unicode White_Space characters) trimmed from both ends, cut to its
// first 120 scalar values; `fallback` when nothing is left.
std::string device_display_name(std::string_view raw, std::string_view fallback);

// The largest format, widths compared first, negative dimensions counted as 0; none unless both are above 0.
std::optional<DeviceSize> largest_format(const std::vector<platform::FormatSize>& formats);

// The rules on one listing: devices without an id and repeated ids (the first wins) are dropped, names are
// cleaned, the default is marked and moved to the front, every other device keeping the system's order.
std::vector<CaptureDevice> device_list(const std::vector<platform::CaptureDeviceInfo>& raw,
                                       const std::optional<std::string>& default_id, std::string_view fallback_name,
                                       bool with_sizes);

// {"microphones": [...], "cameras": [...]}, asked of the system afresh.
Json capture_devices_json(host::App& app);

// `capture_devices`.
void register_device_commands(page_api::CommandTable& table);

}  // namespace kestrovia::capture
