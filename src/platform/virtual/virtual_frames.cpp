/*
 * Produces a stream's frames from a virtual scene, repainting the whole picture only when the
 * scene, the filter or the picture geometry changes. render builds a key with the pointer removed
 * and the cursor flag cleared, then compares it with the last key through the same_* helpers. On a
 * mismatch it repaints base_, copies it into frame_ and forgets the old mark. On every call it
 * restores from base_ the rectangle the previous pointer mark covered and paints the new mark if
 * asked. marked_ is what links one call to the next.
 */
#include "platform/virtual/virtual_frames.h"

#include <algorithm>
#include <cstring>

namespace kestrovia::platform {

namespace {

bool same_rect(const CaptureRect& a, const CaptureRect& b) {
  return a == b;
}

bool same_window(const ShareableWindow& a, const ShareableWindow& b) {
  return a.id == b.id && same_rect(a.frame, b.frame) && a.on_screen == b.on_screen && a.owner == b.owner;
}

bool same_scene(const VirtualScene& a, const VirtualScene& b) {
  auto same_display = [](const VirtualScene::Display& x, const VirtualScene::Display& y) {
    return x.id == y.id && same_rect(x.frame, y.frame) && x.scale == y.scale;
  };
  // The four-iterator std::equal also compares lengths and goes in order, so adding, removing or
  // reordering a display or window counts as a change.
  return std::equal(a.displays.begin(), a.displays.end(), b.displays.begin(), b.displays.end(), same_display) &&
         std::equal(a.windows.begin(), a.windows.end(), b.windows.begin(), b.windows.end(), same_window) &&
         a.scrolled == b.scrolled;
}

bool same_filter(const ContentFilter& a, const ContentFilter& b) {
  return a.kind == b.kind && a.display_id == b.display_id && a.excluded_windows == b.excluded_windows &&
         a.excluded_pids == b.excluded_pids && a.excepted_windows == b.excepted_windows && a.window_id == b.window_id;
}

// shows_cursor is left out, so turning the cursor on or off never forces a repaint.
bool same_picture(const StreamConfig& a, const StreamConfig& b) {
  return a.width == b.width && a.height == b.height && a.scales_to_fit == b.scales_to_fit &&
         a.source_rect == b.source_rect;
}

}  // namespace

bool FrameRenderer::same(const Key& a, const Key& b) {
  return same_scene(a.scene, b.scene) && same_filter(a.filter, b.filter) && same_picture(a.config, b.config);
}

std::expected<FrameView, std::string> FrameRenderer::render(const VirtualScene& scene, const ContentFilter& filter,
                                                            const StreamConfig& config) {
  Key key{scene, filter, config};
  // Pointer and cursor are stripped so that pointer motion alone never causes a repaint.
  key.scene.pointer.reset();
  key.config.shows_cursor = false;
  if (!key_ || !same(*key_, key)) {
    auto geometry = capture_geometry(key.scene, filter, key.config);
    // On error key_ is left as it was, so the next call still mismatches and tries to paint again.
    if (!geometry) return std::unexpected(geometry.error());
    auto base = render_capture(key.scene, filter, key.config);
    if (!base) return std::unexpected(base.error());
    ++paints_;
    geometry_ = *geometry;
    base_ = std::move(*base);
    frame_.assign(base_.data->begin(), base_.data->end());
    // The fresh copy carries no mark, so there is nothing to restore.
    marked_ = {};
    key_ = std::move(key);
  }
  const std::size_t stride = base_.bytes_per_row;
  // Put back what the last mark covered, then draw this frame's.
  for (std::uint32_t j = marked_.y0; !marked_.empty() && j < marked_.y1; ++j) {
    // Row j begins at j * stride, and each BGRA pixel takes 4 bytes; with stride 5120 and a mark
    // at x0 10, row 3 starts at 15400. frame_ is a byte copy of base_, so the same offset is valid
    // in both.
    const std::size_t at = j * stride + std::size_t{marked_.x0} * 4;
    std::memcpy(frame_.data() + at, base_.data->data() + at, std::size_t{marked_.x1 - marked_.x0} * 4);
  }
  marked_ = {};
  // The caller's config is checked, not the key's, because the key had shows_cursor cleared.
  // paint_pointer returns the rectangle it changed, which the next call undoes.
  if (config.shows_cursor && scene.pointer) marked_ = paint_pointer(geometry_, *scene.pointer, frame_.data(), stride);
  // The view points into frame_, so the next render's restore and repaint overwrite it.
  return FrameView{frame_.data(), static_cast<int>(base_.width), static_cast<int>(base_.height),
                   static_cast<int>(stride)};
}

}  // namespace kestrovia::platform
