#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/virtual/virtual_pixels.h"

namespace kestrovia::platform {

// One frame of a stream: BGRA rows `stride` bytes apart, as render_capture paints them.
struct FrameView {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
};

// The frames of one stream. Painting a whole display takes far longer than a frame lasts, while a
// desktop mostly stands still; so the picture without the pointer is painted again only when the
// scene, the filter or the picture's geometry changed, and the pointer mark is moved over a copy of it.
// Every frame equals render_capture of the same scene, filter and configuration. Not thread-safe: one
// stream's frames are made one after the other.
class FrameRenderer {
 public:
  // The frame; valid until the next call. The facility's error text when the filter names nothing.
  std::expected<FrameView, std::string> render(const VirtualScene& scene, const ContentFilter& filter,
                                               const StreamConfig& config);
  // How many times the whole picture was painted.
  std::uint64_t paints() const { return paints_; }

 private:
  struct Key {
    VirtualScene scene;  // without the pointer
    ContentFilter filter;
    StreamConfig config;  // only what shapes the picture is compared
  };
  static bool same(const Key& a, const Key& b);

  std::optional<Key> key_;
  CaptureGeometry geometry_;
  Bitmap base_;                      // the picture without the pointer
  std::vector<std::uint8_t> frame_;  // base_ with the pointer mark, when there is one
  PixelRect marked_;                 // where frame_ differs from base_
  std::uint64_t paints_ = 0;
};

}  // namespace kestrovia::platform
