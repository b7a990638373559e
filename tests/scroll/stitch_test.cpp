/*
 * Checks the stitcher that turns a run of scrolled frames into one tall strip. Frames come from
 * synthetic documents seen through a View at known scroll tops, and summarize_frame reduces each
 * one to a grid of cells. stitch_frame then places the frame against those before it, appends new
 * rows to the strip, and reports started, added n, unchanged, lost or full. After the last frame,
 * append_footer finishes the strip, which is read back and compared with the picture the document
 * should give. Further tests pin the cell grid, the summary values, the thresholds of
 * choose_offset, the row limit, frame size checks, the strip file's lifetime, and fixed-element
 * regions and their painting.
 */
#include "scroll/stitch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/fs.h"
#include "scroll/fixed_elements.h"
#include "scroll/synthetic.h"

namespace kestrovia::scroll {
namespace {

namespace fs = std::filesystem;
using testing::DocKind;
using testing::Floating;
using testing::View;
using Kind = FrameOutcome::Kind;

// A unique folder from mkdtemp, removed with everything in it when the test ends; the error_code
// overload keeps the destructor from throwing.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "stitch-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// keep_notes makes the state record in note why it placed each frame, which the assertions print
// on failure.
std::unique_ptr<StitchState> new_state(const fs::path& strip, std::uint32_t limit) {
  auto writer = StripWriter::create(strip);
  EXPECT_TRUE(writer.has_value());
  auto state = std::make_unique<StitchState>(strip, std::move(*writer), limit, nullptr);
  state->keep_notes = true;
  return state;
}

// Appends the footer first, since the strip on disk holds only committed rows until then; it
// belongs after the last stitched frame.
std::vector<std::uint8_t> read_strip(StitchState& state) {
  EXPECT_TRUE(append_footer(state).has_value());
  auto bytes = core::read_file(state.strip_path);
  EXPECT_TRUE(bytes.has_value());
  return {bytes->begin(), bytes->end()};
}

// top is the document row at which the frame's view starts; hint, when set, is an offset passed to
// stitch_frame with that frame.
struct Step {
  std::uint32_t top = 0;
  std::optional<std::uint32_t> hint;
  FrameOutcome expect;
};

// limit is the strip's row limit; height is set only where that limit cuts the picture, and then
// gives the strip's expected rows.
struct Case {
  const char* name;
  DocKind kind;
  std::uint32_t width;
  View view;
  std::vector<Step> steps;
  std::uint32_t limit = 32767;
  std::uint32_t last_top = 0;           // the picture shows the document down to this frame's rows
  std::optional<std::uint32_t> height;  // when the limit cuts the picture
};

FrameOutcome added(std::uint32_t n) {
  return FrameOutcome::added(n);
}
FrameOutcome of(Kind k) {
  return FrameOutcome::of(k);
}

std::vector<Case> cases() {
  // chrome adds 70 fixed rows around 520 of content, 590 rows in all, the frame height the limit
  // test summarizes with.
  const View plain{600, 0, 0, {}, 0};
  View chrome{520, 40, 30, {}, 0};
  // Cell-aligned (cells of 34 pixels at this width): an element that straddles a cell edge can leave a
  // sliver of itself where the blank half of that cell lined up.
  View floating{600, 0, 0, Floating{306, 250, 136, 48}, 0};
  // A noise of 2 lets each channel of the stitched picture differ from the expected one by up to
  // 2.
  View noisy{600, 0, 0, {}, 2};
  // In each case an added n equals the step from the last frame that was placed: text lines go 37
  // - 0, then 87 - 37 = 50, and so on. After the lost jump to 3000, the frame at 500 adds 450
  // against the frame at 50; after the repeated and blank frames, the one at 150 adds 90 against
  // 60. In the hinted periodic case the hint of 130 is only near the true 128, which the picture
  // settles. With a limit of 1000, the frame at 500 is full and the strip is cut to 1000 rows.
  return {
      {"text lines",
       DocKind::Text,
       800,
       plain,
       {{0, {}, of(Kind::Started)},
        {37, {}, added(37)},
        {87, {}, added(50)},
        {290, {}, added(203)},
        {293, {}, added(3)},
        {700, {}, added(407)}},
       32767,
       700,
       {}},
      {"text with noise",
       DocKind::Text,
       640,
       noisy,
       {{0, {}, of(Kind::Started)},
        {45, {}, added(45)},
        {160, {}, added(115)},
        {161, {}, added(1)},
        {400, {}, added(239)}},
       32767,
       400,
       {}},
      {"a terminal's numbered lines, moved by whole lines",
       DocKind::Terminal,
       484,
       View{312, 0, 0, {}, 0},
       {{0, {}, of(Kind::Started)},
        {65, {}, added(65)},
        {195, {}, added(130)},
        {390, {}, added(195)},
        {520, {}, added(130)},
        {585, {}, added(65)},
        {780, {}, added(195)},
        {910, {}, added(130)},
        {1105, {}, added(195)},
        {1300, {}, added(195)},
        {1313, {}, added(13)},
        {1318, {}, added(5)}},
       32767,
       1318,
       {}},
      {"near-uniform stretches",
       DocKind::NearUniform,
       800,
       plain,
       {{0, {}, of(Kind::Started)}, {60, {}, added(60)}, {140, {}, added(80)}, {230, {}, added(90)}},
       32767,
       230,
       {}},
      {"periodic rows told apart by a label",
       DocKind::PeriodicLabelled,
       720,
       plain,
       {{0, {}, of(Kind::Started)}, {100, {}, added(100)}, {172, {}, added(72)}, {316, {}, added(144)}},
       32767,
       316,
       {}},
      {"periodic rows placed by the hint",
       DocKind::Periodic,
       720,
       plain,
       {{0, {}, of(Kind::Started)}, {100, 100, added(100)}, {172, 70, added(72)}, {300, 130, added(128)}},
       32767,
       300,
       {}},
      {"fixed header and footer",
       DocKind::Text,
       800,
       chrome,
       {{0, {}, of(Kind::Started)},
        {50, {}, added(50)},
        {130, {}, added(80)},
        {131, {}, added(1)},
        {400, {}, added(269)}},
       32767,
       400,
       {}},
      {"textured floating element",
       DocKind::Text,
       800,
       floating,
       {{0, {}, of(Kind::Started)},
        {40, {}, added(40)},
        {90, {}, added(50)},
        {150, {}, added(60)},
        {190, {}, added(40)},
        {260, {}, added(70)},
        {300, {}, added(40)}},
       32767,
       300,
       {}},
      {"a jump out of reach is lost, the next frame lines up",
       DocKind::Text,
       800,
       plain,
       {{0, {}, of(Kind::Started)}, {50, {}, added(50)}, {3000, {}, of(Kind::Lost)}, {500, {}, added(450)}},
       32767,
       500,
       {}},
      {"repeated and blank frames",
       DocKind::Text,
       800,
       plain,
       {{0, {}, of(Kind::Started)},
        {0, {}, of(Kind::Unchanged)},
        {60, {}, added(60)},
        {60, {}, of(Kind::Unchanged)},
        {100000, {}, of(Kind::Unchanged)},
        {150, {}, added(90)}},
       32767,
       150,
       {}},
      {"the row limit",
       DocKind::Text,
       800,
       chrome,
       {{0, {}, of(Kind::Started)},
        {200, {}, added(200)},
        {400, {}, added(200)},
        {500, {}, of(Kind::Full)},
        {600, {}, of(Kind::Full)}},
       1000,
       500,
       1000},
  };
}

// The document of the blank frame case runs out: past its end the view shows a blank page.
testing::Doc with_blank_tail(testing::Doc doc, std::uint32_t from) {
  // Every channel of each pixel from row from on is set to 255, opaque white; rows above stay as
  // they were.
  const std::size_t row_bytes = static_cast<std::size_t>(doc.width) * 4;
  for (std::size_t i = from * row_bytes; i < doc.px.size(); i += 4) {
    doc.px[i] = doc.px[i + 1] = doc.px[i + 2] = 255;
    doc.px[i + 3] = 255;
  }
  return doc;
}

TEST(Stitcher, SyntheticScrolledFrames) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Frame height of the view, fixed rows included; every frame of a case is summarized at this
    // height.
    const std::uint32_t H = testing::frame_height(c.view);
    std::uint32_t longest = 0;
    for (const auto& s : c.steps) longest = std::max(longest, s.top);
    // The blank case's document is 100000 rows plus one view long, so the frame at top 100000 sees
    // only the white tail; other documents just reach the deepest top.
    const bool blank = std::string(c.name) == "repeated and blank frames";
    auto doc =
        testing::make_doc(c.kind, c.width, blank ? 100000 + c.view.content_height : longest + c.view.content_height);
    if (blank) doc = with_blank_tail(std::move(doc), 100000);
    auto state = new_state(dir.path() / "a.strip", c.limit);
    std::uint32_t frame_no = 0;
    for (const auto& step : c.steps) {
      auto px = testing::make_frame(doc, c.view, step.top, frame_no++);
      // The summary is taken before the pixels are moved into stitch_frame, which takes ownership
      // of them.
      auto summary = summarize_frame(px.data(), c.width, H);
      auto outcome = stitch_frame(*state, std::move(px), std::move(summary), step.hint);
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(outcome_text(*outcome), outcome_text(step.expect)) << "frame at " << step.top << ": " << state->note;
    }
    // committed counts the rows placed before the footer is appended by read_strip, so it is read
    // first.
    const std::size_t committed = state->committed;
    const auto picture = read_strip(*state);
    // The perfect picture: the document from row 0 down to the view at last_top, fixed rows
    // included.
    const auto expected = testing::expected_picture(doc, c.view, 0, c.last_top);
    const std::size_t row_bytes = static_cast<std::size_t>(c.width) * 4;
    // When the limit cuts the picture, only two parts are checked: the committed rows against the
    // top of the perfect picture, and the last footer rows against its end; rows in between are
    // not compared.
    if (c.height) {
      ASSERT_EQ(picture.size(), *c.height * row_bytes);
      // The committed rows are the top of the perfect picture, the footer that of the last frame.
      const std::size_t footer = c.view.footer * row_bytes;
      EXPECT_TRUE(std::equal(picture.begin(), picture.begin() + static_cast<std::ptrdiff_t>(committed * row_bytes),
                             expected.begin()));
      EXPECT_TRUE(std::equal(picture.end() - static_cast<std::ptrdiff_t>(footer), picture.end(),
                             expected.end() - static_cast<std::ptrdiff_t>(footer)));
      continue;
    }
    ASSERT_EQ(picture.size() / row_bytes, expected.size() / row_bytes);
    // tolerance is the view's noise amplitude, so a view without noise demands exact bytes.
    const int tolerance = c.view.noise;
    std::size_t worst_row = 0;
    int worst = 0;
    for (std::size_t i = 0; i < picture.size(); ++i) {
      const int d = std::abs(static_cast<int>(picture[i]) - static_cast<int>(expected[i]));
      if (d > worst) {
        worst = d;
        worst_row = i / row_bytes;
      }
    }
    EXPECT_LE(worst, tolerance) << "first differing row " << worst_row;
    // On failure each differing row is reported with the span of pixels that differ, first to last
    // x.
    if (worst > tolerance) {
      for (std::size_t r = 0; r < picture.size() / row_bytes; ++r) {
        std::size_t first = row_bytes, last = 0;
        for (std::size_t i = 0; i < row_bytes; ++i) {
          if (picture[r * row_bytes + i] != expected[r * row_bytes + i]) {
            first = std::min(first, i / 4);
            last = i / 4;
          }
        }
        if (first <= last) ADD_FAILURE() << "row " << r << " differs at x " << first << ".." << last;
      }
    }
  }
}

