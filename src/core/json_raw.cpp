#include "core/json_raw.h"

#include <charconv>
#include <cstdint>
#include <unordered_set>

#include <fmt/format.h>

namespace kestrovia::core {

namespace {

// Deep nesting would otherwise exhaust the stack here or in the readers that see the value later.
constexpr int kMaxDepth = kMaxJsonDepth;

class Scanner {
 public:
  // `nested`: whether objects below the top are checked for duplicates too.
  Scanner(std::string_view text, DuplicateMembers duplicates, bool nested)
      : s_(text), duplicates_(duplicates), refuse_nested_(nested && duplicates == DuplicateMembers::Refuse) {}

  // The whole text as one value; `begin` and `end` receive the value's span without surrounding space.
  bool document(size_t& begin, size_t& end) {
    skip_space();
    begin = i_;
    if (!value(0)) return false;
    end = i_;
    skip_space();
    if (i_ != s_.size()) return fail("trailing characters");
    return true;
  }

  // The whole text as one object whose own members are collected.
  bool object_members(std::vector<RawMember>& members) {
    skip_space();
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    if (s_[i_] != '{') {
      size_t start = i_;
      if (!value(0)) return false;
      return fail_at(fmt::format("invalid type: {}, expected a map", describe(s_.substr(start, i_ - start))), start);
    }
    if (!object(0, &members)) return false;
    skip_space();
    if (i_ != s_.size()) return fail("trailing characters");
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  // The kind of a value, never its content: the texts read here may be secrets, and errors get logged.
  static std::string_view describe(std::string_view value) {
    switch (value.empty() ? ' ' : value[0]) {
      case '[': return "sequence";
      case '"': return "string";
      case 't':
      case 'f': return "boolean";
      case 'n': return "null";
      default: return value.find_first_of(".eE") == std::string_view::npos ? "integer" : "floating point";
    }
  }

  bool fail(std::string message) { return fail_at(std::move(message), i_); }

  bool fail_at(std::string message, size_t at) {
    size_t line = 1, column = 0;
    for (size_t k = 0; k < at && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    if (at < s_.size()) ++column;
    error_ = fmt::format("{} at line {} column {}", message, line, column);
    return false;
  }

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool value(int depth) {
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    switch (s_[i_]) {
      case '{': return object(depth + 1, nullptr);
      case '[': return array(depth + 1);
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return number();
        return fail("expected value");
    }
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      if (i_ >= s_.size()) return fail("EOF while parsing a value");
      if (s_[i_] != c) return fail("expected ident");
      ++i_;
    }
    return true;
  }

  bool digits() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool number() {
    size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    if (s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return fail("invalid number");
    }
    bool integral = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      integral = false;
      if (!digits()) return fail(i_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
    }
    std::int64_t exponent = 0;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      integral = false;
      bool negative = false;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) negative = s_[i_++] == '-';
      size_t exp_start = i_;
      if (!digits()) return fail(i_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
      for (size_t k = exp_start; k < i_ && exponent < 100000; ++k) exponent = exponent * 10 + (s_[k] - '0');
      if (negative) exponent = -exponent;
    }
    std::string_view token = s_.substr(start, i_ - start);
    if (integral && token.size() <= 20) {
      std::uint64_t u = 0;
      std::int64_t n = 0;
      auto digits_of = token[0] == '-' ? token.substr(1) : token;
      if (token[0] == '-'
              ? std::from_chars(token.data(), token.data() + token.size(), n).ec == std::errc()
              : std::from_chars(digits_of.data(), digits_of.data() + digits_of.size(), u).ec == std::errc()) {
        return true;
      }
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; only a magnitude beyond every double is refused.
      size_t lead = token[0] == '-' ? 1 : 0;
      std::int64_t int_digits = 0;
      bool seen_nonzero = false;
      for (size_t k = lead; k < token.size() && token[k] >= '0' && token[k] <= '9'; ++k) {
        if (token[k] != '0') seen_nonzero = true;
        if (seen_nonzero) ++int_digits;
      }
      if (int_digits + exponent > 0) return fail_at("number out of range", start);
    } else if (ec != std::errc() || ptr != token.data() + token.size()) {
      return fail_at("invalid number", start);
    }
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      int h = hex_value(s_[i_]);
      if (h < 0) return fail("invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(h);
      ++i_;
    }
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // One UTF-8 sequence of at least two bytes at i_; false when it is not well formed.
  bool utf8_sequence() {
    auto b = static_cast<unsigned char>(s_[i_]);
    int len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i_ + len > s_.size()) return false;
    std::uint32_t cp = b & (0x7f >> len);
    for (int k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s_[i_ + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i_ += len;
    return true;
  }

  // A string at i_ (which holds the opening quote); `decoded` receives its content when given.
  bool string(std::string* decoded) {
    ++i_;
    for (;;) {
      size_t run = i_;
      while (i_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      if (decoded) decoded->append(s_.substr(run, i_ - run));
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        size_t at = i_;
        if (!utf8_sequence()) return fail_at("invalid unicode code point", at);
        if (decoded) decoded->append(s_.substr(at, i_ - at));
        continue;
      }
      // A backslash.
      ++i_;
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xdc00 && cp <= 0xdfff) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xd800 && cp <= 0xdbff) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              return fail("lone leading surrogate in hex escape");
            }
            i_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xdc00 || low > 0xdfff) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          if (decoded) append_utf8(*decoded, cp);
          continue;
        }
        default: --i_; return fail("invalid escape");
      }
      if (decoded) *decoded += plain;
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++i_;
    skip_space();
    if (i_ >= s_.size()) return fail("EOF while parsing a list");
    if (s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      skip_space();
      if (i_ >= s_.size()) return fail("EOF while parsing a list");
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return fail("expected `,` or `]`");
      ++i_;
      skip_space();
      if (i_ < s_.size() && s_[i_] == ']') return fail("trailing comma");
    }
  }

  // An object at i_. With `members`, this object's members are collected and its duplicates handled by
  // the reader's rule; other objects are checked for duplicates only when the scanner refuses them at
  // every depth.
  bool object(int depth, std::vector<RawMember>* members) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++i_;
    bool check = members != nullptr || refuse_nested_;
    std::unordered_set<std::string> seen;
    skip_space();
    if (i_ >= s_.size()) return fail("EOF while parsing an object");
    if (s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      if (i_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[i_] != '"') return fail("key must be a string");
      size_t key_at = i_;
      std::string key;
      if (!string(check ? &key : nullptr)) return false;
      skip_space();
      if (i_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[i_] != ':') return fail("expected `:`");
      ++i_;
      skip_space();
      size_t value_at = i_;
      if (!value(depth)) return false;
      std::string_view text = s_.substr(value_at, i_ - value_at);
      if (check) {
        bool fresh = seen.insert(key).second;
        if (!fresh && duplicates_ == DuplicateMembers::Refuse) {
          return fail_at(fmt::format("duplicate key {}", json_string(key)), key_at);
        }
        if (members) {
          if (fresh) {
            members->push_back({std::move(key), text});
          } else {
            for (auto& m : *members) {
              if (m.key == key) m.value = text;
            }
          }
        }
      }
      skip_space();
      if (i_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return fail("expected `,` or `}`");
      ++i_;
      skip_space();
      if (i_ < s_.size() && s_[i_] == '}') return fail("trailing comma");
    }
  }

  std::string_view s_;
  DuplicateMembers duplicates_;
  bool refuse_nested_;
  size_t i_ = 0;
  std::string error_;
};

}  // namespace

std::expected<std::vector<RawMember>, std::string> read_raw_object(std::string_view text, DuplicateMembers duplicates) {
  Scanner scanner(text, duplicates, false);
  std::vector<RawMember> members;
  if (!scanner.object_members(members)) return std::unexpected(scanner.error());
  return members;
}

std::expected<void, std::string> check_json(std::string_view text, DuplicateMembers duplicates) {
  Scanner scanner(text, duplicates, true);
  size_t begin = 0, end = 0;
  if (!scanner.document(begin, end)) return std::unexpected(scanner.error());
  return {};
}

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  if (auto checked = check_json(text, DuplicateMembers::Refuse); !checked) return std::unexpected(checked.error());
  auto value = parse_json(text);
  // The check above accepts only what the parser reads; this is a guard against the two disagreeing.
  if (!value) return std::unexpected(std::string("unreadable JSON"));
  return std::move(*value);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  for (size_t k = 0; k < text.size(); ++k) {
    auto c = static_cast<unsigned char>(text[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, k - run));
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

}  // namespace kestrovia::core
