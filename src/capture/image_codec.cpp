#include "capture/image_codec.h"

#include <fcntl.h>
#include <png.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrovia::capture {

namespace {

// ---- PNG encoding --------------------------------------------------------------------------------
//
// Screenshots are taken while the user waits and can be large (a stitched span is up to 16384 pixels
// a side), so PNG files are written by an encoder made for them rather than by zlib through libpng. Its
// pictures are mostly flat areas, gradients and text: every row is filtered with Up (flat areas and
// repeated rows become runs of zeros), and the DEFLATE matcher tries the places where screen content
// repeats first (the pixel to the left, the pixel above) and then a short hash chain for repeated text,
// with one step of lazy matching. That keeps most of what zlib's default level finds at a fraction of
// its time; bench/bench_png.cpp measures both against libpng's defaults. Decoding stays with libpng.

// Compressed data goes out in IDAT chunks of about this size.
constexpr std::size_t kIdatSize = 256 * 1024;

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthBits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                             33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistanceBits[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct DeflateTables {
  std::array<std::uint16_t, 259> length_symbol{};  // by match length 3..258
  std::array<std::uint8_t, 512> distance_code{};   // by distance - 1 below 256, else 256 + ((distance - 1) >> 7)

  DeflateTables() {
    for (int c = 0; c < 29; ++c) {
      const int end = c == 28 ? 259 : (c == 27 ? 258 : kLengthBase[c + 1]);
      for (int l = kLengthBase[c]; l < end; ++l) length_symbol[static_cast<std::size_t>(l)] = static_cast<std::uint16_t>(c);
    }
    for (int c = 0; c < 30; ++c) {
      const int end = c == 29 ? 32769 : kDistanceBase[c + 1];
      for (int d = kDistanceBase[c]; d < end; ++d) {
        const int i = d - 1;
        distance_code[static_cast<std::size_t>(i < 256 ? i : 256 + (i >> 7))] = static_cast<std::uint8_t>(c);
      }
    }
  }
  int distance_symbol(unsigned d) const {
    const unsigned i = d - 1;
    return distance_code[i < 256 ? i : 256 + (i >> 7)];
  }
};

const DeflateTables& deflate_tables() {
  static const DeflateTables tables;
  return tables;
}

// Code lengths of at most `limit` bits for the symbols' frequencies: minimum-redundancy lengths
// (Moffat and Katajainen, in place), then the longest codes folded back under the limit.
void huffman_lengths(const std::uint32_t* freq, int n, int limit, std::uint8_t* lengths) {
  struct Item {
    std::uint32_t key;
    std::uint16_t symbol;
  };
  std::array<Item, 288> a;
  int m = 0;
  for (int i = 0; i < n; ++i) {
    lengths[i] = 0;
    if (freq[i]) a[static_cast<std::size_t>(m++)] = {freq[i], static_cast<std::uint16_t>(i)};
  }
  if (m == 0) return;
  if (m == 1) {
    lengths[a[0].symbol] = 1;
    return;
  }
  std::sort(a.begin(), a.begin() + m, [](const Item& x, const Item& y) { return x.key < y.key; });
  {
    Item* A = a.data();
    int root = 0, leaf = 2, next;
    A[0].key += A[1].key;
    for (next = 1; next < m - 1; ++next) {
      if (leaf >= m || A[root].key < A[leaf].key) {
        A[next].key = A[root].key;
        A[root++].key = static_cast<std::uint32_t>(next);
      } else {
        A[next].key = A[leaf++].key;
      }
      if (leaf >= m || (root < next && A[root].key < A[leaf].key)) {
        A[next].key += A[root].key;
        A[root++].key = static_cast<std::uint32_t>(next);
      } else {
        A[next].key += A[leaf++].key;
      }
    }
    A[m - 2].key = 0;
    for (next = m - 3; next >= 0; --next) A[next].key = A[A[next].key].key + 1;
    int available = 1, used = 0, depth = 0;
    root = m - 2;
    next = m - 1;
    while (available > 0) {
      while (root >= 0 && static_cast<int>(A[root].key) == depth) {
        ++used;
        --root;
      }
      while (available > used) {
        A[next--].key = static_cast<std::uint32_t>(depth);
        --available;
      }
      available = 2 * used;
      ++depth;
      used = 0;
    }
  }
  std::array<std::uint32_t, 33> count{};
  for (int i = 0; i < m; ++i) ++count[std::min<std::uint32_t>(a[static_cast<std::size_t>(i)].key, 32)];
  for (int i = limit + 1; i <= 32; ++i) {
    count[static_cast<std::size_t>(limit)] += count[static_cast<std::size_t>(i)];
    count[static_cast<std::size_t>(i)] = 0;
  }
  std::uint32_t total = 0;
  for (int i = limit; i > 0; --i) total += count[static_cast<std::size_t>(i)] << (limit - i);
  while (total != (1u << limit)) {
    --count[static_cast<std::size_t>(limit)];
    for (int i = limit - 1; i > 0; --i) {
      if (count[static_cast<std::size_t>(i)]) {
        --count[static_cast<std::size_t>(i)];
        count[static_cast<std::size_t>(i) + 1] += 2;
        break;
      }
    }
    --total;
  }
  // The most frequent symbols (at the end of the sorted list) get the shortest codes.
  int j = m;
  for (int len = 1; len <= limit; ++len) {
    for (auto c = count[static_cast<std::size_t>(len)]; c > 0; --c) {
      lengths[a[static_cast<std::size_t>(--j)].symbol] = static_cast<std::uint8_t>(len);
    }
  }
}

// Canonical codes, bit-reversed: DEFLATE sends Huffman codes from their first bit.
void huffman_codes(const std::uint8_t* lengths, int n, std::uint16_t* codes) {
  std::array<int, 16> count{}, next{};
  for (int i = 0; i < n; ++i) ++count[lengths[i]];
  count[0] = 0;
  int code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    code = (code + count[static_cast<std::size_t>(bits) - 1]) << 1;
    next[static_cast<std::size_t>(bits)] = code;
  }
  for (int i = 0; i < n; ++i) {
    const int len = lengths[i];
    if (!len) {
      codes[i] = 0;
      continue;
    }
    int c = next[static_cast<std::size_t>(len)]++, reversed = 0;
    for (int k = 0; k < len; ++k, c >>= 1) reversed = (reversed << 1) | (c & 1);
    codes[i] = static_cast<std::uint16_t>(reversed);
  }
}

class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}
  void put(std::uint32_t bits, int count) {
    acc_ |= static_cast<std::uint64_t>(bits) << filled_;
    filled_ += count;
    if (filled_ >= 32) {
      const auto word = static_cast<std::uint32_t>(acc_);
      const char bytes[4] = {static_cast<char>(word), static_cast<char>(word >> 8), static_cast<char>(word >> 16),
                             static_cast<char>(word >> 24)};
      out_.append(bytes, 4);
      acc_ >>= 32;
      filled_ -= 32;
    }
  }
  void flush() {
    for (; filled_ > 0; filled_ -= 8, acc_ >>= 8) out_.push_back(static_cast<char>(acc_ & 0xFF));
    filled_ = 0;
    acc_ = 0;
  }

 private:
  std::string& out_;
  std::uint64_t acc_ = 0;
  int filled_ = 0;
};