// Width 1000 gives cells of 42 pixels (1000 / 24 rounded up) in 24 columns, the last 1000 - 23 *
// 42 = 34 wide, with 22 counted; width 20 gives 20 one-pixel cells with 10 counted; 1920 and 3024
// divide evenly into 24 cells of 80 and 126.
TEST(Stitcher, CellGridGeometry) {
  struct Row {
    std::uint32_t width, cell_width, columns, counted;
  };
  for (const auto& r :
       {Row{1000, 42, 24, 22}, Row{20, 1, 20, 10}, Row{1, 1, 1, 1}, Row{1920, 80, 24, 22}, Row{3024, 126, 24, 22}}) {
    const auto g = cell_grid(r.width);
    EXPECT_EQ(g.cell_width, r.cell_width) << r.width;
    EXPECT_EQ(g.columns, r.columns) << r.width;
    EXPECT_EQ(g.counted, r.counted) << r.width;
  }
}

TEST(Stitcher, SummaryOfCells) {
  // Two cells of 2 pixels in a row of 4 pixels... a width of 48 gives 2-pixel cells.
  std::vector<std::uint8_t> px(48 * 1 * 4, 0);
  // Every pixel is red 10, green 20, blue 30, fully opaque, before pixel 1's red is changed.
  for (int x = 0; x < 48; ++x) {
    px[x * 4 + 0] = 10;
    px[x * 4 + 1] = 20;
    px[x * 4 + 2] = 30;
    px[x * 4 + 3] = 255;
  }
  px[1 * 4 + 0] = 13;  // cell 0 not flat: red 10 and 13
  const auto s = summarize_frame(px.data(), 48, 1);
  EXPECT_EQ(s.cell_width, 2u);
  EXPECT_EQ(s.mean[0], 11 / 2);  // (10 + 13) / 2 / 2
  EXPECT_EQ(s.mean[1], 10);
  // range holds six values a cell, the minimum of red, green and blue and then their maximum, so
  // cell 0's red runs from 10 to 13.
  EXPECT_EQ(s.range[0], 10);
  EXPECT_EQ(s.range[3], 13);
  // flat is 0 for cell 0, whose red varies, and 1 for cell 1, whose two pixels are the same.
  EXPECT_EQ(s.flat[0], 0);
  EXPECT_EQ(s.flat[1], 1);
  EXPECT_EQ(s.detail[0], 1);

  // The vector path and the tail agree with the plain definition on odd widths.
  std::vector<std::uint8_t> noise(1999 * 3 * 4);
  // 1999 pixels in 24 columns give cells of 84 pixels and a last one of 1999 - 23 * 84 = 67; the
  // linear congruential generator with a fixed seed gives the same bytes every run.
  std::uint32_t seed = 7;
  for (auto& b : noise) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  const auto n = summarize_frame(noise.data(), 1999, 3);
  // Row 2's green channel of each cell is recomputed by hand: the mean halved as in the cells
  // above, and the maximum at range slot 4.
  for (std::uint32_t c = 0; c < n.columns; ++c) {
    const std::uint32_t x0 = c * n.cell_width, x1 = std::min(1999u, x0 + n.cell_width);
    std::uint32_t sum = 0;
    std::uint8_t hi = 0;
    for (std::uint32_t x = x0; x < x1; ++x) {
      sum += noise[(1999 * 2 + x) * 4 + 1];
      hi = std::max(hi, noise[(1999 * 2 + x) * 4 + 1]);
    }
    EXPECT_EQ(n.mean[n.cell(2, c) * 3 + 1], sum / (x1 - x0) / 2);
    EXPECT_EQ(n.range[n.cell(2, c) * 6 + 4], hi);
  }
}

