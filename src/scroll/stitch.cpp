/*
 * Lines up each new frame of a scrolling capture with the previous one and appends only the newly
 * shown rows to the strip file. summarize_frame reduces a frame to a grid of cells per row (halved
 * mean colour, per-channel range, a flat flag, and a per-row count of detailed cells).
 * find_offset_candidates votes on vertical offsets by matching colour keys in a few sample
 * columns, then scores each voted offset by comparing changed rows; choose_offset picks one,
 * possibly guided by the wheel hint, and finds the first and last rows that fit. stitch_frame
 * drives all of this against StitchState: the first frame is kept, the first match fixes the band
 * and writes the header, each later match appends `offset` rows, and append_footer writes the rows
 * below the band at the end.
 */
#include "scroll/stitch.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "scroll/fixed_elements.h"

namespace kestrovia::scroll {

namespace {

// lo starts at 255 and hi at 0 so the first pixel sets both; `same` stays true only while every
// pixel's 32-bit word, alpha included, equals the first pixel's. Only the three colour channels
// are summed.
struct CellStats {
  std::array<std::uint32_t, 3> sum{};
  std::array<std::uint8_t, 3> lo{255, 255, 255};
  std::array<std::uint8_t, 3> hi{0, 0, 0};
  bool same = true;
};

// Adds to the stats it is given instead of starting fresh, so the vector paths use it for the
// pixels left over after their last full group.
void cell_stats_scalar(const std::uint8_t* px, std::uint32_t count, std::uint32_t first, CellStats& st) {
  for (std::uint32_t i = 0; i < count; ++i, px += 4) {
    for (int k = 0; k < 3; ++k) {
      st.sum[k] += px[k];
      st.lo[k] = std::min(st.lo[k], px[k]);
      st.hi[k] = std::max(st.hi[k], px[k]);
    }
    std::uint32_t word;
    std::memcpy(&word, px, 4);
    st.same = st.same && word == first;
  }
}

#if defined(__x86_64__)
// Eight pixels at a time where the processor has AVX2; the same result as the plain loop.
__attribute__((target("avx2"))) CellStats cell_stats_avx2(const std::uint8_t* px, std::uint32_t count) {
  // Below eight pixels the vector block is skipped and the whole cell goes through the plain loop.
  CellStats st;
  std::uint32_t first;
  std::memcpy(&first, px, 4);
  std::uint32_t done = 0;
  if (count >= 8) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i firsts = _mm256_set1_epi32(static_cast<int>(first));
    __m256i lo = _mm256_set1_epi8(-1);
    __m256i hi = zero;
    __m256i same = _mm256_set1_epi32(-1);
    __m256i sum32 = zero;
    while (count - done >= 8) {
      __m256i sum16 = zero;
      // Each pass adds two bytes to every 16-bit lane, at most 510, so 64 passes reach at most
      // 32,640 and stay under 65,535 before being widened into sum32.
      for (int groups = 0; groups < 64 && count - done >= 8; ++groups, done += 8, px += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px));
        lo = _mm256_min_epu8(lo, v);
        hi = _mm256_max_epu8(hi, v);
        same = _mm256_and_si256(same, _mm256_cmpeq_epi32(v, firsts));
        // Unpacking four RGBA pixels puts R, G, B, A, R, G, B, A in the eight 16-bit lanes of each
        // half, so every lane keeps summing one channel; the widening below then leaves lanes 0 to
        // 3 holding R, G, B, A.
        sum16 = _mm256_add_epi16(sum16, _mm256_add_epi16(_mm256_unpacklo_epi8(v, zero), _mm256_unpackhi_epi8(v, zero)));
      }
      sum32 = _mm256_add_epi32(
          sum32, _mm256_add_epi32(_mm256_unpacklo_epi16(sum16, zero), _mm256_unpackhi_epi16(sum16, zero)));
    }
    // Folded in registers down to one pixel's four bytes (and four sums).
    __m128i l = _mm_min_epu8(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1));
    __m128i h = _mm_max_epu8(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
    // The two 128-bit halves are added, so sums[0..2] end up as the R, G, B totals.
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum32), _mm256_extracti128_si256(sum32, 1));
    l = _mm_min_epu8(l, _mm_srli_si128(l, 8));
    l = _mm_min_epu8(l, _mm_srli_si128(l, 4));
    h = _mm_max_epu8(h, _mm_srli_si128(h, 8));
    h = _mm_max_epu8(h, _mm_srli_si128(h, 4));
    const auto lv = static_cast<std::uint32_t>(_mm_cvtsi128_si32(l));
    const auto hv = static_cast<std::uint32_t>(_mm_cvtsi128_si32(h));
    alignas(16) std::array<std::uint32_t, 4> sums{};
    _mm_store_si128(reinterpret_cast<__m128i*>(sums.data()), s);
    for (std::size_t k = 0; k < 3; ++k) {
      st.sum[k] = sums[k];
      st.lo[k] = static_cast<std::uint8_t>(lv >> (8 * k));
      st.hi[k] = static_cast<std::uint8_t>(hv >> (8 * k));
    }
    // All 32 bytes of the mask must be set, meaning every compared pixel equalled the first one.
    st.same = _mm256_movemask_epi8(same) == -1;
  }
  // The under-eight-pixel tail continues from the vector result and also updates `same` against
  // the same first word.
  cell_stats_scalar(px, count - done, first, st);
  return st;
}