std::size_t common_length(const std::uint8_t* a, const std::uint8_t* b, std::size_t max) {
  std::size_t n = 0;
  for (; n + 8 <= max; n += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) return n + static_cast<std::size_t>(__builtin_ctzll(x ^ y) >> 3);
  }
  while (n < max && a[n] == b[n]) ++n;
  return n;
}

// One piece of a zlib stream (RFC 1950/1951) in dynamic-Huffman blocks: the stream's header when it
// is the first piece, its last block when it is the last. Pieces end on a byte boundary, so a stream
// cut into pieces that are deflated side by side is their concatenation followed by the Adler-32 of
// all the input (which the caller combines from each piece's `adler`). Input is written straight into
// the window (`space`, then `commit`); compressed bytes are appended to `out`, which the caller may
// drain at any time.
class Deflater {
 public:
  Deflater(std::size_t row_distance, std::string& out, bool first = true)
      : row_(row_distance <= kMaxDistance ? static_cast<unsigned>(row_distance) : 0),
        bits_(out),
        window_(kWindow + kLookahead + kBatch),
        head_(std::size_t{1} << kHashBits, 0),
        prev_(kWindow, 0) {
    tokens_.reserve(kBlockTokens);
    if (first) {
      const char header[2] = {0x78, 0x01};
      out.append(header, 2);
    }
  }

