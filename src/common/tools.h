#pragma once

#include <optional>
#include <span>
#include <string_view>

// The assistant tool table: one row per tool, in the order assistants see them. Both programs carry the
// same rows, built from src/common/tools/tools.json at build time; kestrovia-mcp lists them and forwards
// calls, the application accepts jobs only for a name in it and checks answers against the output schema.
namespace kestrovia::common {

struct ToolSpec {
  std::string_view name;           // the MCP tool name, snake_case
  std::string_view title;          // a short human title
  std::string_view description;    // what the assistant reads about the tool
  std::string_view input_schema;   // JSON Schema text of the arguments
  std::string_view output_schema;  // JSON Schema text of the answer
  bool read_only = false;
};

// The hints an MCP tool listing carries, derived from the row.
struct ToolHints {
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
  bool open_world = false;
};

std::span<const ToolSpec> tool_table();

// The row whose name is exactly `name` (case-sensitive), or nothing.
const ToolSpec* find_tool(std::string_view name);

ToolHints tool_hints(const ToolSpec& tool);

}  // namespace kestrovia::common
