/*
 * Checks minisign verification with keys produced by a TestSigner. A key parsed from the signer's
 * public key config accepts that signer's signatures on the exact data, in prehashed and plain
 * form, raw or base64-encoded. Changed data or another signer's signature is a verification
 * failure, not an undecodable one. Editing the trusted comment is refused with its own message,
 * and malformed signature texts are reported as undecodable.
 */
#include <gtest/gtest.h>

#include "core/base64.h"
#include "services/minisign.h"
#include "support/update_fixtures.h"

namespace kestrovia::services {
namespace {

using kestrovia::testing::TestSigner;

TEST(Minisign, VerifiesBothFormsWithTheConfiguredKeyAndNothingElse) {
  TestSigner signer, stranger;
  auto key = minisign_parse_key(signer.public_key_config());
  ASSERT_TRUE(key) << key.error().message;
  const std::string data = "an update archive";
  for (bool prehashed : {true, false}) {
    EXPECT_TRUE(minisign_verify(*key, data, signer.sign(data, prehashed))) << prehashed;
    EXPECT_TRUE(minisign_verify(*key, data, signer.sign_base64(data, prehashed))) << prehashed;
    auto tampered = minisign_verify(*key, data + "!", signer.sign(data, prehashed));
    ASSERT_FALSE(tampered);
    EXPECT_FALSE(tampered.error().undecodable);
    auto other = minisign_verify(*key, data, stranger.sign(data, prehashed));
    ASSERT_FALSE(other);
    EXPECT_FALSE(other.error().undecodable);
  }
}

TEST(Minisign, TheTrustedCommentIsBoundToTheSignature) {
  TestSigner signer;
  auto key = minisign_parse_key(signer.public_key_config());
  ASSERT_TRUE(key);
  auto sig = signer.sign("data", true, "timestamp:1\tfile:a");
  auto at = sig.find("timestamp:1");
  ASSERT_NE(at, std::string::npos);
  // Swaps the 11 characters of "timestamp:1" for a text of the same length, so only the signed
  // comment differs and the signature still parses.
  sig.replace(at, 11, "timestamp:2");
  auto refused = minisign_verify(*key, "data", sig);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the trusted comment's signature does not verify");
}

TEST(Minisign, MalformedKeysAndSignaturesAreUndecodable) {
  TestSigner signer;
  auto key = minisign_parse_key(signer.public_key_config());
  ASSERT_TRUE(key);
  // Empty text, text that is not base64, and base64 of a file whose signature line is too short
  // must each be flagged undecodable, not merely unverified.
  for (const std::string& bad :
       std::vector<std::string>{"", "not base64 at all!", core::base64_encode("untrusted comment: x\nshort\n")}) {
    auto r = minisign_verify(*key, "data", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().undecodable) << bad;
  }
  EXPECT_FALSE(minisign_parse_key("garbage"));
  // The key line alone and the plain key file both read as the same key.
  auto file = core::base64_decode(signer.public_key_config());
  ASSERT_TRUE(file);
  auto plain = minisign_parse_key(*file);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->public_key, key->public_key);
  auto line = file->substr(file->find('\n') + 1);
  EXPECT_TRUE(minisign_parse_key(line));
}

}  // namespace
}  // namespace kestrovia::services