TEST(Stitcher, ThresholdsOfTheChoice) {
  const View plain{600, 0, 0, {}, 0};
  // Frames of the text document at tops 0 and 30, so the true offset is 30. The real search runs
  // once; with() then swaps in hand-made candidates of offset, matched rows and compared rows, and
  // asks choose_offset alone.
  auto doc = testing::make_doc(DocKind::Text, 800, 700);
  auto p = testing::make_frame(doc, plain, 0, 0);
  auto n = testing::make_frame(doc, plain, 30, 0);
  const auto P = summarize_frame(p.data(), 800, 600);
  const auto N = summarize_frame(n.data(), 800, 600);
  auto search = find_offset_candidates(P, N, {}, 0, 600, std::nullopt);
  auto with = [&](std::vector<OffsetCandidate> c, std::optional<std::uint32_t> hint) {
    auto s = search;
    s.candidates = std::move(c);
    auto m = choose_offset(s, P, N, 0, 600, hint);
    return m ? std::optional<std::uint32_t>(m->offset) : std::nullopt;
  };
  struct Row {
    const char* what;
    std::vector<OffsetCandidate> candidates;
    std::optional<std::uint32_t> hint;
    std::optional<std::uint32_t> offset;
  };
  // Worked numbers behind the rows: 8 of 13 is 0.62 and counts as strong while 8 of 14 is 0.57 and
  // does not; 16 of 64 is exactly a quarter and 16 of 65 falls below it; a rival with 5 matches is
  // beaten since 3 * 5 = 15 <= 16, while one with 6 is not, since 18 > 16.
  const std::vector<Row> rows{
      {"10 of 20 is neither strong nor enough", {{30, 10, 20}}, {}, {}},
      {"8 of 13 is strong", {{30, 8, 13}}, {}, 30},
      {"8 of 14 is not", {{30, 8, 14}}, {}, {}},
      {"fallback: 16, thrice a rival 3 rows off", {{30, 16, 64}, {40, 5, 64}}, {}, 30},
      {"fallback: a rival above a third", {{30, 16, 64}, {40, 6, 64}}, {}, {}},
      {"fallback: below a quarter", {{30, 16, 65}}, {}, {}},
      {"fallback: rivals within 2 rows do not count", {{29, 15, 64}, {30, 16, 64}}, {}, 30},
      {"the most matches wins, the smaller offset on a tie", {{30, 40, 40}, {60, 40, 40}}, {}, 30},
      {"one that lined up every row it compared wins over a partial one with more",
       {{10, 85, 134}, {30, 66, 66}},
       {},
       30},
      {"a clean one needs 16 matches", {{10, 85, 134}, {30, 15, 15}}, {}, {}},
      {"a partial one that lined up most of its rows stays", {{10, 85, 100}, {30, 66, 66}}, {}, {}},
      {"a hinted candidate alike enough replaces one outside its window", {{10, 400, 400}, {30, 350, 360}}, 30, 30},
      {"one not alike enough does not", {{10, 400, 400}, {30, 300, 360}}, 30, {}},
      {"no best: the hinted candidate", {{30, 9, 100}}, 33, 30},
      {"the hinted candidate needs 8 matches", {{30, 7, 100}}, 33, {}},
  };
  for (const auto& r : rows) EXPECT_EQ(with(r.candidates, r.hint), r.offset) << r.what;
  // The real search finds the offset and the rows it spans.
  const auto match = choose_offset(search, P, N, 0, 600, std::nullopt);
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->offset, 30u);
  // The matched span ends at bottom, and shifted down by the offset it still ends inside the
  // 600-row frame.
  EXPECT_LT(match->bottom + 30, 600u);
}