  // The input that precedes this piece in the stream (at most a window's worth), so that matches may
  // reach back into it as they would in one unbroken stream. Before any other input.
  void prime(const std::uint8_t* data, std::size_t n) {
    n = std::min(n, kWindow);
    std::memcpy(window_.data(), data, n);
    filled_ = pos_ = n;
    for (std::size_t q = 0; q + 8 <= n; ++q) insert(q, hash(q));
    inserted_ = n;
  }

  std::uint8_t* space(std::size_t n) {
    if (filled_ + n > window_.size()) {
      // Keep the last window's worth of processed input: matches reach that far back.
      const std::size_t keep_from = pos_ > kWindow ? pos_ - kWindow : 0;
      std::memmove(window_.data(), window_.data() + keep_from, filled_ - keep_from);
      base_ += keep_from;
      pos_ -= keep_from;
      inserted_ = inserted_ > keep_from ? inserted_ - keep_from : 0;
      filled_ -= keep_from;
      if (filled_ + n > window_.size()) window_.resize(filled_ + n);
    }
    if (base_ + filled_ + n - origin_ > kRebaseAfter) rebase();
    return window_.data() + filled_;
  }

  void commit(std::size_t n) {
    adler_ = adler32_z(adler_, window_.data() + filled_, n);
    filled_ += n;
    run(false);
  }

  // Ends the piece: the last one with the stream's final block, any other with an empty stored block
  // (as zlib's sync flush does), which brings it to a byte boundary.
  void finish(bool last) {
    run(true);
    if (!last) {
      if (!tokens_.empty()) write_block(false);
      bits_.put(0, 3);  // not final, stored
      bits_.flush();
      for (std::uint32_t b : {0x00, 0x00, 0xFF, 0xFF}) bits_.put(b, 8);  // LEN 0, NLEN
    } else if (tokens_.empty()) {
      bits_.put(1, 1);  // the last block: a fixed-code block holding only its end
      bits_.put(1, 2);
      bits_.put(0, 7);
    } else {
      write_block(true);
    }
    bits_.flush();
  }

  // Adler-32 of the input committed (the primed bytes are not part of this piece).
  std::uint32_t adler() const { return static_cast<std::uint32_t>(adler_); }

 private:
  static constexpr std::size_t kWindow = 32768;
  static constexpr std::size_t kMaxDistance = kWindow - 262;  // zlib keeps this margin too
  static constexpr std::size_t kMaxMatch = 258;
  static constexpr std::size_t kMinMatch = 4;
  static constexpr std::size_t kLookahead = kMaxMatch + 8;
  static constexpr std::size_t kBatch = 256 * 1024;
  static constexpr int kHashBits = 16;
  static constexpr int kChainDepth = 8;
  // A match this long from the left or upper neighbour is taken without looking further.
  static constexpr std::size_t kGoodEnough = 32;
  // Positions inside shorter matches are remembered (text repeats); longer ones are runs.
  static constexpr std::size_t kRememberBelow = 32;
  // Shorter matches are checked against the one starting a byte later.
  static constexpr std::size_t kLazyBelow = 24;
  static constexpr std::size_t kBlockTokens = 1 << 15;
  // Chain entries are 32-bit offsets from a moving origin, moved every so often; far below the limit
  // of 32 bits so that every large screenshot takes that path.
  static constexpr std::uint64_t kRebaseAfter = std::uint64_t{1} << 24;

  struct Match {
    std::size_t length = 0;
    unsigned distance = 0;
  };

  std::uint32_t hash(std::size_t q) const {
    std::uint64_t v;
    std::memcpy(&v, window_.data() + q, 8);
    return static_cast<std::uint32_t>((v * 0x9E3779B97F4A7C15ull) >> (64 - kHashBits));
  }
  // Chain entries are positions relative to `origin_`, plus one; 0 is empty.
  std::uint32_t relative(std::size_t q) const { return static_cast<std::uint32_t>(base_ + q - origin_ + 1); }

  void insert(std::size_t q, std::uint32_t h) {
    const std::uint32_t rel = relative(q);
    prev_[(rel - 1) & (kWindow - 1)] = head_[h];
    head_[h] = rel;
    inserted_ = q + 1;
  }

  void remember(std::size_t q) {
    if (q >= inserted_ && q + 8 <= filled_) insert(q, hash(q));
  }

