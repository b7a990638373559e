/*
 * Tests common::quoted, which puts text in double quotes and escapes quotes, backslashes, control
 * and invisible characters, and invalid bytes, while keeping printable non-ASCII text as it is.
 * Also tests valid_utf8, which accepts well-formed UTF-8 only.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace kestrovia::common {
namespace {

TEST(Quoted, EscapesWhatCannotBeShownAsItIs) {
  // Each pair is the input and its exact quoted form.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"/Users/ana/Movies", R"("/Users/ana/Movies")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\u0085", R"("\u{85}")"},
      {"a\u2028b", R"("a\u{2028}b")"},
      // Printable text outside ASCII is kept as it is.
      {"relative/Ångström é ü ß 日本 🎬", R"("relative/Ångström é ü ß 日本 🎬")"},
      {"it's fine", R"("it's fine")"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(common::quoted(text), expected) << expected;
}

TEST(Quoted, InvalidUtf8BytesAreShownAsHex) {
  // The literal is split so that 'b' is not read as part of the \xff escape.
  EXPECT_EQ(common::quoted("a\xff" "b"), R"("a\xffb")");
  EXPECT_EQ(common::quoted("\xc3"), R"("\xc3")");  // cut sequence
}

TEST(ValidUtf8, AcceptsWellFormedTextOnly) {
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(valid_utf8("é🎬"));
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(valid_utf8("\xe2\x82"));          // cut
}

}  // namespace
}  // namespace kestrovia::common
