#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// Synthetic scrolled content for the stitcher's tests and benchmark: a tall document (text-like lines,
// near-uniform stretches, periodic rows), seen through a window of fixed height that may carry a fixed
// header, a fixed footer and a textured element floating over the content.
namespace kestrovia::scroll::testing {

// Terminal: numbered lines ("line 0001" onwards) in black on white, 13 rows each, that fill only the first
// 60 pixels of the width, as a terminal's short lines do.
enum class DocKind { Text, NearUniform, Periodic, PeriodicLabelled, Terminal };

struct Doc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> px;  // RGBA

  const std::uint8_t* row(std::uint32_t r) const { return px.data() + static_cast<std::size_t>(r) * width * 4; }
};

Doc make_doc(DocKind kind, std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1);

struct Floating {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;  // frame pixels
};

struct View {
  std::uint32_t content_height = 0;  // rows of the document in view
  std::uint32_t header = 0;          // fixed rows above
  std::uint32_t footer = 0;          // fixed rows below
  std::optional<Floating> floating;
  int noise = 0;  // each channel of each pixel moved by up to this much, differently every frame
};

std::uint32_t frame_height(const View& view);
// The frame showing the document from row `top`.
std::vector<std::uint8_t> make_frame(const Doc& doc, const View& view, std::uint32_t top, std::uint32_t frame_no);
// What a perfect stitch of frames from `first_top` to `last_top` shows.
std::vector<std::uint8_t> expected_picture(const Doc& doc, const View& view, std::uint32_t first_top,
                                           std::uint32_t last_top);

}  // namespace kestrovia::scroll::testing
