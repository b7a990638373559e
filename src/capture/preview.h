#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "capture/request.h"
#include "core/app_error.h"
#include "host/app.h"

// Small live pictures of what can be captured, for the pages, as JPEG bytes. Nothing is written.
namespace kestrovia::capture {

inline constexpr std::uint32_t kPreviewEdgeDefault = 1600;
inline constexpr std::uint32_t kPreviewEdgeMin = 64;

// The longest edge: 1600 when absent, else clamped to 64..1600.
std::uint32_t preview_edge(std::optional<std::uint32_t> max_edge);

struct PreviewSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool operator==(const PreviewSize&) const = default;
};

// The full pixel size shrunk to fit the edge (never enlarged), each side rounded half away from zero and
// at least 2; unlike a capture's size it is not made even.
PreviewSize preview_size(std::uint64_t pixel_width, std::uint64_t pixel_height, std::uint32_t edge);

// Captured at the preview size (the capture facility scales it), so a large display costs no more than
// its small picture. Blocks: run it on the blocking pool.
core::Result<std::string> capture_preview(host::App& app, const TargetRef& target, std::uint32_t edge);

}  // namespace kestrovia::capture