TEST(Stitcher, HintAloneWhenNothingMatches) {
  TempDir dir;
  // Frames of random dots: nothing lines up by the picture, so the hint places them.
  const std::uint32_t W = 200, H = 600;
  // Bytes from a linear congruential generator with a different seed for each frame, so no rows of
  // one frame line up with the other's.
  auto random_frame = [&](std::uint32_t seed) {
    std::vector<std::uint8_t> px(W * H * 4);
    for (std::size_t i = 0; i < px.size(); ++i)
      px[i] = static_cast<std::uint8_t>((seed = seed * 1664525 + 1013904223) >> 24);
    return px;
  };
  auto state = new_state(dir.path() / "h.strip", 32767);
  auto f0 = random_frame(1);
  auto s0 = summarize_frame(f0.data(), W, H);
  ASSERT_EQ(stitch_frame(*state, std::move(f0), std::move(s0), std::nullopt)->kind, Kind::Started);
  auto f1 = random_frame(2);
  auto s1 = summarize_frame(f1.data(), W, H);
  // Only the hint of 30 places the second frame: 30 rows added, the whole 600-row frame kept as
  // the band, 600 + 30 = 630 committed.
  auto out = stitch_frame(*state, std::move(f1), std::move(s1), 30u);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, added(30)) << state->note;
  EXPECT_EQ(state->note, "hint-only 30");
  EXPECT_EQ(state->band, (Band{0, 600}));
  EXPECT_EQ(state->committed, 630u);
}