  Match best_match(std::size_t q) {
    const std::size_t max = std::min(kMaxMatch, filled_ - q);
    Match best;
    if (max < kMinMatch) return best;
    const std::uint8_t* here = window_.data() + q;
    const std::uint64_t absolute = base_ + q;
    auto consider = [&](std::size_t distance) {
      const std::size_t len = common_length(here, here - distance, max);
      if (len > best.length) best = {len, static_cast<unsigned>(distance)};
    };
    if (absolute >= 4) consider(4);
    if (row_ && absolute >= row_ && best.length < max) consider(row_);
    // Every candidate is compared byte by byte, so a stale chain entry costs compression, never data.
    if (best.length >= kGoodEnough || q + 8 > filled_) return best.length >= kMinMatch ? best : Match{};

    const std::uint32_t h = hash(q);
    const std::uint32_t rel = relative(q);
    std::uint32_t candidate = head_[h];
    for (int depth = kChainDepth; candidate && depth > 0 && best.length < max; --depth) {
      const std::uint32_t distance = rel - candidate;
      if (distance > kMaxDistance) break;
      consider(distance);
      const std::uint32_t next = prev_[(candidate - 1) & (kWindow - 1)];
      if (next >= candidate) break;  // the slot was reused by a newer position
      candidate = next;
    }
    if (q >= inserted_) insert(q, h);
    return best.length >= kMinMatch ? best : Match{};
  }

  void run(bool final) {
    const std::size_t limit = final ? filled_ : (filled_ > kLookahead ? filled_ - kLookahead : 0);
    const auto* in = window_.data();
    while (pos_ < limit) {
      Match m = best_match(pos_);
      if (m.length && m.length < kLazyBelow && pos_ + 1 < limit) {
        Match later = best_match(pos_ + 1);
        if (later.length > m.length + 1) {
          literal(in[pos_]);
          ++pos_;
          m = later;
        }
      }
      if (!m.length) {
        literal(in[pos_]);
        ++pos_;
        continue;
      }
      tokens_.push_back(0x80000000u | (static_cast<std::uint32_t>(m.length) << 16) | m.distance);
      if (m.length < kRememberBelow) {
        for (std::size_t k = pos_ + 1; k < pos_ + m.length; ++k) remember(k);
      }
      pos_ += m.length;
      if (tokens_.size() >= kBlockTokens) write_block(false);
    }
  }

  void literal(std::uint8_t byte) {
    tokens_.push_back(byte);
    if (tokens_.size() >= kBlockTokens) write_block(false);
  }

  // Moves the origin up to the oldest position still in reach; older entries become empty.
  void rebase() {
    const std::uint64_t keep_from = base_ + (pos_ > kWindow ? pos_ - kWindow : 0);
    const auto shift = static_cast<std::uint32_t>(keep_from - origin_);
    auto slide = [shift](std::uint32_t& e) { e = e > shift ? e - shift : 0; };
    std::for_each(head_.begin(), head_.end(), slide);
    std::for_each(prev_.begin(), prev_.end(), slide);
    origin_ = keep_from;
  }

  void write_block(bool last);

  const unsigned row_;
  BitWriter bits_;
  std::vector<std::uint8_t> window_;
  std::size_t filled_ = 0;     // bytes of input in the window
  std::size_t pos_ = 0;        // the next byte to encode
  std::size_t inserted_ = 0;   // positions before this one are in the hash chains (or skipped)
  std::uint64_t base_ = 0;     // stream offset of window_[0]
  std::uint64_t origin_ = 0;   // stream offset that chain entries count from
  std::vector<std::uint32_t> head_;
  std::vector<std::uint32_t> prev_;
  std::vector<std::uint32_t> tokens_;  // a literal byte, or 0x80000000 | length << 16 | distance
  uLong adler_ = adler32_z(0, nullptr, 0);
};

