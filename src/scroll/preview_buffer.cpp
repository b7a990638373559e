/*
 * Keeps a scaled-down copy of the growing strip for the page: built from appended rows, corrected
 * by patches and topped up with a provisional pending tail. Each row is box-averaged across to
 * preview_width_, and rows are sampled every y_step_ source rows. The fractional sample position
 * is carried from one block to the next in next_row_. answer sends a short header followed by the
 * rows the page still needs. Every public method takes mutex_, so writing and answering may come
 * from different threads.
 */
#include "scroll/preview_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrovia::scroll {

namespace {

// Little-endian: least significant byte first.
void put_u32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out.append(b, 4);
}

}  // namespace

void PreviewBuffer::reset_if_needed(std::uint32_t width) {
  // State survives while the width stays the same. The first call, or a new width, starts the
  // preview over.
  if (committed_ && width == source_width_) return;
  source_width_ = std::max<std::uint32_t>(width, 1);
  preview_width_ = std::min(source_width_, kMaxWidth);
  x_step_ = static_cast<double>(source_width_) / preview_width_;
  // The vertical step is never finer than the horizontal one, and is coarse enough that limit_
  // source rows fit in kRowsBudget preview rows.
  y_step_ = std::max(x_step_, static_cast<double>(std::max<std::uint32_t>(limit_, 1)) / kRowsBudget);
  committed_.emplace();
  pending_.clear();
  changed_.reset();
  next_row_ = 0;
  source_rows_ = 0;
  pending_rows_ = 0;
}

void PreviewBuffer::average_row(const std::uint8_t* row, std::uint8_t* out) const {
  for (std::uint32_t i = 0; i < preview_width_; ++i) {
    // Output pixel i averages source pixels floor(i*step) up to floor((i+1)*step), at least one
    // pixel: with step 1.5, pixel 0 takes x 0 and pixel 1 takes x 1–2.
    auto x0 = static_cast<std::uint32_t>(std::floor(x_step_ * i));
    auto x1 = static_cast<std::uint32_t>(std::floor(x_step_ * (i + 1)));
    x0 = std::min(x0, source_width_ - 1);
    x1 = std::min(std::max(x1, x0 + 1), source_width_);
    for (int k = 0; k < 4; ++k) {
      std::uint32_t sum = 0;
      for (std::uint32_t x = x0; x < x1; ++x) sum += row[static_cast<std::size_t>(x) * 4 + k];
      out[static_cast<std::size_t>(i) * 4 + k] = static_cast<std::uint8_t>(sum / (x1 - x0));
    }
  }
}

std::pair<std::vector<std::uint8_t>, double> PreviewBuffer::scale(std::string_view bytes, std::uint32_t n,
                                                                  std::uint32_t b, double y) const {
  const std::size_t row_bytes = static_cast<std::size_t>(source_width_) * 4;
  const std::size_t out_bytes = static_cast<std::size_t>(preview_width_) * 4;
  std::vector<std::uint8_t> out;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // Samples at y, y+step and so on while inside source rows b..b+n-1, then returns where the next
  // sample falls. With step 2.5 and y=0, a 4-row block at b=0 gives rows 0 and 2 and returns 5, so
  // the next block at b=4 starts with its second row.
  while (y < static_cast<double>(b) + n) {
    const double fy = std::floor(y);
    // A position left behind the block start is clamped to the block's first row.
    const std::uint64_t sampled = fy < b ? b : static_cast<std::uint64_t>(fy);
    const std::uint64_t in_block = sampled - b;
    // A byte buffer shorter than n rows ends sampling early, and y is returned as reached.
    if ((in_block + 1) * row_bytes > bytes.size()) break;
    out.resize(out.size() + out_bytes);
    average_row(data + in_block * row_bytes, out.data() + out.size() - out_bytes);
    y += y_step_;
  }
  return {std::move(out), y};
}

void PreviewBuffer::append(std::uint32_t rows, std::uint32_t width, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  reset_if_needed(width);
  // The fractional position carries over, so sampling stays even across appends.
  auto [scaled, y] = scale(bytes, rows, source_rows_, next_row_);
  committed_->insert(committed_->end(), scaled.begin(), scaled.end());
  source_rows_ += rows;
  next_row_ = y;
}