// The processor is asked once, at static initialisation, not on each cell.
const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

// Summaries are taken of every frame, so the cell loop works four pixels at a time where it can; the
// result is the same as the plain loop's.
CellStats cell_stats(const std::uint8_t* px, std::uint32_t count) {
#if defined(__x86_64__)
  if (kHasAvx2) return cell_stats_avx2(px, count);
#endif
  CellStats st;
  std::uint32_t first;
  std::memcpy(&first, px, 4);
  std::uint32_t done = 0;
#if defined(__SSE2__)
  // Fewer than four pixels go straight to the plain loop.
  if (count >= 4) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i firsts = _mm_set1_epi32(static_cast<int>(first));
    __m128i lo = _mm_set1_epi8(-1);
    __m128i hi = zero;
    __m128i same = _mm_set1_epi32(-1);
    __m128i sum32 = zero;
    while (count - done >= 4) {
      // 16-bit lanes hold at most 64 groups of two pixels before they are widened.
      __m128i sum16 = zero;
      for (int groups = 0; groups < 64 && count - done >= 4; ++groups, done += 4, px += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
        lo = _mm_min_epu8(lo, v);
        hi = _mm_max_epu8(hi, v);
        same = _mm_and_si128(same, _mm_cmpeq_epi32(v, firsts));
        sum16 = _mm_add_epi16(sum16, _mm_add_epi16(_mm_unpacklo_epi8(v, zero), _mm_unpackhi_epi8(v, zero)));
      }
      // Same channel layout as the AVX2 path: lanes 0 to 3 of sum32 hold the R, G, B, A totals.
      sum32 = _mm_add_epi32(sum32, _mm_add_epi32(_mm_unpacklo_epi16(sum16, zero), _mm_unpackhi_epi16(sum16, zero)));
    }
    lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 8));
    lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 4));
    hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 8));
    hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 4));
    const auto lv = static_cast<std::uint32_t>(_mm_cvtsi128_si32(lo));
    const auto hv = static_cast<std::uint32_t>(_mm_cvtsi128_si32(hi));
    alignas(16) std::array<std::uint32_t, 4> sums{};
    _mm_store_si128(reinterpret_cast<__m128i*>(sums.data()), sum32);
    for (std::size_t k = 0; k < 3; ++k) {
      st.sum[k] = sums[k];
      st.lo[k] = static_cast<std::uint8_t>(lv >> (8 * k));
      st.hi[k] = static_cast<std::uint8_t>(hv >> (8 * k));
    }
    // 0xFFFF means all sixteen bytes matched the first pixel's word.
    st.same = _mm_movemask_epi8(same) == 0xFFFF;
  }
#endif
  cell_stats_scalar(px, count - done, first, st);
  return st;
}

[[gnu::always_inline]] inline std::uint8_t absdiff(std::uint8_t a, std::uint8_t b) {
  return a > b ? a - b : b - a;
}

[[gnu::always_inline]] inline bool means_within(const FrameSummary& a, std::size_t ca, const FrameSummary& b,
                                                std::size_t cb, int limit) {
  const std::uint8_t* x = &a.mean[ca * 3];
  const std::uint8_t* y = &b.mean[cb * 3];
  // Each channel is checked on its own; a difference of one in any one channel already fails when
  // `limit` is 0.
  return absdiff(x[0], y[0]) <= limit && absdiff(x[1], y[1]) <= limit && absdiff(x[2], y[2]) <= limit;
}

// Two buckets a channel, one key for each of the eight combinations; equal buckets give repeated keys,
// which stay on purpose.
std::array<std::uint32_t, 8> colour_keys(const std::uint8_t* mean) {
  // Two bucketings offset by half a bucket: means 7 and 8 fall in buckets 1 and 2 by the first
  // rule but both land in 2 by the second, so close colours on a bucket edge still share a key.
  std::array<std::uint32_t, 3> b0{}, b1{};
  for (int k = 0; k < 3; ++k) {
    b0[static_cast<std::size_t>(k)] = mean[k] / 4u;
    b1[static_cast<std::size_t>(k)] = (mean[k] + 2u) / 4u;
  }
  std::array<std::uint32_t, 8> keys{};
  for (std::uint32_t i = 0; i < 8; ++i) {
    const std::uint32_t r = (i & 1) ? b1[0] : b0[0];
    const std::uint32_t g = (i & 2) ? b1[1] : b0[1];
    const std::uint32_t b = (i & 4) ? b1[2] : b0[2];
    // Buckets run from 0 to 32 and fit six bits, so 64 and 4096 keep the channels apart; the
    // largest key, 133,152, is below 2^18.
    keys[i] = r + g * 64 + b * 4096;
  }
  return keys;
}

