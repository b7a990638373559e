#pragma once

#include <string_view>

namespace kestrovia::mcp {

// The paragraph an assistant reads when it connects.
extern const std::string_view kInstructions;
// The guide resource "kestrovia://guide", Markdown packed from src/mcp/guide.md at build time.
extern const std::string_view kGuideText;

}  // namespace kestrovia::mcp
