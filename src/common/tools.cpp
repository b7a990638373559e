#include "common/tools.h"

#include <algorithm>
#include <array>

namespace kestrovia::common {

namespace {

// Tools that act without taking anything away: they make new files or windows, or only steer a capture.
constexpr std::array<std::string_view, 13> kNotDestructive = {
    "capture_screenshot", "start_recording",   "stop_recording",    "pause_recording", "resume_recording",
    "start_voice_over",   "pointer_hint",      "export_recording",  "open_item",       "reveal_item",
    "save_item_copy",     "publish_recording", "publish_screenshot"};

// Tools that leave the same state when called twice with the same arguments.
constexpr std::array<std::string_view, 8> kIdempotent = {"pause_recording", "resume_recording", "open_item",
                                                         "rename_item",     "reveal_item",      "copy_to_clipboard",
                                                         "set_accent",      "set_teleprompter"};

// The only tools whose work leaves the computer.
constexpr std::array<std::string_view, 2> kOpenWorld = {"publish_recording", "publish_screenshot"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

const ToolSpec* find_tool(std::string_view name) {
  for (const ToolSpec& tool : tool_table()) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

ToolHints tool_hints(const ToolSpec& tool) {
  ToolHints hints;
  hints.read_only = tool.read_only;
  hints.destructive = !tool.read_only && !listed(kNotDestructive, tool.name);
  hints.idempotent = tool.read_only || listed(kIdempotent, tool.name);
  hints.open_world = listed(kOpenWorld, tool.name);
  return hints;
}

}  // namespace kestrovia::common