// Entries carry their colour key in bits 32 and up (below 2^18); sorted by key alone, keeping the order of
// addition among equal keys, in two passes of 9 bits.
void sort_by_key(std::vector<std::uint64_t>& entries, std::vector<std::uint64_t>& scratch) {
  // Least-significant-digit counting sort: bits 32 to 40 first, then bits 41 to 49, which cover
  // every key below 2^18. Entries are placed in input order within a bucket, so the order of
  // addition survives.
  scratch.resize(entries.size());
  for (int shift : {32, 41}) {
    std::array<std::uint32_t, 513> count{};
    // Counted one slot up, so after the running sum count[b] is where bucket b starts.
    for (std::uint64_t e : entries) ++count[((e >> shift) & 511) + 1];
    for (std::size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
    for (std::uint64_t e : entries) scratch[count[(e >> shift) & 511]++] = e;
    // After the second swap the sorted result is back in `entries`.
    entries.swap(scratch);
  }
}

bool mask_set(const std::vector<std::uint8_t>& mask, std::size_t index) {
  // An index past the end counts as unset, so an empty mask ignores nothing.
  return index < mask.size() && mask[index] != 0;
}

// "best [(matches, offset, compared), ...]", the four largest first.
std::string best_text(const std::vector<OffsetCandidate>& candidates) {
  auto sorted = candidates;
  // Most matches first, then the larger offset, then more rows compared.
  std::sort(sorted.begin(), sorted.end(), [](const OffsetCandidate& x, const OffsetCandidate& y) {
    if (x.matches != y.matches) return x.matches > y.matches;
    if (x.offset != y.offset) return x.offset > y.offset;
    return x.compared > y.compared;
  });
  if (sorted.size() > 4) sorted.resize(4);
  std::string out = "best [";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("({}, {}, {})", sorted[i].matches, sorted[i].offset, sorted[i].compared);
  }
  out += "]";
  return out;
}

bool has_detail(const FrameSummary& N, std::uint32_t s, std::uint32_t e) {
  for (std::uint32_t r = s; r < e && r < N.height; ++r) {
    if (N.detailed(r)) return true;
  }
  return false;
}

