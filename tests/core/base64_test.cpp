#include "core/base64.h"

#include <gtest/gtest.h>

namespace kestrovia::core {
namespace {

TEST(Base64, KnownVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
}

TEST(Base64, RoundTripsEveryByteAtEveryLength) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << "length " << bytes.size();
    bytes.push_back(static_cast<char>((i * 97 + 13) & 0xff));
  }
}

TEST(Base64, RefusesWhatIsNotStandardPaddedBase64) {
  for (std::string_view text : {
           "Zg",        // no padding
           "Zg=",       // bad length
           "Z===",      // padding too early in the group
           "=Zm9",      // padding first
           "Zg==Zm9v",  // padding before the last group
           "Zg=a",      // data after padding
           "Zm9*",      // not in the alphabet
           "Zm 9",      // blank
           "Zm9v\n",    // line break
           "Zm-_",      // URL-safe alphabet
       }) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace kestrovia::core
