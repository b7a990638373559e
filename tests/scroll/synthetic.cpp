/*
 * Builds repeatable RGBA test documents and the frames a scrolling window would show of them.
 * make_doc paints every pixel from a pattern for its kind. Each pattern is keyed through mix, so
 * the same kind, size and seed give the same bytes. make_frame copies a window's worth of document
 * rows between painted header and footer rows, then may overlay a textured floating rectangle and
 * per-frame channel noise. expected_picture builds the ideal stitched result from two clean frames
 * and the document rows between them. All buffers are row-major with 4 bytes per pixel, and noise
 * never touches alpha.
 */
#include "scroll/synthetic.h"

#include <algorithm>
#include <cstring>

namespace kestrovia::scroll::testing {

namespace {

// Scrambles the bits of a 64-bit value with xor-shifts and multiplies, so neighbouring inputs such
// as consecutive rows or columns give unrelated outputs; being a pure function, it lets every
// pattern below repeat exactly without any generator state.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// Writes one opaque pixel; p must point at four writable bytes.
void put(std::uint8_t* p, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = 255;
}

// Ragged lines of glyphs: 10 rows of ink every 18 rows, glyphs 5 pixels wide on a 7-pixel advance.
// `line_key` picks the line's words; equal keys give equal lines.
bool glyph_ink(std::uint64_t line_key, std::uint32_t x, std::uint32_t in_line, std::uint32_t width) {
  // Rows 10 to 17 of each 18-row line are the gap between lines, and columns 0 to 11 are the left
  // margin.
  if (in_line >= 10 || x < 12) return false;
  const std::uint64_t lh = mix(line_key);
  // Lines whose hash is a multiple of 9 stay blank, leaving paragraph-like gaps.
  if (lh % 9 == 0) return false;
  // The line length in glyph columns is 20 to 219, taken from the hash bits above the lowest
  // eight.
  const std::uint32_t length = static_cast<std::uint32_t>(20 + (lh >> 8) % 200);
  const std::uint32_t col = (x - 12) / 7;
  // Ink also stops 8 pixels short of the right edge, whatever the line length.
  if (col >= length || x >= width - 8) return false;
  // Pixels 5 and 6 of each 7-pixel advance are the space between glyphs; e.g. x = 19 gives col 1,
  // in_col 0, the first pixel of the second glyph.
  const std::uint32_t in_col = (x - 12) % 7;
  if (in_col >= 5) return false;
  // Each glyph column gets its own hash, and a hash with its low three bits zero leaves the whole
  // column blank, like a space between words.
  const std::uint64_t gh = mix(lh ^ (col * 0x9E3779B97F4A7C15ull));
  if ((gh & 7) == 0) return false;
  // Each pixel of the 5-wide, 10-high glyph cell is inked when its hash's low two bits are not
  // both zero.
  return (mix(gh ^ (in_line * 5 + in_col)) & 3) != 0;
}

// A terminal's glyph: 5 x 9 pixels, on a 6-pixel advance, in rows 2 to 10 of a 13-row line. Each glyph is
// a fixed pattern of its own.
bool terminal_ink(std::uint32_t line_no, std::uint32_t x, std::uint32_t in_line) {
  // Ink only in rows 2 to 10 of the 13-row line and right of a 2-pixel margin.
  if (in_line < 2 || in_line >= 11 || x < 2) return false;
  const std::uint32_t col = (x - 2) / 6, in_col = (x - 2) % 6;
  // Nine glyph columns; column 4 is the gap before the number, so e.g. x = 26, (26 - 2) / 6 = 4,
  // is never inked.
  if (col >= 9 || in_col >= 5 || col == 4) return false;
  std::uint64_t glyph = 100 + col;  // "line" stays the same on every line
  if (col > 4) {
    std::uint32_t digits = line_no;
    // Columns 5 to 8 show the four digits of line_no, most significant first: column 5 divides by
    // 10 three times, column 8 not at all, so line_no 123 shows 0, 1, 2, 3.
    for (std::uint32_t k = col; k < 8; ++k) digits /= 10;
    glyph = digits % 10;
  }
  // The pattern depends only on the glyph and the pixel's place in its cell, so equal digits look
  // alike on every line.
  return (mix(glyph * 0x9E3779B97F4A7C15ull + (in_line - 2) * 5 + in_col) & 1) != 0;
}

}  // namespace

// The 18-row grid (line, in_line) is shared by the Text, NearUniform and Periodic kinds; Terminal
// uses its own 13-row grid.
Doc make_doc(DocKind kind, std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  Doc doc{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = doc.px.data() + static_cast<std::size_t>(y) * width * 4;
    const std::uint32_t line = y / 18, in_line = y % 18;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
      switch (kind) {
        case DocKind::Terminal: {
          const std::uint8_t v = terminal_ink(y / 13 + 1, x, y % 13) ? 0 : 255;
          put(p, v, v, v);
          break;
        }
        case DocKind::Text: {
          // XOR-ing the hashed seed into the line index gives other text for another seed, while
          // one seed keeps each line's look fixed.
          const bool ink = glyph_ink(mix(seed) ^ line, x, in_line, width);
          if (ink)
            put(p, 30, 32, 38);
          else
            put(p, 247, 248, 250);
          break;
        }
        case DocKind::NearUniform: {
          // Long soft gradients (a level every 8 rows), with a line of text every 160 rows.
          const std::uint8_t shade = static_cast<std::uint8_t>(200 + (y / 8) % 40);
          // The text band is the first 18 rows of every 160, and it need not line up with the
          // 18-row line grid, so a band can show the end of one line and the start of the next.
          const bool text = (y % 160) < 18 && glyph_ink(mix(seed) ^ line, x, in_line, width);
          if (text)
            put(p, 20, 20, 20);
          else
            put(p, shade, static_cast<std::uint8_t>(shade - 10), 230);
          break;
        }
        case DocKind::Periodic:
        case DocKind::PeriodicLabelled: {
          // Table rows 24 high, shaded in turn; every fourth line of text repeats (a period of 72 rows).
          const bool shaded = (y / 24) % 2 == 1;
          bool ink = glyph_ink(mix(seed) ^ (line % 4), x, in_line, width);
          // A label column unique to each line, a third of the width, left of the right margin.
          if (kind == DocKind::PeriodicLabelled && x >= width / 3 && x < 2 * width / 3) {
            // Inside the label band, a per-line hash in 3-pixel steps replaces the repeating text,
            // so no two lines match there.
            ink = in_line < 10 && (mix(mix(line + 77) ^ (x / 3) ^ (in_line << 20)) & 1) != 0;
          }
          if (ink)
            put(p, 40, 40, 60);
          else if (shaded)
            put(p, 236, 240, 246);
          else
            put(p, 252, 252, 252);
          break;
        }
      }
    }
  }
  return doc;
}