// The first frame may show something passing (the capture's own controls being placed as it begins): a
// screen that then holds still on another picture begins the capture anew, while one that moves on is
// still asked to come back to the first.
TEST(Stitcher, AFirstFrameThatWasPassingIsLeftBehindOnceTheScreenHoldsStill) {
  TempDir dir;
  const std::uint32_t W = 400, H = 300;
  // An empty terminal: white, with the cursor's block; a dark panel passes over its top at first.
  std::vector<std::uint8_t> empty(W * H * 4, 255);
  for (std::uint32_t y = 2; y < 15; ++y)
    for (std::uint32_t x = 2; x < 10; ++x) std::fill_n(&empty[(y * W + x) * 4], 3, 0);
  // passing is the same screen with a dark 60 by 15 patch over its top.
  auto passing = empty;
  for (std::uint32_t y = 0; y < 15; ++y)
    for (std::uint32_t x = 200; x < 260; ++x) std::fill_n(&passing[(y * W + x) * 4], 3, 60);
  auto state = new_state(dir.path() / "p.strip", 32767);
  auto feed = [&](std::vector<std::uint8_t> px, std::uint32_t width, std::uint32_t height) {
    auto s = summarize_frame(px.data(), width, height);
    return *stitch_frame(*state, std::move(px), std::move(s), std::nullopt);
  };
  // passing begins; empty does not line up with it and is lost; the same empty screen again counts
  // as the screen holding still and begins anew; a third is unchanged. Nothing is added, so
  // committed stays 0.
  EXPECT_EQ(feed(passing, W, H), of(Kind::Started));
  EXPECT_EQ(feed(empty, W, H), of(Kind::Lost)) << state->note;
  EXPECT_EQ(feed(empty, W, H), of(Kind::Started)) << state->note;
  EXPECT_EQ(feed(empty, W, H), of(Kind::Unchanged)) << state->note;
  EXPECT_EQ(state->committed, 0u);

  // Scrolled too far while moving: lost each time, and the way back still lines up with the first.
  View view{600, 0, 0, {}, 0};
  auto doc = testing::make_doc(DocKind::Text, W, 3000);
  state = new_state(dir.path() / "q.strip", 32767);
  // Each frame is 600 rows of the document seen from top.
  auto at = [&](std::uint32_t top) { return feed(testing::make_frame(doc, view, top, 0), W, 600); };
  EXPECT_EQ(at(0), of(Kind::Started));
  // Jumps of 1200 and 1400 rows, more than a 600-row frame, cannot line up and are lost, yet the
  // first frame stays the reference: back at 100 the frame adds 100 against it.
  EXPECT_EQ(at(1200), of(Kind::Lost));
  EXPECT_EQ(at(1400), of(Kind::Lost));
  EXPECT_EQ(at(100), added(100)) << state->note;
}