void Deflater::write_block(bool last) {
  const auto& t = deflate_tables();
  std::array<std::uint32_t, 286> lit_freq{};
  std::array<std::uint32_t, 30> dist_freq{};
  for (std::uint32_t token : tokens_) {
    if (token & 0x80000000u) {
      ++lit_freq[257 + t.length_symbol[(token >> 16) & 0x1FF]];
      ++dist_freq[static_cast<std::size_t>(t.distance_symbol(token & 0xFFFF))];
    } else {
      ++lit_freq[token];
    }
  }
  lit_freq[256] = 1;
  if (std::all_of(dist_freq.begin(), dist_freq.end(), [](auto f) { return f == 0; })) dist_freq[0] = 1;

  std::array<std::uint8_t, 286> lit_len;
  std::array<std::uint8_t, 30> dist_len;
  huffman_lengths(lit_freq.data(), 286, 15, lit_len.data());
  huffman_lengths(dist_freq.data(), 30, 15, dist_len.data());
  int hlit = 286, hdist = 30;
  while (hlit > 257 && !lit_len[static_cast<std::size_t>(hlit) - 1]) --hlit;
  while (hdist > 1 && !dist_len[static_cast<std::size_t>(hdist) - 1]) --hdist;

  // The two code-length lists, run-length coded with the symbols 16 (repeat), 17 and 18 (zeros).
  std::array<std::uint8_t, 316> all;
  std::copy_n(lit_len.begin(), hlit, all.begin());
  std::copy_n(dist_len.begin(), hdist, all.begin() + hlit);
  const int total = hlit + hdist;
  std::array<std::uint8_t, 316> sym, extra;
  int n = 0;
  auto emit = [&](int s, int e) {
    sym[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(s);
    extra[static_cast<std::size_t>(n++)] = static_cast<std::uint8_t>(e);
  };
  for (int i = 0; i < total;) {
    const int v = all[static_cast<std::size_t>(i)];
    int run = 1;
    while (i + run < total && all[static_cast<std::size_t>(i + run)] == v) ++run;
    i += run;
    if (v == 0) {
      for (; run >= 11; run -= std::min(run, 138)) emit(18, std::min(run, 138) - 11);
      if (run >= 3) {
        emit(17, run - 3);
        run = 0;
      }
      for (; run > 0; --run) emit(0, 0);
    } else {
      emit(v, 0);
      for (--run; run >= 3; run -= std::min(run, 6)) emit(16, std::min(run, 6) - 3);
      for (; run > 0; --run) emit(v, 0);
    }
  }
  std::array<std::uint32_t, 19> cl_freq{};
  for (int i = 0; i < n; ++i) ++cl_freq[sym[static_cast<std::size_t>(i)]];
  std::array<std::uint8_t, 19> cl_len;
  std::array<std::uint16_t, 19> cl_code;
  huffman_lengths(cl_freq.data(), 19, 7, cl_len.data());
  huffman_codes(cl_len.data(), 19, cl_code.data());
  static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  int hclen = 19;
  while (hclen > 4 && !cl_len[kOrder[hclen - 1]]) --hclen;

  bits_.put(last ? 1 : 0, 1);
  bits_.put(2, 2);  // dynamic Huffman codes
  bits_.put(static_cast<std::uint32_t>(hlit - 257), 5);
  bits_.put(static_cast<std::uint32_t>(hdist - 1), 5);
  bits_.put(static_cast<std::uint32_t>(hclen - 4), 4);
  for (int i = 0; i < hclen; ++i) bits_.put(cl_len[kOrder[i]], 3);
  for (int i = 0; i < n; ++i) {
    const auto s = sym[static_cast<std::size_t>(i)];
    bits_.put(cl_code[s], cl_len[s]);
    if (s == 16) bits_.put(extra[static_cast<std::size_t>(i)], 2);
    if (s == 17) bits_.put(extra[static_cast<std::size_t>(i)], 3);
    if (s == 18) bits_.put(extra[static_cast<std::size_t>(i)], 7);
  }

  std::array<std::uint16_t, 286> lit_code;
  std::array<std::uint16_t, 30> dist_code;
  huffman_codes(lit_len.data(), 286, lit_code.data());
  huffman_codes(dist_len.data(), 30, dist_code.data());
  for (std::uint32_t token : tokens_) {
    if (!(token & 0x80000000u)) {
      bits_.put(lit_code[token], lit_len[token]);
      continue;
    }
    const unsigned length = (token >> 16) & 0x1FF, distance = token & 0xFFFF;
    const int ls = t.length_symbol[length];
    bits_.put(lit_code[static_cast<std::size_t>(257 + ls)], lit_len[static_cast<std::size_t>(257 + ls)]);
    if (kLengthBits[ls]) bits_.put(length - kLengthBase[ls], kLengthBits[ls]);
    const int ds = t.distance_symbol(distance);
    bits_.put(dist_code[static_cast<std::size_t>(ds)], dist_len[static_cast<std::size_t>(ds)]);
    if (kDistanceBits[ds]) bits_.put(distance - kDistanceBase[ds], kDistanceBits[ds]);
  }
  bits_.put(lit_code[256], lit_len[256]);
  tokens_.clear();
}

void put_be32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

// One chunk: length, type, data, CRC of type and data.
std::string png_chunk(const char (&type)[5], std::string_view data) {
  std::string chunk;
  chunk.reserve(data.size() + 12);
  put_be32(chunk, static_cast<std::uint32_t>(data.size()));
  chunk.append(type, 4);
  chunk.append(data);
  const auto* typed = reinterpret_cast<const Bytef*>(chunk.data() + 4);
  put_be32(chunk, static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), typed, data.size() + 4)));
  return chunk;
}