// The vote's three columns, spread over the width. A column that shows little of what changed (text that
// ends short of it, a blank margin, a desktop beside the window that scrolls) gives way to the column that
// shows the most: a terminal's lines fill only the first cells of its rows. Ascending, without repeats.
std::vector<std::uint32_t> sample_columns(const FrameSummary& P, const FrameSummary& N,
                                          const std::vector<std::uint8_t>& ignore, std::uint32_t s, std::uint32_t e) {
  // shown[c] counts the band rows of the new frame where column c is neither flat nor ignored.
  const std::uint32_t n = std::min(P.counted, N.counted);
  std::vector<std::uint32_t> shown(n, 0);
  for (std::uint32_t g = s; g < e && g < N.height; ++g) {
    for (std::uint32_t c = 0; c < n; ++c) shown[c] += !N.is_flat(g, c) && !ignore[N.cell(g, c)];
  }
  std::vector<std::uint32_t> busiest(n);
  for (std::uint32_t c = 0; c < n; ++c) busiest[c] = c;
  std::stable_sort(busiest.begin(), busiest.end(),
                   [&](std::uint32_t x, std::uint32_t y) { return shown[x] > shown[y]; });
  const std::uint32_t most = n > 0 ? shown[busiest[0]] : 0;
  std::vector<std::uint32_t> out;
  // The quarter, half and three-quarter columns are kept only if they show at least a quarter of
  // what the busiest column shows: with the busiest at 80 rows, a column showing 15 (60 < 80) is
  // dropped.
  for (std::uint32_t c : {P.counted / 4, P.counted / 2, 3 * P.counted / 4}) {
    if (c < n && shown[c] > 0 && 4 * shown[c] >= most && std::find(out.begin(), out.end(), c) == out.end()) {
      out.push_back(c);
    }
  }
  // Filled up to three from the busiest columns; a column showing nothing is never taken, so a
  // band with nothing shown gives no columns and hence no votes.
  for (std::size_t i = 0; i < busiest.size() && out.size() < 3; ++i) {
    const std::uint32_t c = busiest[i];
    if (shown[c] == 0) break;
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// One cell with something in it is enough: a terminal's or an editor's lines often fill only the first
// few cells of a row, and their rows must still line up.
bool FrameSummary::detailed(std::uint32_t row) const {
  return detail[row] >= 1;
}

CellGrid cell_grid(std::uint32_t width) {
  CellGrid grid;
  // Ceiling divisions: the last cell may be narrower than the others.
  grid.cell_width = std::max<std::uint32_t>(1, (width + kMaxColumns - 1) / kMaxColumns);
  grid.columns = (width + grid.cell_width - 1) / grid.cell_width;
  // The right-hand margin left out of `counted`: width 1000 gives 62 pixels, width 100 gives 16,
  // width 20 gives 10 (never more than half the width).
  const std::uint32_t margin = std::min(width / 2, std::max<std::uint32_t>(width / 16, 16));
  grid.counted = std::min(grid.columns, std::max<std::uint32_t>(1, (width - margin) / grid.cell_width));
  return grid;
}

FrameSummary summarize_frame(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height) {
  FrameSummary s;
  s.width = width;
  s.height = height;
  const CellGrid grid = cell_grid(width);
  s.cell_width = grid.cell_width;
  s.columns = grid.columns;
  s.counted = grid.counted;
  const std::size_t cells = static_cast<std::size_t>(height) * s.columns;
  s.mean.resize(cells * 3);
  s.range.resize(cells * 6);
  s.flat.resize(cells);
  s.detail.resize(height);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t r = 0; r < height; ++r) {
    const std::uint8_t* row = pixels + r * stride;
    std::uint32_t detail = 0;
    for (std::uint32_t c = 0; c < s.columns; ++c) {
      const std::uint32_t x0 = c * s.cell_width;
      const std::uint32_t x1 = std::min(width, x0 + s.cell_width);
      const std::uint32_t n = x1 - x0;
      const CellStats st = cell_stats(row + static_cast<std::size_t>(x0) * 4, n);
      const std::size_t u = s.cell(r, c);
      for (std::size_t k = 0; k < 3; ++k) {
        // The mean is halved, so it runs from 0 to 127, and the matching limits below work on that
        // scale.
        s.mean[u * 3 + k] = static_cast<std::uint8_t>(st.sum[k] / n / 2);
        s.range[u * 6 + k] = st.lo[k];
        s.range[u * 6 + 3 + k] = st.hi[k];
      }
      // A one-pixel cell is never flat.
      const bool flat = n >= 2 && st.same;
      s.flat[u] = flat ? 1 : 0;
      // Only counted columns add to a row's detail; the margin cells still get their mean, range
      // and flat flag.
      if (!flat && c < s.counted) ++detail;
    }
    // Capped to fit a byte.
    s.detail[r] = static_cast<std::uint8_t>(std::min<std::uint32_t>(detail, 255));
  }
  return s;
}

bool row_equal(const FrameSummary& a, std::uint32_t row_a, const FrameSummary& b, std::uint32_t row_b,
               const std::vector<std::uint8_t>& ignore) {
  // Cells flat in both rows, and cells the mask sets, are left out; the rest must reach four
  // fifths matched: 8 of 10 passes (40 ≥ 40), 7 of 10 fails.
  const std::uint32_t n = std::min(a.counted, b.counted);
  std::uint32_t compared = 0, matched = 0;
  for (std::uint32_t c = 0; c < n; ++c) {
    const std::size_t ca = a.cell(row_a, c);
    const std::size_t cb = b.cell(row_b, c);
    if (a.flat[ca] && b.flat[cb]) continue;
    if (mask_set(ignore, ca)) continue;
    ++compared;
    if (means_within(a, ca, b, cb, 1)) ++matched;
  }
  return compared >= 1 && 5 * matched >= 4 * compared;
}

// Offsets are how far the content moved up: an offset o says that row p of the new frame shows
// what row p + o of the previous one showed.
OffsetSearch find_offset_candidates(const FrameSummary& previous, const FrameSummary& next,
                                    const std::vector<std::uint8_t>& static_mask, std::uint32_t s, std::uint32_t e,
                                    std::optional<std::uint32_t> hint) {
  const FrameSummary& P = previous;
  const FrameSummary& N = next;
  OffsetSearch out;
  static const std::vector<std::uint8_t> kNoMask;

  // Only rows that are detailed and differ from the same row of the previous frame are scored
  // later, so parts that stayed in place do not count for any offset.
  out.changed.assign(N.height, 0);
  for (std::uint32_t r = 0; r < N.height && r < P.height; ++r) {
    out.changed[r] = N.detailed(r) && !row_equal(N, r, P, r, kNoMask) ? 1 : 0;
  }
  // A detailed row of the new frame without a row of the previous one changed as much as a row can.
  for (std::uint32_t r = P.height; r < N.height; ++r) out.changed[r] = N.detailed(r) ? 1 : 0;

  // Cells with detail that cell_equal finds the same in the same place in both frames, plus the
  // static mask, are left out of the vote and of row scoring.
  out.ignore.assign(static_cast<std::size_t>(N.height) * N.columns, 0);
  const std::uint32_t common = std::min(P.height, N.height);
  for (std::uint32_t r = 0; r < common; ++r) {
    for (std::uint32_t c = 0; c < N.columns; ++c) {
      out.ignore[N.cell(r, c)] = !N.is_flat(r, c) && cell_equal(N, r, P, r, c) ? 1 : 0;
    }
  }
  // A mask of another size contributes only over the cells both cover.
  const std::size_t both = std::min(out.ignore.size(), static_mask.size());
  for (std::size_t i = 0; i < both; ++i) out.ignore[i] |= static_mask[i];

  const std::uint32_t f = e > s ? e - s : 0;
  // A band of one row or none leaves no offset to test: the result has change and ignore data but
  // no candidates.
  if (f <= 1) return out;
  // Scoring samples every step-th row: a band of 1000 rows is scored on every second row, one of
  // 300 on all.
  const std::uint32_t step = std::max<std::uint32_t>(1, f / 384);

  // The vote: equal colours of three sample columns, found through an index sorted by key (key in the
  // high word, then the row and the key's place, which is the order of addition).
  std::vector<std::uint32_t> votes(f, 0);
  const auto sample = sample_columns(P, N, out.ignore, s, e);
  std::vector<std::uint64_t> index, queries, scratch;
  index.reserve(static_cast<std::size_t>(f) * 8);
  queries.reserve(static_cast<std::size_t>(f) * 8);
  for (const std::uint32_t c : sample) {
    index.clear();
    queries.clear();
    // Previous-frame entries skip only flat cells; new-frame lookups also skip ignored ones.
    for (std::uint32_t r = s; r < e && r < P.height; ++r) {
      if (P.is_flat(r, c)) continue;
      const auto keys = colour_keys(&P.mean[P.cell(r, c) * 3]);
      // Key in the high word, row in the low one; rows are added in ascending order, so after the
      // stable sort each key's entries stay in row order.
      for (std::uint32_t k = 0; k < 8; ++k) index.push_back((static_cast<std::uint64_t>(keys[k]) << 32) | r);
    }
    for (std::uint32_t g = s; g < e && g < N.height; ++g) {
      if (N.is_flat(g, c) || out.ignore[N.cell(g, c)]) continue;
      const auto keys = colour_keys(&N.mean[N.cell(g, c) * 3]);
      for (std::uint32_t k = 0; k < 8; ++k) queries.push_back((static_cast<std::uint64_t>(keys[k]) << 32) | g);
    }
    // Every looked-up key meets its index entries in one walk over both, sorted by key.
    sort_by_key(index, scratch);
    sort_by_key(queries, scratch);
    std::size_t a = 0;
    for (std::size_t q = 0; q < queries.size();) {
      const std::uint64_t key = queries[q] >> 32;
      std::size_t q_end = q;
      while (q_end < queries.size() && (queries[q_end] >> 32) == key) ++q_end;
      while (a < index.size() && (index[a] >> 32) < key) ++a;
      std::size_t a_end = a;
      while (a_end < index.size() && (index[a_end] >> 32) == key) ++a_end;
      const std::size_t count = a_end - a;
      // A key with more than 96 index entries (a colour found on very many rows) casts no votes at
      // all.
      if (count >= 1 && count <= 96) {
        for (std::size_t j = q; j < q_end; ++j) {
          const auto g = static_cast<std::int64_t>(queries[j] & 0xFFFFFFFF);
          for (std::size_t m = a; m < a_end; ++m) {
            const std::int64_t d = static_cast<std::int64_t>(index[m] & 0xFFFFFFFF) - g;
            // The distance from the new row to the previous row with the same key; only moves up
            // by at least one row and less than the band height are counted.
            if (d > 0 && d < static_cast<std::int64_t>(f)) ++votes[static_cast<std::size_t>(d)];
          }
        }
      }
      q = q_end;
    }
  }

  std::vector<std::uint32_t> voted;
  for (std::uint32_t d = 1; d < f; ++d) {
    // At least three votes; the twelve most voted are kept, ties in favour of smaller offsets
    // since the list was built in ascending order, then put back in offset order so the hint
    // offsets below can be inserted in place.
    if (votes[d] >= 3) voted.push_back(d);
  }
  std::stable_sort(voted.begin(), voted.end(), [&](std::uint32_t x, std::uint32_t y) { return votes[x] > votes[y]; });
  if (voted.size() > 12) voted.resize(12);
  std::sort(voted.begin(), voted.end());

  if (hint && *hint > 0) {
    const std::uint32_t h = *hint;
    // With a hint of 40 and a band of 500, offsets 40, 32 and 48 are also scored; with a hint of
    // 5, h − 8 becomes 0 and is skipped.
    const std::array<std::uint64_t, 3> extra{h, h >= 8 ? h - 8 : 0, static_cast<std::uint64_t>(h) + 8};
    for (std::uint64_t o : extra) {
      if (o == 0 || o >= f) continue;
      auto at = std::lower_bound(voted.begin(), voted.end(), static_cast<std::uint32_t>(o));
      if (at != voted.end() && *at == o) continue;
      voted.insert(at, static_cast<std::uint32_t>(o));
    }
  }

  out.candidates.reserve(voted.size());
  for (std::uint32_t o : voted) {
    OffsetCandidate cand{o, 0, 0};
    // 64-bit `p` so p + o cannot wrap; rows that did not change are skipped and do not count as
    // compared.
    for (std::uint64_t p = s; p + o < e; p += step) {
      if (!out.changed[p]) continue;
      ++cand.compared;
      if (row_equal(N, static_cast<std::uint32_t>(p), P, static_cast<std::uint32_t>(p + o), out.ignore)) {
        ++cand.matches;
      }
    }
    out.candidates.push_back(cand);
  }
  return out;
}

namespace {

// matches / compared, with compared 0 counting as 0: x's ratio is at least `num`/`den` times y's.
bool ratio_at_least(const OffsetCandidate& x, const OffsetCandidate& y, std::uint64_t num, std::uint64_t den) {
  // Cross-multiplied to avoid division: 9/10 against 10/10 at 9/10 gives 10·9·10 ≥ 9·10·10, so it
  // holds.
  if (y.compared == 0 || y.matches == 0) return true;
  if (x.compared == 0) return false;
  return den * x.matches * y.compared >= num * y.matches * x.compared;
}

}  // namespace

std::optional<FrameMatch> choose_offset(const OffsetSearch& search, const FrameSummary& P, const FrameSummary& N,
                                        std::uint32_t s, std::uint32_t e, std::optional<std::uint32_t> hint) {
  const auto& cands = search.candidates;
  const OffsetCandidate* best = nullptr;
  for (const auto& c : cands) {
    // First choice: at least 8 matches and at least 60% of compared rows, most matches winning.
    if (c.matches >= 8 && 5 * c.matches >= 3 * c.compared && (!best || c.matches > best->matches)) best = &c;
  }
  // Lines alike (a terminal's, a list's) also line up in part at moves of a whole number of lines, and a
  // shorter move compares more rows: a candidate that lined up nearly every row it compared wins over one
  // that lined up far fewer of its own, whatever their counts.
  if (best && 20 * best->matches < 17 * best->compared) {
    const OffsetCandidate* clean = nullptr;
    for (const auto& c : cands) {
      if (c.matches >= 16 && 20 * c.matches >= 19 * c.compared && (!clean || c.matches > clean->matches)) clean = &c;
    }
    if (clean) best = clean;
  }
  // Without such a candidate, the one with most matches is accepted only if it has 16 or more, at
  // least three times the matches of any candidate 3 or more rows away, and at least a quarter of
  // its compared rows: 30 of 100 against a distant rival of 9 passes.
  if (!best && !cands.empty()) {
    const OffsetCandidate* top = nullptr;
    for (const auto& c : cands) {
      if (!top || c.matches > top->matches) top = &c;
    }
    std::optional<std::uint64_t> rival;
    for (const auto& c : cands) {
      const std::uint64_t apart = c.offset > top->offset ? c.offset - top->offset : top->offset - c.offset;
      if (apart >= 3) rival = std::max(rival.value_or(0), c.matches);
    }
    if (top->matches >= 16 && (!rival || top->matches >= 3 * *rival) && 4 * top->matches >= top->compared) {
      best = top;
    }
  }
  if (hint && *hint > 0) {
    const std::uint64_t h = *hint;
    // The window is the larger of 6 rows and a fifth of the hint: a hint of 100 allows 80 to 120,
    // a hint of 20 allows 14 to 26.
    const std::uint64_t window = std::max<std::uint64_t>(6, h / 5);
    auto near = [&](const OffsetCandidate& c) { return (c.offset > h ? c.offset - h : h - c.offset) <= window; };
    const OffsetCandidate* hinted = nullptr;
    for (const auto& c : cands) {
      if (near(c) && c.matches >= 8 && (!hinted || c.matches > hinted->matches)) hinted = &c;
    }
    if (!best) {
      best = hinted;
    } else if (!near(*best) && hinted && ratio_at_least(*hinted, *best, 9, 10)) {
      best = hinted;
    }
  }
  if (!best) return std::nullopt;
  const auto o = static_cast<std::uint32_t>(best->offset);
  // At least one row must remain between s and e − o, or no row could be tested.
  if (!(e > o && e - o > s)) return std::nullopt;
  auto fits = [&](std::uint32_t r) {
    return r < search.changed.size() && search.changed[r] && row_equal(N, r, P, r + o, search.ignore);
  };
  std::optional<std::uint32_t> top, bottom;
  // The first and last changed rows of the new frame that fit at the chosen offset bound the
  // match; if none fits, there is no match.
  for (std::uint32_t r = s; r < e - o; ++r) {
    if (fits(r)) {
      top = r;
      break;
    }
  }
  if (!top) return std::nullopt;
  for (std::int64_t r = static_cast<std::int64_t>(e) - 1 - o; r >= static_cast<std::int64_t>(s); --r) {
    if (fits(static_cast<std::uint32_t>(r))) {
      bottom = static_cast<std::uint32_t>(r);
      break;
    }
  }
  if (!bottom) return std::nullopt;
  return FrameMatch{o, *top, *bottom};
}

bool frame_unchanged(const FrameSummary& P, const FrameSummary& N, std::uint32_t s, std::uint32_t e) {
  // An empty band counts as unchanged.
  if (s >= e) return true;
  static const std::vector<std::uint8_t> kNoMask;
  std::uint32_t detailed = 0, equal = 0;
  for (std::uint32_t r = s; r < e && r < N.height; ++r) {
    if (!N.detailed(r)) continue;
    ++detailed;
    if (r < P.height && row_equal(N, r, P, r, kNoMask)) ++equal;
  }
  // Also true when the new frame has no detailed row (0 equals 0); otherwise 8 or more equal rows
  // making at least half suffice: 10 of 20 passes, 5 of 10 fails.
  if (equal == detailed) return true;
  return equal >= 8 && 2 * equal >= detailed;
}

// ---- the state --------------------------------------------------------------------------------------

StitchState::StitchState(std::filesystem::path path, StripWriter w, std::uint32_t row_limit, PreviewSink sink)
    : strip_path(std::move(path)), writer(std::move(w)), preview_sink(std::move(sink)), limit(row_limit) {}

// Every destroyed state deletes its strip file, which is what makes a dropped result in
// ResultChannel remove the file.
StitchState::~StitchState() {
  std::error_code ec;
  std::filesystem::remove(strip_path, ec);
  writer.close();
}

std::uint32_t StitchState::pending_rows() const {
  if (!previous) return 0;
  // Before a band exists no row is committed, so the whole frame is pending; after, the rows below
  // the band are: height 800 with band end 700 gives 100.
  return band ? height - band->end : height;
}

core::VoidResult check_frame(const StitchState& state, std::uint32_t width, std::uint32_t height, std::size_t bytes) {
  // The size is checked by division so width × height × 4 cannot overflow: width 100, height 10
  // and 3,999 bytes gives 9 full rows and fails.
  if (width == 0 || height == 0 || bytes / 4 / width < height) {
    return core::fail(core::AppError::invalid("a frame's pixels do not fill its size"));
  }
  // Only once a frame is kept; the first frame fixes the size for the rest.
  if (state.previous && (width != state.width || height != state.height)) {
    return core::fail(core::AppError::invalid("frames of one scrolling capture must be one size"));
  }
  return {};
}

core::VoidResult append_footer(StitchState& state) {
  if (!state.previous) return {};
  // Without a band yet, the whole kept frame is written.
  const std::uint32_t from = state.band ? state.band->end : 0;
  const std::size_t row_bytes = static_cast<std::size_t>(state.width) * 4;
  const auto& px = state.previous->pixels;
  std::string_view rows(reinterpret_cast<const char*>(px.data()) + from * row_bytes, (state.height - from) * row_bytes);
  if (auto written = append_rows(state, rows, state.height - from); !written) return written;
  return state.writer.flush();
}

std::string outcome_text(const FrameOutcome& outcome) {
  switch (outcome.kind) {
    case FrameOutcome::Kind::Started: return "Started";
    case FrameOutcome::Kind::Added: return fmt::format("Added({})", outcome.rows);
    case FrameOutcome::Kind::Unchanged: return "Unchanged";
    case FrameOutcome::Kind::Lost: return "Lost";
    case FrameOutcome::Kind::Full: return "Full";
  }
  // Reached only for a value outside the listed kinds.
  return "Lost";
}

std::string hint_text(std::optional<std::uint32_t> hint) {
  return hint ? fmt::format("Some({})", *hint) : std::string("None");
}

core::VoidResult append_rows(StitchState& state, std::string_view bytes, std::uint32_t rows) {
  // Nothing is counted, remembered or previewed if the write fails.
  if (auto written = state.writer.write(bytes); !written) return written;
  state.committed += rows;
  const std::size_t row_bytes = static_cast<std::size_t>(state.width) * 4;
  if (rows > 0 && row_bytes > 0 && bytes.size() >= row_bytes) {
    // A copy of the final row written.
    state.last_row.assign(bytes.end() - static_cast<std::ptrdiff_t>(row_bytes), bytes.end());
  }
  if (state.preview_sink) state.preview_sink(PreviewRows{rows, state.width, bytes});
  return {};
}

core::Result<FrameOutcome> stitch_frame(StitchState& state, std::vector<std::uint8_t>&& pixels, FrameSummary&& summary,
                                        std::optional<std::uint32_t> hint) {
  using Kind = FrameOutcome::Kind;
  if (!state.previous) {
    state.width = summary.width;
    state.height = summary.height;
    state.previous = KeptFrame{std::move(pixels), std::move(summary)};
    return FrameOutcome::of(Kind::Started);
  }
  // Once full, later frames are not compared at all.
  if (state.full) return FrameOutcome::of(Kind::Full);

  const FrameSummary& P = state.previous->summary;
  const FrameSummary& N = summary;
  const std::uint32_t H = state.height;
  const std::size_t row_bytes = static_cast<std::size_t>(state.width) * 4;
  // Cleared each frame so a note always describes the latest one.
  state.note.clear();
  const std::uint32_t s = state.band ? state.band->start : 0;
  const std::uint32_t e = state.band ? state.band->end : H;

  const auto search = find_offset_candidates(P, N, static_mask(state), s, e, hint);
  auto match = choose_offset(search, P, N, s, e, hint);
  if (!match) {
    const bool strong_any = std::any_of(search.candidates.begin(), search.candidates.end(),
                                        [](const OffsetCandidate& c) { return c.matches >= 8; });
    if (frame_unchanged(P, N, s, e)) {
      // A frame with nothing to line up with (blank, or a uniform area filling the band) says nothing of
      // where the content is: the last frame that did stays the reference, or every later frame would be
      // lost against the blank one.
      state.unmatched.reset();
      if (has_detail(N, s, e)) state.previous = KeptFrame{std::move(pixels), std::move(summary)};
      if (state.keep_notes) state.note = "still";
      return FrameOutcome::of(Kind::Unchanged);
    }
    // With no candidate reaching 8 matches, the wheel hint alone is taken: s 0, e 800 and hint 50
    // give rows 0 to 749.
    if (hint && *hint > 0 && *hint < e - s && !strong_any) {
      match = FrameMatch{*hint, s, e - *hint - 1};
      if (state.keep_notes) state.note = fmt::format("hint-only {}", *hint);
    } else {
      if (!state.band) {
        // Nothing is stitched yet and the screen holds still on a picture that lines up with neither the
        // first frame nor anything before it: the first showed something passing (a window going by as
        // the capture began), so the capture begins anew from this one. A screen that moves on is asked
        // to come back instead.
        if (state.unmatched && frame_unchanged(*state.unmatched, N, 0, H)) {
          state.unmatched.reset();
          state.previous = KeptFrame{std::move(pixels), std::move(summary)};
          if (state.keep_notes) state.note = "begun anew";
          return FrameOutcome::of(Kind::Started);
        }
        // Remembered so the next frame can test whether the screen has settled on this picture.
        state.unmatched = N;
      }
      if (state.keep_notes) state.note = fmt::format("lost hint {} {}", hint_text(hint), best_text(search.candidates));
      return FrameOutcome::of(Kind::Lost);
    }
  }
  const std::uint32_t o = match->offset;
  state.unmatched.reset();
  if (state.keep_notes && state.note.empty()) {
    state.note = fmt::format("offset {} hint {} {}", o, hint_text(hint), best_text(search.candidates));
  }

  if (!state.band) {
    // The band's end is the previous-frame row just after the last fitting row: offset 50 and
    // bottom 699 give 750, capped at the frame height.
    state.band = Band{match->top, std::min(H, o + match->bottom + 1)};
    const std::size_t cells = static_cast<std::size_t>(H) * N.columns;
    state.static_run.assign(cells, 0);
    state.near_static.assign(cells, 0);
    const auto& prev = state.previous->pixels;
    // The first frame's rows above the band's end are written at once as the header.
    std::string_view header(reinterpret_cast<const char*>(prev.data()), row_bytes * state.band->end);
    if (auto written = append_rows(state, header, state.band->end); !written) return core::fail(written.error());
  }
  const Band band = *state.band;
  update_static_counters(state, P, N, o, band.start, band.end);

  const std::uint32_t footer = H - band.end;
  std::uint32_t n = o;
  // The footer is reserved, so committed rows plus footer never exceed the limit: limit 32,767,
  // committed 32,600, offset 100 and footer 100 overflow, leaving room for 67 rows.
  if (static_cast<std::uint64_t>(state.committed) + o + footer > state.limit) {
    state.full = true;
    const std::int64_t room = static_cast<std::int64_t>(state.limit) - state.committed - footer;
    n = room > 0 ? static_cast<std::uint32_t>(room) : 0;
  }

  // Content moved up by o, so the new rows are the last o rows of the band in the new frame: band
  // end 750 and offset 50 give rows 700 to 749.
  const std::uint32_t first = band.end - o;
  std::vector<std::uint8_t> block(pixels.begin() + static_cast<std::ptrdiff_t>(first * row_bytes),
                                  pixels.begin() + static_cast<std::ptrdiff_t>((first + n) * row_bytes));
  const auto painted = paint_static_regions(state, block.data(), n, first, N.columns, N.cell_width);
  const std::uint32_t before = state.committed;
  std::string_view rows(reinterpret_cast<const char*>(block.data()), block.size());
  if (auto written = append_rows(state, rows, n); !written) return core::fail(written.error());
  // One mask per committed row; rows where static regions were painted over are marked by the
  // painted mask bits.
  state.holes.resize(state.committed, 0);
  for (const auto& p : painted) state.holes[before + p.row] |= p.mask;

  // Holes are filled only when the whole block was written, not when the limit cut it short.
  if (n == o) {
    if (auto filled = fill_holes(state, *state.previous, N, pixels.data(), o, band.start, band.end); !filled) {
      return core::fail(filled.error());
    }
  }
  // The new frame becomes the reference for the next one, also on the frame that made the strip
  // full.
  state.previous = KeptFrame{std::move(pixels), std::move(summary)};
  if (state.full) return FrameOutcome::of(Kind::Full);
  return FrameOutcome::added(n);
}

}  // namespace kestrovia::scroll
