/*
 * Checks finish_scroll_capture, which takes the worker's result from a ResultChannel and then
 * writes the stitched picture as a PNG, treats the capture as cancelled, or returns an error.
 * state_with builds a StitchState over a fresh strip file with a previous frame whose bytes hold
 * their row number, so a test can tell which rows reach the picture. Each test sends one result,
 * or none, on a channel, then checks the returned value, the output file and whether the strip
 * file is left behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "capture/image_codec.h"
#include "core/fs.h"
#include "scroll/worker.h"
#include "support/test_app.h"

namespace kestrovia::scroll {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class FinishTest : public ::testing::Test {
 protected:
  // Each RGBA byte of the previous frame is its row index cut to 8 bits, so row 700 reads as
  // static_cast<std::uint8_t>(700).
  std::unique_ptr<StitchState> state_with(std::uint32_t width, std::uint32_t height) {
    auto writer = StripWriter::create(strip_);
    EXPECT_TRUE(writer.has_value());
    auto state = std::make_unique<StitchState>(strip_, std::move(*writer), kMaxRows, nullptr);
    state->width = width;
    state->height = height;
    KeptFrame frame;
    frame.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = static_cast<std::uint8_t>(i / (width * 4));
    state->previous = std::move(frame);
    return state;
  }

  testing::TempDir dir_;
  fs::path strip_ = dir_.path() / "scroll-1.strip";
  fs::path out_ = dir_.path() / "page.png";
};

TEST_F(FinishTest, TheFooterBelowTheBandCompletesThePicture) {
  auto state = state_with(4, 800);
  state->band = Band{40, 700};
  const std::string row(16, '\x07');
  // 2000 strip rows of 16 bytes, each one row of 4 pixels.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(append_rows(*state, row, 1).has_value());
  auto channel = std::make_shared<ResultChannel>();
  channel->send(std::move(state));
  auto saved = finish_scroll_capture(channel, "page.png", out_, milliseconds(1000));
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  ASSERT_TRUE(saved->has_value());
  // The 2000 strip rows plus rows 700 to 799 of the last frame make 2100.
  EXPECT_EQ((*saved)->height, 2100u);
  auto png = capture::png_decode(*core::read_file(out_));
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->height, 2100u);
  EXPECT_EQ(png->pixels[0], 7);
  EXPECT_EQ(png->pixels[2000 * 16], static_cast<std::uint8_t>(700));  // row 700 of the last frame
  EXPECT_FALSE(fs::exists(strip_));
  // Only the picture: no temporary file left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(FinishTest, CancelledFailedAndStuckCaptures) {
  {
    auto channel = std::make_shared<ResultChannel>();
    channel->send(state_with(4, 4));
    // No name and no path mean a cancel: the result holds no value and the strip is deleted.
    auto cancelled = finish_scroll_capture(channel, std::nullopt, std::nullopt, milliseconds(1000));
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_FALSE(cancelled->has_value());
    EXPECT_FALSE(fs::exists(strip_));
  }
  {
    auto channel = std::make_shared<ResultChannel>();
    channel->send(core::fail(core::AppError::capture("that window has closed")));
    EXPECT_EQ(finish_scroll_capture(channel, "page.png", out_, milliseconds(1000)).error().message,
              "that window has closed");
  }
  {
    auto channel = std::make_shared<ResultChannel>();
    // Nothing is sent, so the 20 ms wait runs out with a Capture error.
    auto stuck = finish_scroll_capture(channel, "page.png", out_, milliseconds(20));
    EXPECT_EQ(stuck.error().kind, core::ErrorKind::Capture);
    EXPECT_EQ(stuck.error().message, "the scrolling capture did not stop");
    // What the worker sends afterwards is dropped, and its strip with it.
    channel->send(state_with(4, 4));
    EXPECT_FALSE(fs::exists(strip_));
  }
  {
    auto channel = std::make_shared<ResultChannel>();
    auto writer = StripWriter::create(strip_);
    // A state with no frame and no rows counts as nothing captured.
    channel->send(std::make_unique<StitchState>(strip_, std::move(*writer), 10, nullptr));
    EXPECT_EQ(finish_scroll_capture(channel, "page.png", out_, milliseconds(1000)).error().message,
              "nothing was captured");
  }
}

TEST_F(FinishTest, ANameTakenMeanwhileIsNotReplaced) {
  ASSERT_TRUE(core::write_file_atomic(out_, "theirs").has_value());
  auto channel = std::make_shared<ResultChannel>();
  channel->send(state_with(4, 4));
  auto saved = finish_scroll_capture(channel, "page.png", out_, milliseconds(1000));
  // The existing file keeps its content.
  EXPECT_EQ(saved.error().message, "a capture with that name already exists: page.png");
  EXPECT_EQ(*core::read_file(out_), "theirs");
}

TEST_F(FinishTest, AShortStripFailsToFill) {
  auto state = state_with(4, 4);
  state->band = Band{0, 4};
  // committed claims 10 rows the strip never got, so reading them back fails.
  state->committed = 10;  // rows that were never written
  auto channel = std::make_shared<ResultChannel>();
  channel->send(std::move(state));
  EXPECT_EQ(finish_scroll_capture(channel, "page.png", out_, milliseconds(1000)).error().message,
            "failed to fill whole buffer");
}

}  // namespace
}  // namespace kestrovia::scroll
