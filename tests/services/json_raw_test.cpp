/*
 * Tests the raw JSON reader and writer: read_raw_object splits one top-level object into members,
 * decoding each key but keeping each value's text as written; duplicate keys are refused or
 * merged; text that is not exactly one object is refused with a parser-style message carrying line
 * and column; nesting depth is capped; json_string escapes text for writing.
 */
#include "core/json_raw.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrovia::core {
namespace {

// Whitespace around values is trimmed but inner spacing, the trailing zero of 1.50 and the
// string's escape survive, while the escaped key comes back decoded.
TEST(JsonRaw, KeepsEachMembersTextByteForByte) {
  auto members =
      read_raw_object(" {\"a\" : [1, 2 ,3] ,\"b\\u00e9\":{\"x\": 1.50},\"c\":\"\\n\"}\n", DuplicateMembers::Refuse);
  ASSERT_TRUE(members) << members.error();
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, "a");
  EXPECT_EQ((*members)[0].value, "[1, 2 ,3]");
  EXPECT_EQ((*members)[1].key, "b\xc3\xa9");
  EXPECT_EQ((*members)[1].value, "{\"x\": 1.50}");
  EXPECT_EQ((*members)[2].value, "\"\\n\"");
}

// KeepLast keeps b at its first position with the later value 3, giving two members.
TEST(JsonRaw, DuplicatesAreRefusedOrCountOnceAtTheirFirstPlaceWithTheLastValue) {
  const std::string text = R"({"b":1,"a":2,"b":3})";
  auto refused = read_raw_object(text, DuplicateMembers::Refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "duplicate key \"b\" at line 1 column 14");

  auto kept = read_raw_object(text, DuplicateMembers::KeepLast);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0].key, "b");
  EXPECT_EQ((*kept)[0].value, "3");
  EXPECT_EQ((*kept)[1].key, "a");

  // Nested objects: only check_json looks inside them for duplicates.
  EXPECT_TRUE(read_raw_object(R"({"a":{"x":1,"x":2}})", DuplicateMembers::Refuse));
  EXPECT_FALSE(check_json(R"({"a":{"x":1,"x":2}})", DuplicateMembers::Refuse));
  EXPECT_TRUE(check_json(R"({"a":{"x":1,"x":2}})", DuplicateMembers::KeepLast));
}

TEST(JsonRaw, RefusesWhatIsNotExactlyOneObject) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,2]", "invalid type: sequence, expected a map at line 1 column 1"},
      {"\"secret\"", "invalid type: string, expected a map at line 1 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":01}", "expected `,` or `}` at line 1 column 7"},
      {"{\"a\":1e400}", "number out of range at line 1 column 6"},
      {"{\"a\":\"\\ud800\"}", "lone leading surrogate in hex escape at line 1 column 13"},
      {"{\"a\":\"\xff\"}", "invalid unicode code point at line 1 column 7"},
      {"{\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"{\"a\":tru}", "expected ident at line 1 column 9"},
      {"{\"a\":\n\"\\x\"}", "invalid escape at line 2 column 3"},
  };
  for (const auto& c : cases) {
    auto members = read_raw_object(c.text, DuplicateMembers::KeepLast);
    ASSERT_FALSE(members) << c.text;
    EXPECT_EQ(members.error(), c.error) << c.text;
  }
}

// Underflow such as 1e-400 is accepted while 1e400 overflow is refused, one past the largest
// 64-bit unsigned integer is still a number, and a surrogate pair is accepted where a lone leading
// surrogate is not.
TEST(JsonRaw, AcceptsWhatTheParserReads) {
  for (std::string text : {R"({"a":1e-400})", R"({"a":-0.0e+5})", R"({"a":18446744073709551616})",
                           R"({"a":"\ud83d\ude00 \u00e9 é"})", R"({"a":[[],{},null,true,false]})"}) {
    EXPECT_TRUE(read_raw_object(text, DuplicateMembers::Refuse)) << text;
    EXPECT_TRUE(parse_json_strict(text)) << text;
  }
}

TEST(JsonRaw, StopsDeepNesting) {
  // 200 nested arrays exceed the depth limit; only the phrase is matched, not the limit's value.
  std::string deep = "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}";
  auto members = read_raw_object(deep, DuplicateMembers::Refuse);
  ASSERT_FALSE(members);
  EXPECT_NE(members.error().find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonRaw, WritesStringsWithJsonEscapes) {
  EXPECT_EQ(json_string("a\"b\\c\n\t\x01 é/"), "\"a\\\"b\\\\c\\n\\t\\u0001 é/\"");
  auto back = parse_json(json_string("x\x1f\"y"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get<std::string>(), "x\x1f\"y");
}

}  // namespace
}  // namespace kestrovia::core