void PreviewBuffer::patch(std::uint32_t a, std::uint32_t x, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (!committed_ || a >= source_rows_) return;
  // Only a strip row that was itself sampled changes the preview. With step 2.5, row 5 is preview
  // row 2, while row 6 gives k=3 and floor(7.5)=7, so it is ignored.
  const auto k = static_cast<std::uint64_t>(std::ceil(a / y_step_));
  const std::size_t out_bytes = static_cast<std::size_t>(preview_width_) * 4;
  const std::size_t rows = committed_->size() / out_bytes;
  if (static_cast<std::uint64_t>(std::floor(y_step_ * static_cast<double>(k))) != a || k >= rows) return;
  // changed_ holds the lowest preview row touched until answer next reads it.
  changed_ =
      changed_ ? std::min<std::uint32_t>(*changed_, static_cast<std::uint32_t>(k)) : static_cast<std::uint32_t>(k);
  const std::uint64_t px_end = x + bytes.size() / 4;  // one past the last patched pixel
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::uint8_t* out_row = committed_->data() + k * out_bytes;
  for (std::uint32_t j = 0; j < preview_width_; ++j) {
    auto x0 = static_cast<std::uint32_t>(std::floor(x_step_ * j));
    auto x1 = static_cast<std::uint32_t>(std::floor(x_step_ * (j + 1)));
    x0 = std::min(x0, source_width_ - 1);
    x1 = std::min(std::max(x1, x0 + 1), source_width_);
    // Only output pixels whose whole source span lies inside the patch are recomputed; pixels
    // partly outside keep their old value.
    if (x0 < x || x1 > px_end) continue;
    for (int c = 0; c < 4; ++c) {
      std::uint32_t sum = 0;
      for (std::uint32_t p = x0; p < x1; ++p) sum += data[static_cast<std::size_t>(p - x) * 4 + c];
      out_row[static_cast<std::size_t>(j) * 4 + c] = static_cast<std::uint8_t>(sum / (x1 - x0));
    }
  }
}

void PreviewBuffer::set_pending(std::uint32_t width, std::string_view bytes, std::uint32_t rows) {
  std::lock_guard lock(mutex_);
  reset_if_needed(width);
  // The tail is scaled from the current position without advancing it, and it replaces any earlier
  // tail.
  pending_ = scale(bytes, rows, source_rows_, next_row_).first;
  pending_rows_ = rows;
}

std::string PreviewBuffer::answer(std::uint32_t from) {
  std::lock_guard lock(mutex_);
  std::string out;
  // Before the first append or set_pending there is nothing to send, not even a header.
  if (!committed_) return out;
  const std::size_t w = static_cast<std::size_t>(preview_width_) * 4;
  const auto c = static_cast<std::uint32_t>(committed_->size() / w);
  // Rows already sent go out again from the lowest patched row: with from=40 and a patch at row
  // 12, rows from 12 on are sent.
  const std::uint32_t first = std::min(c, changed_ ? std::min(*changed_, from) : from);
  changed_.reset();
  // The header is six 32-bit words: preview width, first row sent, committed rows, pending rows,
  // source rows including pending, and source width.
  out.reserve(24 + (c - first) * w + pending_.size());
  put_u32(out, preview_width_);
  put_u32(out, first);
  put_u32(out, c);
  put_u32(out, static_cast<std::uint32_t>(pending_.size() / w));
  put_u32(out, source_rows_ + pending_rows_);
  put_u32(out, source_width_);
  out.append(reinterpret_cast<const char*>(committed_->data()) + first * w, (c - first) * w);
  out.append(reinterpret_cast<const char*>(pending_.data()), pending_.size());
  return out;
}

PreviewBuffer::Geometry PreviewBuffer::geometry() const {
  std::lock_guard lock(mutex_);
  const std::size_t w = static_cast<std::size_t>(preview_width_) * 4;
  return {source_width_,
          preview_width_,
          source_rows_,
          pending_rows_,
          committed_ ? static_cast<std::uint32_t>(committed_->size() / w) : 0,
          x_step_,
          y_step_,
          next_row_,
          changed_};
}

}  // namespace kestrovia::scroll
