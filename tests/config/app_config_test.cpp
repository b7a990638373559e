/*
 * Checks the fixed application context that build_context assembles: identity, window and bundle
 * settings, asset scope patterns, package data, and the page and grant tables it points to. It
 * also drives the update-feed helpers, filling the stored feed template with the running system's
 * target and architecture. It unpacks the stored updater key as a minisign public-key file and has
 * OpenSSL accept it. SemVer parsing is tested both ways: well-formed texts must parse and print
 * back unchanged, and malformed ones must fail with an Invalid error that names the text.
 */
#include "config/app_config.h"

#include <memory>

#include <openssl/evp.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "core/base64.h"

namespace kestrovia::config {
namespace {

TEST(AppContext, HoldsTheFixedRecord) {
  const AppContext context = build_context();
  const ConfigRecord& record = context.config;
  EXPECT_EQ(record.identity.product_name, "Kestrovia");
  EXPECT_EQ(record.identity.main_binary_name, "Kestrovia");
  EXPECT_EQ(record.identity.version, "0.2.0");
  EXPECT_EQ(record.identity.identifier, "com.kestrovia.desktop");

  EXPECT_TRUE(record.app.windows.empty());
  EXPECT_TRUE(record.app.transparent_windows);
  EXPECT_FALSE(record.app.global_api_object);
  EXPECT_FALSE(record.app.menu_bar_icon);

  EXPECT_EQ(record.security.asset_scope,
            (std::vector<std::string>{"$APPDATA/media/**", "$APPCACHE/thumbs/**", "$APPCACHE/subject-masks/**"}));
  EXPECT_EQ(record.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png", "icons/icon.icns",
                                                           "icons/icon.ico"}));
  EXPECT_EQ(record.bundle.external_programs, std::vector<std::string>{"binaries/kestrovia-mcp"});

  EXPECT_EQ(context.package.name, "Kestrovia");
  EXPECT_EQ(context.package.version, (SemVer{0, 2, 0, "", ""}));
  EXPECT_EQ(context.package.description, "Kestrovia \xE2\x80\x94 screen recorder and screenshot studio");
  // size counts bytes, and the dash is three UTF-8 bytes, so the 49-character text measures 51.
  EXPECT_EQ(context.package.description.size(), 51u);
  EXPECT_EQ(context.package.package_name, "kestrovia");

  // The context holds the address of the shared grant table, so the pointers themselves must be
  // equal.
  EXPECT_EQ(context.grants, &grant_table());
  ASSERT_TRUE(context.pages.find && context.pages.all && context.pages.script_hashes);
  // 32 by 32 pixels at four bytes each gives 4096 bytes.
  EXPECT_EQ(context.default_window_icon.size(), 32u * 32u * 4u);

  AppInformation info = context.app_information();
  EXPECT_EQ(info.name, "Kestrovia");
  EXPECT_EQ(info.version, "0.2.0");
  EXPECT_EQ(info.identifier, "com.kestrovia.desktop");
}

TEST(UpdateFeed, FillsThePlaceholdersForTheRunningSystem) {
  const AppContext context = build_context();
  ASSERT_EQ(context.config.updater.feed_urls.size(), 1u);
  const std::string& feed = context.config.updater.feed_urls.front();
  EXPECT_EQ(feed, "https://api.kestrovia.app/api/desktop/update/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(resolve_update_url(feed, "linux", "aarch64", "0.2.0"),
            "https://api.kestrovia.app/api/desktop/update/linux/aarch64/0.2.0");
  // A value that looks like a placeholder is taken as it stands.
  EXPECT_EQ(resolve_update_url("/{{target}}/{{arch}}", "{{arch}}", "x", "v"), "/{{arch}}/x");

  // update_arch must report the machine field of uname, so the test reads that field directly
  // instead of hard-coding an architecture.
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(update_target(), "linux");
  EXPECT_EQ(update_arch(), std::string(names.machine));
  EXPECT_EQ(resolve_update_url(feed, update_target(), update_arch(), context.package.version.to_string()),
            "https://api.kestrovia.app/api/desktop/update/linux/" + std::string(names.machine) + "/0.2.0");
}

TEST(UpdateFeed, PublicKeyIsAMinisignKeyFile) {
  const std::string stored = build_context().config.updater.public_key;
  // 152 base64 characters decode to 114 bytes: a 57-byte comment line and a 57-byte key line, each
  // ending in a newline.
  ASSERT_EQ(stored.size(), 152u);
  auto file = core::base64_decode(stored);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 114u);

  const std::string comment = file->substr(0, 57);
  const std::string key_line = file->substr(57);
  ASSERT_EQ(comment.back(), '\n');
  ASSERT_EQ(key_line.back(), '\n');
  constexpr std::string_view kPrefix = "untrusted comment: minisign public key: ";
  ASSERT_TRUE(comment.starts_with(kPrefix));
  const std::string key_id_hex = comment.substr(kPrefix.size(), 16);
  EXPECT_EQ(key_id_hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  // The key line's 56 base64 characters decode to 42 bytes: the two-byte algorithm tag, an
  // eight-byte key id and the 32-byte Ed25519 public key from offset 10.
  auto key = core::base64_decode(key_line.substr(0, 56));
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed");
  // minisign prints the key id as a little-endian number.
  std::string id_from_key;
  for (int i = 9; i >= 2; --i) id_from_key += fmt::format("{:02X}", static_cast<unsigned char>((*key)[i]));
  EXPECT_EQ(id_from_key, key_id_hex);

  // OpenSSL must accept those 32 bytes as a raw Ed25519 public key; the unique_ptr frees the key
  // with EVP_PKEY_free.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data() + 10), 32),
      &EVP_PKEY_free);
  EXPECT_TRUE(pkey);
}

TEST(SemVer, ParsesWellFormedVersions) {
  struct Case {
    std::string_view text;
    SemVer version;
  };
  // The last case is the 64-bit unsigned maximum, so each numeric part must fit 64 bits. Build
  // metadata keeps its leading zeros, as 007 shows.
  const Case cases[] = {
      {"0.2.0", {0, 2, 0, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.0.0-rc.1", {1, 0, 0, "rc.1", ""}},
      {"1.0.0-alpha-2.0+build.007", {1, 0, 0, "alpha-2.0", "build.007"}},
      {"1.2.3+exp.sha-5114f85", {1, 2, 3, "", "exp.sha-5114f85"}},
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, "", ""}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_semver(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.version) << c.text;
    // Printing back must reproduce the input exactly, so parsing normalises nothing.
    EXPECT_EQ(parsed->to_string(), c.text);
  }
}

TEST(SemVer, RefusesMalformedText) {
  // Each text breaks one rule. The cases cover a missing or extra part and a leading zero in a
  // numeric part or numeric pre-release identifier. Others have a prefix, a surrounding blank or
  // newline, an empty identifier, a character outside letters, digits and hyphens, a second plus,
  // a sign, or a value one past the 64-bit maximum.
  for (std::string_view text : {"", "0.2", "0.2.0.1", "01.2.0", "0.02.0", "0.2.x", "v0.2.0", " 0.2.0", "0.2.0 ",
                                "0..0", "0.2.0-", "0.2.0+", "0.2.0-01", "0.2.0-a..b", "0.2.0-a_b", "0.2.0+a+b",
                                "-1.2.3", "18446744073709551616.0.0", "0.2.0\n"}) {
    auto parsed = parse_semver(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind, core::ErrorKind::Invalid);
    EXPECT_EQ(parsed.error().message, "not a semantic version: " + std::string(text));
  }
}

}  // namespace
}  // namespace kestrovia::config