// Hands out the file piece by piece; false (with a reason) ends the encoding.
using PngEmit = std::function<bool(std::string_view bytes, std::string& reason)>;

core::AppError png_failure(std::string_view message) { return core::AppError::capture(fmt::format("png: {}", message)); }

std::optional<core::AppError> check_view(const RgbaView& image, std::string_view codec) {
  auto refuse = [&](std::string_view why) { return core::AppError::capture(fmt::format("{}: {}", codec, why)); };
  if (image.width == 0 || image.height == 0) return refuse("the picture is empty");
  if (!image.pixels) return refuse("the picture has no pixels");
  if (image.stride / 4 < image.width) return refuse("the rows are shorter than the picture is wide");
  return std::nullopt;
}

// Large pictures are cut into horizontal bands deflated side by side, each band primed with the
// filtered rows just above it, so the file is a few hundred bytes larger than a serial one at most.
// Bands are encoded in waves of kBandsPerThread bands for each of at most kMaxThreads threads and
// written out in order as each wave ends, so a huge stitched picture needs no more than a wave's output
// in memory.
constexpr std::size_t kParallelFrom = 1 << 20;  // filtered bytes; smaller pictures are one band
constexpr std::size_t kBandBytes = 2 << 20;     // at most this much filtered input a band, roughly
constexpr unsigned kMaxThreads = 8;
constexpr std::size_t kBandsPerThread = 2;

// Red and blue change places in every pixel of a filtered row. Up works on each byte alone, so filtering
// BGRA and then swapping gives the same bytes as swapping first, without a converted copy of the picture.
void swap_red_blue(std::uint8_t* p, std::size_t row) {
  static_assert(std::endian::native == std::endian::little, "the eight-byte swap reads bytes in this order");
  constexpr std::uint64_t kKeep = 0xFF00FF00FF00FF00ull, kLow = 0x000000FF000000FFull;
  std::size_t i = 0;
  for (; i + 8 <= row; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    v = (v & kKeep) | ((v & kLow) << 16) | ((v >> 16) & kLow);
    std::memcpy(p + i, &v, 8);
  }
  for (; i + 4 <= row; i += 4) std::swap(p[i], p[i + 2]);
}

void filter_up_unswapped(const RgbaView& image, std::uint32_t y, std::uint8_t* out) {
  const std::size_t row = std::size_t{image.width} * 4;
  const std::uint8_t* cur = image.pixels + std::size_t{y} * image.stride;
  out[0] = 2;  // Up
  if (y == 0) {
    std::memcpy(out + 1, cur, row);
    return;
  }
  const std::uint8_t* above = cur - image.stride;
  // Eight bytes at a time, each subtracted on its own: the top bits are set aside so that no borrow
  // crosses into the next byte, then put back.
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= row; i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, cur + i, 8);
    std::memcpy(&b, above + i, 8);
    const std::uint64_t d = ((a | kHigh) - (b & ~kHigh)) ^ ((a ^ ~b) & kHigh);
    std::memcpy(out + 1 + i, &d, 8);
  }
  for (; i < row; ++i) out[1 + i] = static_cast<std::uint8_t>(cur[i] - above[i]);
}

// Filters one row with Up (the first row of the picture has none above it), in RGBA order.
void filter_up(const RgbaView& image, std::uint32_t y, std::uint8_t* out) {
  filter_up_unswapped(image, y, out);
  if (image.bgra) swap_red_blue(out + 1, std::size_t{image.width} * 4);
}

struct Band {
  std::uint32_t first = 0, end = 0;  // rows
  std::string compressed;
  std::uint32_t adler = 1;
  bool failed = false;  // out of memory
};