TEST(Stitcher, TheLimitKeepsRoomForTheFooter) {
  TempDir dir;
  View chrome{520, 40, 30, {}, 0};
  // Frames of 590 rows, 520 of content plus 70 fixed, against a limit of 1000 rows.
  auto doc = testing::make_doc(DocKind::Text, 400, 2000);
  auto state = new_state(dir.path() / "l.strip", 1000);
  auto feed = [&](std::uint32_t top) {
    auto px = testing::make_frame(doc, chrome, top, 0);
    auto s = summarize_frame(px.data(), 400, 590);
    return *stitch_frame(*state, std::move(px), std::move(s), std::nullopt);
  };
  EXPECT_EQ(feed(0), of(Kind::Started));
  EXPECT_EQ(feed(390), added(390));
  // The band ends at the last content row that lined up; the rows below it are kept for the footer.
  ASSERT_TRUE(state->band.has_value());
  // footer is the rows below the band's end; committed is the band's end plus the 390 added, so
  // the footer rows are not yet in the strip.
  const std::uint32_t footer = 590 - state->band->end;
  EXPECT_EQ(state->committed, state->band->end + 390);
  // room is what the limit leaves for more content once the footer is kept back; the next step of
  // 80 rows does not fit.
  const std::uint32_t room = 1000 - state->committed - footer;
  ASSERT_LT(room, 80u);
  // The frame at 470 is full: the strip is filled to 1000 - footer and full is set; the later
  // frame at 480 is full too and adds nothing.
  EXPECT_EQ(feed(470), of(Kind::Full));
  EXPECT_EQ(state->committed, 1000 - footer);
  EXPECT_TRUE(state->full);
  EXPECT_EQ(feed(480), of(Kind::Full));
  EXPECT_EQ(state->committed, 1000 - footer);
  // After the footer the strip is exactly the 1000-row limit of 400-pixel rows, 4 bytes a pixel.
  EXPECT_EQ(read_strip(*state).size(), 1000u * 400 * 4);
}

TEST(Stitcher, SizeChecks) {
  TempDir dir;
  auto state = new_state(dir.path() / "s.strip", 100);
  // check_frame takes width, height and byte count: a 10 by 10 frame needs 10 * 10 * 4 = 400
  // bytes, and a zero width fails the same check. Once a frame is stitched, a 10 by 11 frame with
  // its 440 bytes is refused for its size.
  EXPECT_EQ(check_frame(*state, 10, 10, 399).error().message, "a frame's pixels do not fill its size");
  EXPECT_EQ(check_frame(*state, 0, 10, 400).error().message, "a frame's pixels do not fill its size");
  EXPECT_TRUE(check_frame(*state, 10, 10, 400).has_value());
  std::vector<std::uint8_t> px(10 * 10 * 4, 9);
  auto s = summarize_frame(px.data(), 10, 10);
  ASSERT_TRUE(stitch_frame(*state, std::move(px), std::move(s), std::nullopt).has_value());
  EXPECT_EQ(check_frame(*state, 10, 11, 440).error().message, "frames of one scrolling capture must be one size");
}

