#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The live preview of a scrolling capture: a small copy of the strip, at most 300 pixels wide and sampled
// vertically so that a picture of the largest height stays within about 4096 rows. Fed by the stitcher
// and the worker on their threads, read by the preview page, which asks only for the rows it lacks.
namespace kestrovia::scroll {

class PreviewBuffer {
 public:
  static constexpr std::uint32_t kMaxWidth = 300;
  static constexpr double kRowsBudget = 4096;

  explicit PreviewBuffer(std::uint32_t limit) : limit_(limit) {}

  // `rows` strip rows of `width` RGBA pixels were committed.
  void append(std::uint32_t rows, std::uint32_t width, std::string_view bytes);
  // Pixels from column `x` of a committed strip row were rewritten.
  void patch(std::uint32_t strip_row, std::uint32_t x, std::string_view bytes);
  // The rows not yet committed (replaced as a whole).
  void set_pending(std::uint32_t width, std::string_view bytes, std::uint32_t rows);

  // Empty before the first feed; otherwise six little-endian u32 (preview width, first row sent,
  // committed preview rows, pending preview rows, picture height in strip rows, strip width), then the
  // committed preview rows from `first` and all pending preview rows.
  std::string answer(std::uint32_t from);

  // For tests.
  struct Geometry {
    std::uint32_t source_width, preview_width, source_rows, pending_rows, committed_rows;
    double x_step, y_step, next_row;
    std::optional<std::uint32_t> changed;
  };
  Geometry geometry() const;

 private:
  void reset_if_needed(std::uint32_t width);
  // Samples rows [b, b + n) from `bytes` starting at strip position y; answers the preview rows and the
  // final position.
  std::pair<std::vector<std::uint8_t>, double> scale(std::string_view bytes, std::uint32_t n, std::uint32_t b,
                                                     double y) const;
  void average_row(const std::uint8_t* row, std::uint8_t* out) const;

  mutable std::mutex mutex_;
  std::optional<std::vector<std::uint8_t>> committed_;
  std::vector<std::uint8_t> pending_;
  std::optional<std::uint32_t> changed_;
  double x_step_ = 1;
  double y_step_ = 1;
  double next_row_ = 0;
  std::uint32_t source_width_ = 1;
  std::uint32_t preview_width_ = 1;
  std::uint32_t source_rows_ = 0;
  std::uint32_t pending_rows_ = 0;
  std::uint32_t limit_;
};

}  // namespace kestrovia::scroll