void encode_band(const RgbaView& image, Band& band, bool last) {
  try {
    const std::size_t line = std::size_t{image.width} * 4 + 1;
    band.compressed.reserve((band.end - band.first) * line / 8);
    Deflater deflater(line, band.compressed, band.first == 0);
    if (band.first > 0) {
      const auto rows = static_cast<std::uint32_t>(std::min<std::size_t>(band.first, (32768 + line - 1) / line));
      std::vector<std::uint8_t> before(rows * line);
      for (std::uint32_t i = 0; i < rows; ++i) filter_up(image, band.first - rows + i, before.data() + i * line);
      const std::size_t keep = std::min<std::size_t>(before.size(), 32768);
      deflater.prime(before.data() + before.size() - keep, keep);
    }
    for (std::uint32_t y = band.first; y < band.end; ++y) {
      filter_up(image, y, deflater.space(line));
      deflater.commit(line);
    }
    deflater.finish(last);
    band.adler = deflater.adler();
  } catch (const std::bad_alloc&) {
    band.failed = true;
  }
}

// Runs every band of the wave. The calling thread takes bands too, one after the other, until none is
// left, so a worker that is slow to get a processor (or could not be started) costs no more than
// encoding on one thread.
void encode_wave(const RgbaView& image, std::vector<Band>& wave, unsigned threads, bool holds_last) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < wave.size();) {
      encode_band(image, wave[i], holds_last && i + 1 == wave.size());
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < std::min<std::size_t>(threads, wave.size()); ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (auto& w : workers) w.join();
}

core::VoidResult png_encode_to(const RgbaView& image, const PngEmit& emit) {
  if (auto refused = check_view(image, "png")) return core::fail(*refused);
  // Rows of a gigabyte would outgrow the encoder's 32-bit positions; no screen comes near.
  if (image.width > (1u << 28) || image.height > 0x7FFFFFFFu) return core::fail(png_failure("the picture is too large"));
  std::string reason;
  auto send = [&](std::string_view bytes) { return emit(bytes, reason); };
  try {
    std::string head("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put_be32(ihdr, image.width);
    put_be32(ihdr, image.height);
    ihdr.append("\x08\x06\x00\x00\x00", 5);  // 8 bits a channel, RGBA, deflate, adaptive filters, no interlace
    head += png_chunk("IHDR", ihdr);
    if (!send(head)) return core::fail(png_failure(reason));

    const std::size_t line = std::size_t{image.width} * 4 + 1;
    const std::size_t total = line * image.height;
    unsigned threads = 1;
    std::size_t wave_bands = 1;
    std::size_t bands = 1;
    if (total >= kParallelFrom) {
      threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
      // A screen's busy parts (a photo, text) cost far more than its plain ones: with several bands a
      // thread, a thread that drew the cheap rows takes more instead of waiting for the one with the photo.
      wave_bands = std::size_t{threads} * kBandsPerThread;
      bands = std::max<std::size_t>(wave_bands, (total + kBandBytes - 1) / kBandBytes);
      bands = (bands + wave_bands - 1) / wave_bands * wave_bands;
    }
    const std::uint32_t rows_per_band = static_cast<std::uint32_t>((image.height + bands - 1) / bands);

    std::string pending;  // compressed bytes not yet sent, cut into IDAT chunks
    auto drain = [&](bool all) {
      std::size_t at = 0;
      for (; pending.size() - at >= kIdatSize || (all && at < pending.size());) {
        const std::size_t n = std::min(kIdatSize, pending.size() - at);
        if (!send(png_chunk("IDAT", std::string_view(pending).substr(at, n)))) return false;
        at += n;
      }
      pending.erase(0, at);
      return true;
    };
    std::uint32_t adler = 1;
    for (std::uint32_t y = 0; y < image.height;) {
      std::vector<Band> wave;
      for (std::size_t t = 0; t < wave_bands && y < image.height; ++t, y += std::min(rows_per_band, image.height - y)) {
        wave.push_back(Band{y, y + std::min(rows_per_band, image.height - y), {}, 1, false});
      }
      encode_wave(image, wave, threads, y == image.height);
      for (auto& band : wave) {
        if (band.failed) return core::fail(png_failure("out of memory"));
        adler = static_cast<std::uint32_t>(
            adler32_combine(adler, band.adler, static_cast<z_off_t>((band.end - band.first) * line)));
        pending += band.compressed;
        std::string().swap(band.compressed);
        if (!drain(false)) return core::fail(png_failure(reason));
      }
    }
    put_be32(pending, adler);
    if (!drain(true) || !send(png_chunk("IEND", {}))) return core::fail(png_failure(reason));
  } catch (const std::bad_alloc&) {
    return core::fail(png_failure("out of memory"));
  }
  return {};
}

core::AppError jpeg_failure(tjhandle handle) {
  return core::AppError::capture(fmt::format("jpeg: {}", tjGetErrorStr2(handle)));
}

struct TjHandle {
  tjhandle handle;
  ~TjHandle() {
    if (handle) tjDestroy(handle);
  }
};

}  // namespace

