/*
 * Lists the microphones and cameras offered to the pages as JSON. `capture_devices_json` asks the
 * platform's device service for each kind, and `device_list` drops entries with empty or repeated
 * ids, cleans each name, marks the default and moves it to the front. Names are decoded to scalar
 * values first, so trimming and the length cut never split a character. With no device service,
 * both lists are empty.
 */
#include "capture/devices.h"

#include <algorithm>
#include <unordered_set>

#include "common/text.h"
#include "page_api/command.h"

namespace kestrovia::capture {

namespace {

constexpr char32_t kReplacement = 0xfffd;

// Scalar values of UTF-8 text; a byte that does not begin a valid sequence counts as one U+FFFD.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // Length from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4; a
    // continuation byte or 0xF8..0xFF gives 0, which is invalid.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    // A sequence cut short by the end of the text is invalid.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xc0) == 0x80;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not scalar values.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length. For example, C0 80 decodes to 0, which is below 0x80 and so
    // overlong: it becomes U+FFFD, and the lone 0x80 then becomes another.
    ok = ok && cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    if (!ok) {
      out.push_back(kReplacement);
      // Only one byte is consumed, so the bytes after a bad lead are examined again as starts of
      // their own.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The Unicode White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::vector<CaptureDevice> list_kind(host::App& app, platform::DeviceKind kind, std::string_view fallback,
                                     bool with_sizes) {
  auto& devices = app.platform.devices;
  if (!devices) return {};
  return device_list(devices->devices(kind), devices->default_device(kind), fallback, with_sizes);
}

Json list_json(const std::vector<CaptureDevice>& list) {
  Json out = Json::array();
  for (const auto& d : list) out.push_back(d.to_json());
  return out;
}

}  // namespace

Json CaptureDevice::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["isDefault"] = is_default;
  if (max_size) j["maxSize"] = Json{{"width", max_size->width}, {"height", max_size->height}};
  return j;
}

std::string device_display_name(std::string_view raw, std::string_view fallback) {
  std::u32string name = decode_utf8(raw);
  auto first = std::find_if_not(name.begin(), name.end(), white_space);
  // The backward search stops at `first`, so an all-white-space name leaves `last == first` and
  // takes the fallback.
  auto last = std::find_if_not(name.rbegin(), std::make_reverse_iterator(first), white_space).base();
  if (first == last) return std::string(fallback);
  // The cut counts scalar values, not bytes: 150 CJK characters keep their first 120, which is 360
  // bytes of UTF-8.
  auto length = std::min(static_cast<size_t>(last - first), kDeviceNameLimit);
  return common::utf8_encode(std::u32string_view(name).substr(static_cast<size_t>(first - name.begin()), length));
}

std::optional<DeviceSize> largest_format(const std::vector<platform::FormatSize>& formats) {
  DeviceSize best;
  for (const auto& f : formats) {
    // For example, 1920x1080 and 1920x1200 give 1920x1200; 2560x720 would win over both, since
    // width decides first.
    DeviceSize s{static_cast<std::uint32_t>(std::max(f.width, 0)), static_cast<std::uint32_t>(std::max(f.height, 0))};
    if (s.width > best.width || (s.width == best.width && s.height > best.height)) best = s;
  }
  // `best` starts at 0x0, so an empty list, or sizes such as 640x0, yield none.
  if (best.width == 0 || best.height == 0) return std::nullopt;
  return best;
}

std::vector<CaptureDevice> device_list(const std::vector<platform::CaptureDeviceInfo>& raw,
                                       const std::optional<std::string>& default_id, std::string_view fallback_name,
                                       bool with_sizes) {
  std::vector<CaptureDevice> out;
  std::unordered_set<std::string> seen;
  for (const auto& d : raw) {
    // When `insert` reports the id already present, the later entry is skipped, so the first one
    // wins.
    if (d.unique_id.empty() || !seen.insert(d.unique_id).second) continue;
    CaptureDevice device;
    device.id = d.unique_id;
    device.name = device_display_name(d.localized_name, fallback_name);
    device.is_default = default_id && *default_id == d.unique_id;
    if (with_sizes) device.max_size = largest_format(d.formats);
    out.push_back(std::move(device));
  }
  // The comparator is true only for a default before a non-default. Ids are unique, so at most one
  // entry is marked, and the stable sort keeps the system's order among the rest.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.is_default && !b.is_default; });
  return out;
}

Json capture_devices_json(host::App& app) {
  Json out = Json::object();
  out["microphones"] = list_json(list_kind(app, platform::DeviceKind::Microphone, "Microphone", false));
  out["cameras"] = list_json(list_kind(app, platform::DeviceKind::Camera, "Camera", true));
  return out;
}

void register_device_commands(page_api::CommandTable& table) {
  // Nothing is cached: a device plugged in since the last call is listed at once.
  table.add(page_api::async_command(
      "capture_devices", [](host::App& app) -> Json { return capture_devices_json(app); }, page_api::AppHandle{}));
}

}  // namespace kestrovia::capture
