/*
 * Tests decode_json, which turns a Json value into a typed value or gives back the mismatch as
 * text, and JsonObjectReader, which reads the fields of one object. A single table pairs each
 * value with the exact text expected, or "" when the read succeeds. The tests cover wrong kinds,
 * numbers out of range, enum names and edge values that still read. A second test checks that
 * successful reads give the right values. A third test shows the object reader keeping only its
 * first failure.
 */
#include "core/json_decode.h"

#include <functional>

#include <gtest/gtest.h>

namespace kestrovia_test_kinds {
// The test enums sit outside kestrovia::core, so the EnumNames specializations below have to name
// them with their full qualification.
enum class Capture { Recording, Screenshot };
enum class Side { Left, Right, Top };
}  // namespace kestrovia_test_kinds

// The names are listed in the order of the enumerators: the tests read "right" as Side::Right and
// name Capture::Screenshot "screenshot", so a name's position pairs it with its enumerator.
template <>
struct kestrovia::core::EnumNames<kestrovia_test_kinds::Capture> {
  // The array's length sets the wording of a refusal: two names read "expected `a` or `b`", while
  // the three of Side read "expected one of `a`, `b` or `c`".
  static constexpr std::array<std::string_view, 2> names{"recording", "screenshot"};
};
template <>
struct kestrovia::core::EnumNames<kestrovia_test_kinds::Side> {
  static constexpr std::array<std::string_view, 3> names{"left", "right", "top"};
};

namespace kestrovia::core {
namespace {

using kestrovia_test_kinds::Capture;
using kestrovia_test_kinds::Side;

// The description of a mismatch, or "" when the value reads.
template <class T>
std::function<std::string(const Json&)> reader() {
  // The lambda hides T, so cases that read different types fit in one table of std::function.
  return [](const Json& v) {
    auto r = decode_json<T>(v);
    // The empty string stands for success, so a case expecting a read to succeed lists "" as its
    // description.
    return r ? std::string() : r.error();
  };
}

// Dereferences without checking, so it is only used on literal text that parses.
Json parsed(std::string_view text) { return *parse_json(text); }

TEST(JsonDecode, DescribesEveryMismatch) {
  // `what` labels the case in the failure output, since all cases share one loop.
  struct Case {
    const char* what;
    std::function<std::string(const Json&)> read;
    Json value;
    std::string description;
  };
  const Case cases[] = {
      {"string for bool", reader<bool>(), "x", R"(invalid type: string "x", expected a boolean)"},
      {"null for string", reader<std::string>(), nullptr, "invalid type: null, expected a string"},
      {"integer for string", reader<std::string>(), 5, "invalid type: integer `5`, expected a string"},
      {"bool for string", reader<std::string>(), true, "invalid type: boolean `true`, expected a string"},
      {"map for sequence", reader<std::vector<bool>>(), Json::object(), "invalid type: map, expected a sequence"},
      {"bad item of a sequence", reader<std::vector<bool>>(), parsed("[true, 1]"),
       "invalid type: integer `1`, expected a boolean"},
      {"sequence for map", reader<std::map<std::string, int>>(), Json::array(),
       "invalid type: sequence, expected a map"},
      {"string for f64", reader<double>(), "1", R"(invalid type: string "1", expected f64)"},
      {"float for integer", reader<std::uint64_t>(), 1.5, "invalid type: floating point `1.5`, expected u64"},
      {"string for integer", reader<std::int32_t>(), "7", R"(invalid type: string "7", expected i32)"},
      {"quotes in the found text", reader<bool>(), "a\"b", R"(invalid type: string "a\"b", expected a boolean)"},
      // Integers out of the type's range, signed and unsigned JSON numbers alike.
      {"negative for u32", reader<std::uint32_t>(), -1, "invalid value: integer `-1`, expected u32"},
      {"256 for u8", reader<std::uint8_t>(), 256, "invalid value: integer `256`, expected u8"},
      {"parsed 256 for u8", reader<std::uint8_t>(), parsed("256"), "invalid value: integer `256`, expected u8"},
      {"-129 for i8", reader<std::int8_t>(), -129, "invalid value: integer `-129`, expected i8"},
      {"128 for i8", reader<std::int8_t>(), parsed("128"), "invalid value: integer `128`, expected i8"},
      {"2^63 for i64", reader<std::int64_t>(), parsed("9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"2^32 for u32", reader<std::uint32_t>(), parsed("4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      // Names of a fixed set: case-sensitive, and the refusal lists what is allowed.
      {"enum in the other case", reader<Capture>(), "Recording",
       "unknown variant `Recording`, expected `recording` or `screenshot`"},
      {"enum with a blank", reader<Capture>(), "recording ",
       "unknown variant `recording `, expected `recording` or `screenshot`"},
      {"enum of three", reader<Side>(), "bottom", "unknown variant `bottom`, expected one of `left`, `right` or `top`"},
      {"enum not a string", reader<Capture>(), 0, "invalid type: integer `0`, expected a string"},
      // Edges that read.
      {"-128 for i8", reader<std::int8_t>(), -128, ""},
      {"255 for u8", reader<std::uint8_t>(), parsed("255"), ""},
      {"max u64", reader<std::uint64_t>(), parsed("18446744073709551615"), ""},
      {"integer for f64", reader<double>(), 3, ""},
      {"null for optional", reader<std::optional<bool>>(), nullptr, ""},
      {"enum name", reader<Side>(), "top", ""},
  };
  // Each case runs its reader on its value; a failure names the case through `what`.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.value), c.description) << c.what;
}

// The mismatch table only checks for absent errors, so this test checks the values that come back.
TEST(JsonDecode, ReadsTheValues) {
  EXPECT_EQ(*decode_json<Side>(Json("right")), Side::Right);
  EXPECT_EQ(*decode_json<std::int8_t>(Json(-128)), -128);
  EXPECT_EQ(*decode_json<std::optional<std::string>>(Json("a")), std::optional<std::string>("a"));
  // 65535 is the top of uint16_t, so it must read without a range error.
  EXPECT_EQ(*decode_json<std::vector<std::uint16_t>>(parsed("[1, 65535]")), (std::vector<std::uint16_t>{1, 65535}));
  EXPECT_EQ(enum_name(Capture::Screenshot), "screenshot");
}

// Once a field fails, later fields add nothing: "b" fails first, so the missing field "missing" is
// not reported. A null field and an absent field both give nullopt to optional() without failing.
TEST(JsonObjectReader, KeepsTheFirstFailure) {
  {
    const Json value = parsed(R"({"a": 1, "b": "x", "c": null})");
    JsonObjectReader r(value, "Frame");
    EXPECT_EQ(r.required<int>("a"), 1);
    EXPECT_EQ(r.optional<int>("c"), std::nullopt);
    EXPECT_EQ(r.optional<int>("absent"), std::nullopt);
    EXPECT_TRUE(r.ok());
    r.required<int>("b");
    r.required<int>("missing");
    EXPECT_EQ(r.error(), R"(invalid type: string "x", expected i32)");
  }
  {
    const Json value = parsed(R"({"a": 1})");
    JsonObjectReader r(value, "Frame");
    r.required<int>("z");
    EXPECT_EQ(r.error(), "missing field `z`");
  }
  {
    const Json value = Json::array();
    JsonObjectReader r(value, "Frame");
    // When the value is not an object, required() returns a default 0, and the error names the
    // struct given to the constructor.
    EXPECT_EQ(r.required<int>("a"), 0);
    EXPECT_EQ(r.error(), "invalid type: sequence, expected struct Frame");
  }
}

}  // namespace
}  // namespace kestrovia::core
