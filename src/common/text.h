#pragma once

#include <string>
#include <string_view>

namespace kestrovia::common {

// A text in its quoted form: in double quotes, with `"` and `\` escaped, tab, carriage return, line feed
// and NUL as \t, \r, \n and \0, and other unprintable characters as \u{hex}.
std::string quoted(std::string_view text);

// The text with every byte that does not begin a valid UTF-8 sequence replaced by U+FFFD (paths and
// other bytes from the system, as the pages get them).
std::string utf8_lossy(std::string_view text);

// Whether the text is valid UTF-8.
bool valid_utf8(std::string_view text);

// Unicode scalar values written as UTF-8.
std::string utf8_encode(std::u32string_view chars);

// Whether the character is Unicode white space (the White_Space property).
bool unicode_white_space(char32_t c);

// The UTF-8 text without the Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace kestrovia::common
