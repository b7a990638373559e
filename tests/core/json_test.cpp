#include "core/json.h"

#include <gtest/gtest.h>

#include "core/json_raw.h"

namespace kestrovia::core {
namespace {

std::string nested(int depth, char open = '[', char close = ']') {
  return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
}

// Objects and arrays mixed, as an attacker would send in `id`, `args` or a header value.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += i % 2 ? "[" : R"({"a":)";
  for (int i = depth - 1; i >= 0; --i) text += i % 2 ? "]" : "}";
  return text;
}

TEST(ReadJson, AcceptsNestingUpToTheLimitAndRefusesDeeperWithTheReason) {
  auto at_limit = read_json(nested(kMaxJsonDepth));
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->dump().size(), 2u * kMaxJsonDepth);
  EXPECT_TRUE(read_json(nested_objects(kMaxJsonDepth)));

  for (const std::string& text : {nested(kMaxJsonDepth + 1), nested_objects(kMaxJsonDepth + 1),
                                  // A document far too deep for any stack, and one cut short.
                                  nested_objects(200000), std::string(100000, '[')}) {
    auto refused = read_json(text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "nested deeper than 128 levels");
    EXPECT_FALSE(parse_json(text));
  }
  // Siblings do not add up: only the depth counts.
  std::string wide = "[";
  for (int i = 0; i < 1000; ++i) wide += nested(100) + ",";
  wide += "0]";
  EXPECT_TRUE(read_json(wide));
}

TEST(ReadJson, SyntaxErrorsKeepTheParsersMessage) {
  auto bad = read_json(R"({"a":1,})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("syntax error"), std::string::npos) << bad.error();
  EXPECT_FALSE(read_json(""));
  EXPECT_FALSE(read_json("1 2"));
  EXPECT_EQ(*read_json(R"( {"b":[1,"x",null]} )"), (Json{{"b", {1, "x", nullptr}}}));
}

TEST(ReadJson, TheStrictReaderRefusesTheSameDepth) {
  EXPECT_TRUE(parse_json_strict(nested(kMaxJsonDepth)));
  auto deep = parse_json_strict(nested_objects(200000));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("recursion limit exceeded"), std::string::npos);
  EXPECT_FALSE(check_json(nested(kMaxJsonDepth + 1), DuplicateMembers::KeepLast));
}

}  // namespace
}  // namespace kestrovia::core
