/*
 * UTF-8 helpers built on one decoder, next_code_point, which returns a code point or -1. It always
 * moves the index forward: by the sequence's length, or by one byte on error. utf8_lossy, quoted,
 * valid_utf8 and trim_white_space all walk text through it, so they agree on which bytes are
 * invalid.
 */
#include "common/text.h"

#include <cstdint>

#include <fmt/format.h>

namespace kestrovia::common {

namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point, or -1 for an invalid byte.
std::int32_t next_code_point(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4. A continuation byte, or F8 and above, gives 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    // Advancing by only one byte lets the caller resume at the next byte, so one bad byte costs
    // one replacement.
    ++i;
    return -1;
  }
  std::int32_t cp = len == 1 ? b : b & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (c & 0x3f);
  }
  static constexpr std::int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms, values above U+10FFFF and surrogates are rejected; for example, C0 80 decodes
  // to 0, below the 0x80 minimum for two bytes.
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

bool printable(std::int32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
  // Separators and format characters that would hide or reorder text.
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xad || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x202a && cp <= 0x202e) ||
      (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff) {
    return false;
  }
  return true;
}

}  // namespace

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    if (next_code_point(text, i) < 0) {
      // U+FFFD in UTF-8, one for each invalid byte.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    std::int32_t cp = next_code_point(text, i);
    if (cp < 0) {
      // An invalid byte is written as its hex value, so byte FF becomes \xff.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[start]));
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (printable(cp)) {
          out.append(text.substr(start, i - start));
        } else {
          out += fmt::format("\\u{{{:x}}}", cp);
        }
    }
  }
  out += '"';
  return out;
}

bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (next_code_point(text, i) < 0) return false;
  }
  return true;
}

std::string utf8_encode(std::u32string_view chars) {
  std::string out;
  // One byte per character is the least the result can take.
  out.reserve(chars.size());
  for (char32_t c : chars) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

bool unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    size_t i = 0;
    auto cp = next_code_point(text, i);
    if (cp < 0 || !unicode_white_space(static_cast<char32_t>(cp))) break;
    text.remove_prefix(i);
  }
  while (!text.empty()) {
    // The last character begins at the last byte that is not a continuation byte.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    size_t i = start;
    auto cp = next_code_point(text, i);
    // The decoded character must end exactly at the text's end, and an invalid tail stops
    // trimming. For bytes 61 C2 A0, the start is 1, U+00A0 decodes to the end, and two bytes are
    // removed.
    if (cp < 0 || i != text.size() || !unicode_white_space(static_cast<char32_t>(cp))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace kestrovia::common
