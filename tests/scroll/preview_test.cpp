#include "scroll/preview_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kestrovia::scroll {
namespace {

std::string rows_of(std::uint32_t width, std::uint32_t rows, std::uint8_t value) {
  return std::string(static_cast<std::size_t>(width) * rows * 4, static_cast<char>(value));
}

std::vector<std::uint32_t> header(const std::string& answer) {
  std::vector<std::uint32_t> out(6);
  std::memcpy(out.data(), answer.data(), 24);
  return out;
}

TEST(Preview, GeometryFollowsWidthAndLimit) {
  PreviewBuffer wide(32767);
  wide.append(16, 1200, rows_of(1200, 16, 1));
  auto g = wide.geometry();
  EXPECT_EQ(g.preview_width, 300u);
  EXPECT_EQ(g.x_step, 4.0);
  EXPECT_EQ(g.y_step, 32767.0 / 4096);
  EXPECT_EQ(g.committed_rows, 3u);  // rows 0, 7.99.., 15.99..: one every 8 strip rows or so

  PreviewBuffer narrow(1000);
  narrow.append(5, 200, rows_of(200, 5, 1));
  g = narrow.geometry();
  EXPECT_EQ(g.preview_width, 200u);
  EXPECT_EQ(g.x_step, 1.0);
  EXPECT_EQ(g.y_step, 1.0);
  EXPECT_EQ(g.committed_rows, 5u);
}

TEST(Preview, PixelsAreBoxAveragedAcrossAndSampledDown) {
  PreviewBuffer p(1000);
  // 600 wide: two strip pixels a preview pixel. Row values 10 and 30 alternate by pixel.
  std::string row(600 * 4, 0);
  for (int x = 0; x < 600; ++x) row[x * 4] = static_cast<char>(x % 2 ? 30 : 10);
  p.append(1, 600, row);
  const auto answer = p.answer(0);
  EXPECT_EQ(header(answer), (std::vector<std::uint32_t>{300, 0, 1, 0, 1, 600}));
  EXPECT_EQ(static_cast<std::uint8_t>(answer[24]), 20);
}

TEST(Preview, AnswersOnlyWhatThePageLacks) {
  PreviewBuffer p(1000);
  EXPECT_TRUE(p.answer(0).empty());  // nothing fed yet
  p.append(8, 4, rows_of(4, 8, 1));
  p.set_pending(4, rows_of(4, 3, 2), 3);
  // From 10 with 8 committed rows: no committed bytes, the pending rows.
  auto a = p.answer(10);
  EXPECT_EQ(header(a), (std::vector<std::uint32_t>{4, 8, 8, 3, 11, 4}));
  EXPECT_EQ(a.size(), 24u + 3 * 16);
  // Patches of rows 7 then 5: the next answer starts at 5.
  p.patch(7, 0, std::string(16, '\x09'));
  p.patch(5, 2, std::string(8, '\x09'));
  a = p.answer(10);
  EXPECT_EQ(header(a)[1], 5u);
  EXPECT_EQ(static_cast<std::uint8_t>(a[24 + 2 * 16 + 0]), 9u);  // row 7 rewritten
  EXPECT_EQ(static_cast<std::uint8_t>(a[24 + 0 * 16 + 8]), 9u);  // row 5, from pixel 2
  EXPECT_EQ(static_cast<std::uint8_t>(a[24 + 0 * 16 + 0]), 1u);
  // `changed` was cleared by that answer.
  EXPECT_EQ(header(p.answer(8))[1], 8u);
  // A patch of a row not yet in the preview changes nothing.
  p.patch(20, 0, std::string(16, '\x09'));
  EXPECT_FALSE(p.geometry().changed.has_value());
}

TEST(Preview, AnotherWidthStartsAgain) {
  PreviewBuffer p(1000);
  p.append(4, 10, rows_of(10, 4, 1));
  p.append(2, 20, rows_of(20, 2, 1));
  const auto g = p.geometry();
  EXPECT_EQ(g.source_width, 20u);
  EXPECT_EQ(g.source_rows, 2u);
  EXPECT_EQ(g.committed_rows, 2u);
}

}  // namespace
}  // namespace kestrovia::scroll
