#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/targets.h"
#include "core/app_error.h"
#include "host/app.h"
#include "platform/input.h"

// Application icons for the window lists of the pages, and the display the pointer is on.
namespace kestrovia::capture {

inline constexpr std::uint32_t kAppIconSize = 64;

// PNG bytes of the running application's icon. A pid below 1 is refused before the system is asked.
// Blocks: run it on the blocking pool.
core::Result<std::string> capture_app_icon(host::App& app, std::int32_t pid);

// The first display of the list whose frame holds the point: left and top edges belong to a display,
// right and bottom edges do not. Window entries are passed over.
std::optional<std::uint32_t> display_at(const platform::PointF& point, const std::vector<CaptureTarget>& targets);

// The display under the pointer; none when the pointer or the displays cannot be read.
std::optional<std::uint32_t> capture_pointer_display(host::App& app);

}  // namespace kestrovia::capture