std::uint32_t frame_height(const View& view) {
  return view.header + view.content_height + view.footer;
}

namespace {

// Paints one header or footer row: light specks in 4-pixel runs, only for x from 21 to width / 2 -
// 1. Different bases keep header and footer apart. The row depends only on y, so the bars look the
// same in every frame as content moves under them.
void fixed_row(std::uint8_t* row, std::uint32_t width, std::uint32_t y, bool header) {
  for (std::uint32_t x = 0; x < width; ++x) {
    std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
    const bool ink = (mix((header ? 0x1000 : 0x2000) + y * 131 + x / 4) % 5) == 0 && x > 20 && x < width / 2;
    if (ink)
      put(p, 250, 250, 250);
    else if (header)
      put(p, 40, 90, 160);
    else
      put(p, 60, 60, 60);
  }
}

}  // namespace

// The caller must keep top + content_height within doc.height, since rows are copied straight from
// doc.row.
std::vector<std::uint8_t> make_frame(const Doc& doc, const View& view, std::uint32_t top, std::uint32_t frame_no) {
  const std::uint32_t W = doc.width;
  const std::uint32_t H = frame_height(view);
  const std::size_t row_bytes = static_cast<std::size_t>(W) * 4;
  std::vector<std::uint8_t> px(row_bytes * H);
  for (std::uint32_t y = 0; y < H; ++y) {
    std::uint8_t* row = px.data() + y * row_bytes;
    if (y < view.header) {
      fixed_row(row, W, y, true);
    } else if (y >= view.header + view.content_height) {
      // Footer rows count from 0 within the footer, so the footer looks the same whatever the
      // header and content heights.
      fixed_row(row, W, y - view.header - view.content_height, false);
    } else {
      // Frame row y shows document row top + y - header; e.g. header 40 and top 500 put document
      // row 500 at frame row 40.
      std::memcpy(row, doc.row(top + y - view.header), row_bytes);
    }
  }
  if (view.floating) {
    const auto& f = *view.floating;
    // The rectangle must lie inside the frame. Its texture is keyed on the offset within the
    // rectangle, so it looks the same in every frame and covers anything beneath, header and
    // footer included.
    for (std::uint32_t y = f.y; y < f.y + f.height; ++y) {
      for (std::uint32_t x = f.x; x < f.x + f.width; ++x) {
        const std::uint64_t h = mix(0xF1 + (y - f.y) * 977 + (x - f.x));
        put(px.data() + y * row_bytes + x * 4, static_cast<std::uint8_t>(200 + h % 40),
            static_cast<std::uint8_t>(60 + (h >> 8) % 60), static_cast<std::uint8_t>(40 + (h >> 16) % 30));
      }
    }
  }
  if (view.noise > 0) {
    // Each colour byte moves by a value from -noise to noise; e.g. noise 3 gives span 7, offsets
    // -3 to 3.
    const int span = 2 * view.noise + 1;
    for (std::size_t i = 0; i < px.size(); ++i) {
      // Alpha stays 255.
      if (i % 4 == 3) continue;
      // The offset is keyed on byte index and frame_no, so one frame number always reproduces the
      // same noise and successive frames differ.
      const int delta =
          static_cast<int>(mix(i * 7919 + frame_no * 0x9E37ull) % static_cast<std::uint64_t>(span)) - view.noise;
      px[i] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(px[i]) + delta, 0, 255));
    }
  }
  return px;
}

// Builds the header as in the first frame, then every document row from first_top to last_top +
// content_height - 1, then the footer as in the last frame. The floating element and noise are
// dropped first, so the reference holds no per-frame disturbance. first_top must not exceed
// last_top.
std::vector<std::uint8_t> expected_picture(const Doc& doc, const View& view, std::uint32_t first_top,
                                           std::uint32_t last_top) {
  View plain = view;
  plain.floating.reset();
  plain.noise = 0;
  const auto first = make_frame(doc, plain, first_top, 0);
  const auto last = make_frame(doc, plain, last_top, 0);
  const std::size_t row_bytes = static_cast<std::size_t>(doc.width) * 4;
  std::vector<std::uint8_t> out(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(view.header * row_bytes));
  const auto content = doc.px.begin() + static_cast<std::ptrdiff_t>(first_top * row_bytes);
  // E.g. content_height 300, first_top 0 and last_top 200 copy 500 document rows.
  out.insert(out.end(), content,
             content + static_cast<std::ptrdiff_t>((last_top - first_top + view.content_height) * row_bytes));
  out.insert(out.end(), last.end() - static_cast<std::ptrdiff_t>(view.footer * row_bytes), last.end());
  return out;
}

}  // namespace kestrovia::scroll::testing
