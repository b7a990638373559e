#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

// A JSON reader for the places where the exact text of a value matters (the settings store keeps values
// as they arrived) or where a looser reader would accept what a file format forbids: a member given
// twice, characters after the document, numbers that no double can hold, text that is not UTF-8.
// Failures are one sentence with the place: "expected `:` at line 1 column 7".
namespace kestrovia::core {

enum class DuplicateMembers {
  Refuse,    // a member given twice is an error
  KeepLast,  // it counts once, at its first place, with its last value
};

struct RawMember {
  std::string key;         // the member's name, unescaped
  std::string_view value;  // the value's exact text inside the document
};

// Reads `text` as exactly one JSON object (white space around it allowed) and answers its members in
// document order. Duplicates are checked on this object's own members only; nested values are checked
// for syntax alone.
std::expected<std::vector<RawMember>, std::string> read_raw_object(std::string_view text, DuplicateMembers duplicates);

// Checks that `text` is exactly one JSON value. With Refuse, a member given twice in any object at any
// depth is an error.
std::expected<void, std::string> check_json(std::string_view text, DuplicateMembers duplicates);

// check_json with Refuse, then the value.
std::expected<Json, std::string> parse_json_strict(std::string_view text);

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped, everything else
// (UTF-8 included) as it is.
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

}  // namespace kestrovia::core
