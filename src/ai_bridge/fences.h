#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/json.h"

// The checks between the worker page and an assistant: a result is cut down to its tool's output schema,
// may name no file outside the captures folders, may not carry the install id, and a picture must be a
// small JPEG.
namespace kestrovia::ai_bridge {

// The value with only the members the schema names; nothing when it does not fit the schema.
std::optional<Json> fence_check_schema(const Json& schema, const Json& value);
// False when any string of the value contains one of the secrets.
bool fence_no_secret(const Json& value, const std::vector<std::string>& secrets);

struct PathFolders {
  std::optional<std::filesystem::path> current;
  std::filesystem::path own;
  std::optional<std::filesystem::path> save_folder;
  std::function<bool(const std::filesystem::path&)> recently_saved;  // may be empty
};
bool fence_reply_paths(const Json& value, const PathFolders& folders, std::string_view tool);

bool fence_check_jpeg(std::string_view bytes);

bool tool_names_saved_files(std::string_view tool);
bool tool_takes_picture(std::string_view tool);

}  // namespace kestrovia::ai_bridge
