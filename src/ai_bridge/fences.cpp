/*
 * Checks what an assistant gets back from the worker page. A value is cut down to the shape its
 * schema describes and searched for secret strings. Its file paths are resolved and held to
 * allowed folders, and a picture's bytes are walked as a JPEG with bounded size and dimensions.
 * Each check answers with a value, a yes/no or nothing, and none changes its input.
 */
#include "ai_bridge/fences.h"

#include <array>
#include <system_error>

namespace kestrovia::ai_bridge {

namespace fs = std::filesystem;

// A schema with neither a string type nor anyOf fits nothing, so every level of a value must be
// described. For example, properties {a: string} with the value {"a":"x","b":1} gives {"a":"x"}.
std::optional<Json> fence_check_schema(const Json& schema, const Json& value) {
  if (!schema.is_object()) return std::nullopt;
  auto type = schema.find("type");
  if (type != schema.end() && type->is_string()) {
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "object") {
      auto props = schema.find("properties");
      if (!value.is_object() || props == schema.end() || !props->is_object()) return std::nullopt;
      // Each required name must be a string and present in the value. Named properties missing
      // from the value are simply left out of the result.
      if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
        for (const auto& name : *req) {
          if (!name.is_string() || !value.contains(name.get<std::string>())) return std::nullopt;
        }
      }
      Json out = Json::object();
      for (auto it = props->begin(); it != props->end(); ++it) {
        auto member = value.find(it.key());
        if (member == value.end()) continue;
        auto cleaned = fence_check_schema(it.value(), *member);
        if (!cleaned) return std::nullopt;
        out[it.key()] = std::move(*cleaned);
      }
      return out;
    }
    if (t == "array") {
      if (!value.is_array()) return std::nullopt;
      auto items = schema.find("items");
      Json out = Json::array();
      for (const auto& element : value) {
        // items is needed only once there is an element, so an empty array passes without it.
        if (items == schema.end()) return std::nullopt;
        auto cleaned = fence_check_schema(*items, element);
        if (!cleaned) return std::nullopt;
        out.push_back(std::move(*cleaned));
      }
      return out;
    }
    if (t == "string") {
      if (!value.is_string()) return std::nullopt;
      if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
        bool found = false;
        for (const auto& option : *e) found = found || option == value;
        if (!found) return std::nullopt;
      }
      return value;
    }
    // is_number also holds for integers, so an integer fits "number".
    if (t == "number") return value.is_number() ? std::optional<Json>(value) : std::nullopt;
    if (t == "integer") return value.is_number_integer() ? std::optional<Json>(value) : std::nullopt;
    if (t == "boolean") return value.is_boolean() ? std::optional<Json>(value) : std::nullopt;
    return std::nullopt;
  }
  auto any = schema.find("anyOf");
  if (any == schema.end() || !any->is_array()) return std::nullopt;
  // The first option that fits wins, and its cleaned form is returned rather than the raw value.
  for (const auto& option : *any) {
    if (auto cleaned = fence_check_schema(option, value)) return cleaned;
  }
  return std::nullopt;
}

bool fence_no_secret(const Json& value, const std::vector<std::string>& secrets) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    for (const auto& secret : secrets) {
      if (!secret.empty() && s.find(secret) != std::string::npos) return false;
    }
    return true;
  }
  if (value.is_array() || value.is_object()) {
    for (const auto& member : value) {
      if (!fence_no_secret(member, secrets)) return false;
    }
  }
  return true;
}

namespace {

std::optional<fs::path> real_path(const fs::path& p) {
  std::error_code ec;
  // canonical resolves every symlink and "..", and fails for a path that does not exist; such a
  // path then fits no folder.
  auto r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  // Whole components are compared, so /a/caps is not inside /a/cap. A path also counts as inside
  // itself.
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

bool path_allowed(const Json& member, const PathFolders& folders, std::string_view tool) {
  if (!member.is_string()) return false;
  auto real = real_path(member.get<std::string>());
  if (!real) return false;
  // For tools that name saved files, a file that recently_saved reports may lie anywhere. Any
  // other path must sit inside the current or the own folder, with both sides resolved.
  if (tool_names_saved_files(tool) && folders.recently_saved && folders.recently_saved(*real)) return true;
  if (folders.current) {
    if (auto current = real_path(*folders.current); current && lies_inside(*real, *current)) return true;
  }
  auto own = real_path(folders.own);
  return own && lies_inside(*real, *own);
}

bool saved_to_allowed(const Json& member, const PathFolders& folders) {
  if (!folders.save_folder) return false;
  auto folder = real_path(*folders.save_folder);
  if (!folder || !member.is_string()) return false;
  auto real = real_path(member.get<std::string>());
  // The file's direct parent must be the save folder; a file in a subfolder of it does not pass.
  return real && real->parent_path() == *folder;
}

}  // namespace

bool fence_reply_paths(const Json& value, const PathFolders& folders, std::string_view tool) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!fence_reply_paths(element, folders, tool)) return false;
    }
    return true;
  }
  if (!value.is_object()) return true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Only "savedTo" and "path" members are checked, at any depth, and each must be a string
    // naming an existing file. Other keys are walked into, and plain values pass.
    if (it.key() == "savedTo") {
      if (!saved_to_allowed(it.value(), folders)) return false;
    } else if (it.key() == "path") {
      if (!path_allowed(it.value(), folders, tool)) return false;
    } else if (!fence_reply_paths(it.value(), folders, tool)) {
      return false;
    }
  }
  return true;
}

bool fence_check_jpeg(std::string_view bytes) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t len = bytes.size();
  if (len < 6 || len > 409'600) return false;
  if (b(0) != 0xFF || b(1) != 0xD8 || b(len - 2) != 0xFF || b(len - 1) != 0xD9) return false;
  std::size_t p = 2;
  while (true) {
    if (p + 4 > len) return false;
    if (b(p) != 0xFF) return false;
    unsigned m = b(p + 1);
    if (m == 0xFF) {
      p += 1;
      continue;
    }
    // Reaching scan data or the end marker before any frame header means no size was read, so the
    // picture is refused.
    if (m == 0xD9 || m == 0xDA) return false;
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      p += 2;
      continue;
    }
    // The big-endian length counts its own two bytes but not the marker's, so the next marker sits
    // at p + 2 + n.
    std::size_t n = (static_cast<std::size_t>(b(p + 2)) << 8) | b(p + 3);
    if (n < 2 || p + 2 + n > len) return false;
    // C4, C8 and CC fall outside these ranges and are skipped like any other segment.
    bool frame =
        (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) || (m >= 0xCD && m <= 0xCF);
    if (frame) {
      if (n < 8) return false;
      // After the length and one precision byte come the height, then the width. The first frame
      // header decides: each side must be between 1 and 1280.
      unsigned h = (b(p + 5) << 8) | b(p + 6);
      unsigned w = (b(p + 7) << 8) | b(p + 8);
      return h != 0 && w != 0 && h <= 1280 && w <= 1280;
    }
    p += 2 + n;
  }
}

bool tool_names_saved_files(std::string_view tool) {
  static constexpr std::array<std::string_view, 5> kTools = {"save_item_copy", "export_recording", "export_subtitles",
                                                             "reveal_item", "export_screenshot"};
  for (auto t : kTools) {
    if (t == tool) return true;
  }
  return false;
}

bool tool_takes_picture(std::string_view tool) {
  return tool == "capture_screenshot" || tool == "describe_screenshot";
}

}  // namespace kestrovia::ai_bridge