core::Result<std::string> png_encode(const RgbaView& image) {
  std::string out;
  auto done = png_encode_to(image, [&out](std::string_view bytes, std::string&) {
    out.append(bytes);
    return true;
  });
  if (!done) return core::fail(done.error());
  return out;
}

core::VoidResult png_write_file(const std::filesystem::path& path, const RgbaView& image) {
  // A link at the name is refused rather than written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return core::fail(core::AppError::io_errno(errno));
  auto done = png_encode_to(image, [fd](std::string_view bytes, std::string& reason) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        reason = std::strerror(errno);
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  });
  if (::close(fd) != 0 && done) return core::fail(core::AppError::io_errno(errno));
  return done;
}

core::Result<std::string> jpeg_encode(const RgbaView& image, int quality) {
  if (auto refused = check_view(image, "jpeg")) return core::fail(*refused);
  if (image.width > INT_MAX / 4 || image.height > INT_MAX || image.stride > INT_MAX) {
    return core::fail(core::AppError::capture("jpeg: the picture is too large"));
  }
  TjHandle tj{tjInitCompress()};
  if (!tj.handle) return core::fail(jpeg_failure(nullptr));
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj.handle, image.pixels, static_cast<int>(image.width), static_cast<int>(image.stride),
                       static_cast<int>(image.height), TJPF_RGBA, &buffer, &size, TJSAMP_420,
                       std::clamp(quality, 1, 100), 0);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buffer, [](unsigned char* p) { tjFree(p); });
  if (rc != 0) return core::fail(jpeg_failure(tj.handle));
  return std::string(reinterpret_cast<const char*>(buffer), size);
}

std::optional<core::AppError> picture_size_refusal(std::string_view codec, std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height <= kMaxDecodedPixels / width) return std::nullopt;
  return core::AppError::capture(fmt::format("{}: the picture is too large ({} x {} pixels; at most {} megapixels)",
                                             codec, width, height, kMaxDecodedPixels / 1'000'000));
}

core::Result<DecodedImage> png_decode(std::string_view data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    return core::fail(png_failure(image.message));
  }
  if (auto refused = picture_size_refusal("png", image.width, image.height)) {
    png_image_free(&image);
    return core::fail(*refused);
  }
  image.format = PNG_FORMAT_RGBA;
  DecodedImage out;
  out.width = image.width;
  out.height = image.height;
  try {
    out.pixels.resize(PNG_IMAGE_SIZE(image));
  } catch (const std::bad_alloc&) {
    png_image_free(&image);
    return core::fail(png_failure("out of memory"));
  }
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return core::fail(png_failure(message));
  }
  return out;
}

core::Result<DecodedImage> jpeg_decode(std::string_view data) {
  TjHandle tj{tjInitDecompress()};
  if (!tj.handle) return core::fail(jpeg_failure(nullptr));
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (tjDecompressHeader3(tj.handle, bytes, data.size(), &width, &height, &subsampling, &colourspace) != 0) {
    return core::fail(jpeg_failure(tj.handle));
  }
  if (width <= 0 || height <= 0) return core::fail(core::AppError::capture("jpeg: the picture is empty"));
  if (auto refused =
          picture_size_refusal("jpeg", static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height))) {
    return core::fail(*refused);
  }
  DecodedImage out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  try {
    out.pixels.resize(std::size_t{out.width} * out.height * 4);
  } catch (const std::bad_alloc&) {
    return core::fail(core::AppError::capture("jpeg: out of memory"));
  }
  if (tjDecompress2(tj.handle, bytes, data.size(), out.pixels.data(), width, 0, height, TJPF_RGBA, 0) != 0) {
    return core::fail(jpeg_failure(tj.handle));
  }
  return out;
}

}  // namespace kestrovia::capture