TEST(Stitcher, StripIsPrivateAndGoesWithTheState) {
  TempDir dir;
  const auto strip = dir.path() / "p.strip";
  {
    auto state = new_state(strip, 100);
    // The strip is created with owner read and write alone, and destroying the state at the end of
    // this block removes it.
    ASSERT_TRUE(fs::exists(strip));
    EXPECT_EQ(fs::status(strip).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(fs::exists(strip));
}

TEST(FixedElements, RegionsMergeWithin64Rows) {
  const std::uint32_t columns = 4;
  // Two static regions, one in column 1 and one across columns 1 and 2: the first covers rows 0 to
  // 9, the second five rows from second_first. A gap of 73 - 9 = 64 rows merges them into rows 0
  // to 77, columns 1 up to 3; at 74 - 9 = 65 they stay two. CellRegion reads as first row, last
  // row, first column, column past the end.
  auto mask_with = [&](std::uint32_t second_first) {
    std::vector<std::uint8_t> m(static_cast<std::size_t>(second_first + 5) * columns, 0);
    for (std::uint32_t r = 0; r < 10; ++r) m[r * columns + 1] = 1;
    for (std::uint32_t r = second_first; r < second_first + 5; ++r) m[r * columns + 1] = m[r * columns + 2] = 1;
    return m;
  };
  EXPECT_EQ(static_regions(mask_with(9 + 64), columns), (std::vector<CellRegion>{{0, 77, 1, 3}}));
  EXPECT_EQ(static_regions(mask_with(9 + 65), columns), (std::vector<CellRegion>{{0, 9, 1, 2}, {74, 78, 1, 3}}));
  // Diagonal neighbours are one element.
  std::vector<std::uint8_t> diag{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // The two diagonal cells give one region, rows 0 to 1, columns 0 up to 2.
  EXPECT_EQ(static_regions(diag, columns), (std::vector<CellRegion>{{0, 1, 0, 2}}));
}

TEST(FixedElements, PaintingUsesTheCommonestColourAbove) {
  TempDir dir;
  auto state = new_state(dir.path() / "f.strip", 1000);
  // Width 4 and 4 columns make each cell one pixel, so cell column 1 is pixel x = 1.
  state->width = 4;
  state->height = 4;
  const std::uint32_t columns = 4;
  state->static_run.assign(4 * columns, 0);
  state->near_static.assign(4 * columns, 0);
  state->static_run[2 * columns + 1] = 2;  // row 2, column 1: paintable
  state->static_run[2 * columns + 2] = 1;  // static but not yet painted
  // Block rows are frame rows 1..3; the region starts below the block's first row: the reference is
  // block row 0, whose commonest colour of columns 1..1 is that pixel.
  std::vector<std::uint8_t> block(3 * 16, 0);
  // Block row 0 gets red 50, 51, 52 and 53 across its four pixels.
  for (int i = 0; i < 4; ++i) block[i * 4 + 0] = static_cast<std::uint8_t>(50 + i);
  // last_row stands for the strip's last row, all bytes 7.
  state->last_row.assign(16, 7);
  // The result lists block row 1 (frame row 2) with a bit mask of its painted columns, 1 << 1 for
  // column 1; that pixel now holds red 51, copied from block row 0. Column 2, not yet paintable,
  // is left alone.
  const auto painted = paint_static_regions(*state, block.data(), 3, 1, columns, 1);
  EXPECT_EQ(painted, (std::vector<PaintedRow>{{1, 1u << 1}}));
  EXPECT_EQ(block[16 + 4], 51);
  // A region that the block starts inside takes the last strip row's colour.
  state->static_run[1 * columns + 1] = 2;
  std::vector<std::uint8_t> block2(3 * 16, 0);
  // With rows 1 and 2 of column 1 paintable, the region starts at the block's first row, so both
  // of its block rows take 7.
  paint_static_regions(*state, block2.data(), 3, 1, columns, 1);
  EXPECT_EQ(block2[4], 7);
  EXPECT_EQ(block2[16 + 4], 7);
}

}  // namespace
}  // namespace kestrovia::scroll
