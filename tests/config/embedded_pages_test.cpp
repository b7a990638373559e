/*
 * Checks the pages and assets compiled into the program, as served by serve_page and looked up by
 * find_asset. Small helpers compute SHA-256 with OpenSSL and re-encode it in standard or URL-safe
 * base64. With them the tests recompute each script's policy hash and each asset's name tag from
 * the served bytes and compare the results with the tables. Other tests parse the
 * Content-Security-Policy header against content_security_policy and script_hashes and trace the
 * fallback order for missing paths through the captured log. They also scan every page, script and
 * stylesheet for references, each of which must name a table entry.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/embedded_assets.h"
#include "config/page_server.h"
#include "core/log.h"
#include "support/log_lines.h"

namespace kestrovia::config {
namespace {
using ::kestrovia::testing::LogLines;

// The studio's page and one page for each other window kind.
const std::vector<std::string> kPages = [] {
  // The index page plus twenty window kinds makes 21 keys; the page-count test compares this with
  // the number of .html assets.
  std::vector<std::string> keys = {"/index.html"};
  for (const char* kind : {"about",          "agent",    "bubble",       "camera", "countdown", "home",   "ink",
                           "outline",        "panel",    "permissions",  "picker", "recorder",  "region", "scroll",
                           "scroll-preview", "settings", "teleprompter", "tray",   "update",    "worker"}) {
    keys.push_back(std::string("/windows/") + kind + ".html");
  }
  return keys;
}();

// Returns an empty string when the header is absent, so a test compares a missing header and an
// empty one alike.
std::string header(const host::HttpResponse& response, std::string_view name) {
  const std::string* value = host::find_header(response.headers, name);
  return value ? *value : std::string();
}

// Fails the calling test on any status other than 200, but still returns whatever body came back.
std::string body_of(std::string_view key) {
  host::HttpResponse response = serve_page(key);
  EXPECT_EQ(response.status, 200) << key;
  return std::move(response.body);
}

// Packs up to three bytes into a 24-bit value and emits six-bit indexes from the top. A group of n
// bytes yields n+1 characters, then '=' up to four when pad is set. A 32-byte digest gives ten
// full groups plus one two-byte group: 40+3 characters, plus one '=' when padded, 44 in all.
std::string base64(std::span<const unsigned char> bytes, std::string_view alphabet, bool pad) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = bytes[i] << 16;
    if (n > 1) v |= bytes[i + 1] << 8;
    if (n > 2) v |= bytes[i + 2];
    for (std::size_t k = 0; k < 4; ++k) {
      // k <= n keeps exactly the characters that carry input bits; the remaining positions are
      // padding or dropped.
      if (k <= n)
        out += alphabet[(v >> (18 - 6 * k)) & 63];
      else if (pad)
        out += '=';
    }
  }
  return out;
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return digest;
}

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Always returns at least one part: an empty text gives one empty part. When find returns npos,
// next - at is huge, so substr takes the rest of the text.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    const std::size_t next = text.find(separator, at);
    parts.emplace_back(text.substr(at, next - at));
    if (next == std::string_view::npos) return parts;
    at = next + separator.size();
  }
}


TEST(EmbeddedPages, PageCarriesThePolicyWithEveryScriptHash) {
  const host::HttpResponse response = serve_page("/windows/home.html");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(header(response, "Content-Type"), "text/html");
  EXPECT_NE(response.body.find("/assets/home-"), std::string::npos);

  std::map<std::string, std::string> directives;
  // Each directive is a name and its sources, split at the first blank; a failed emplace means a
  // directive appeared twice.
  for (const std::string& part : split(header(response, "Content-Security-Policy"), "; ")) {
    const std::size_t blank = part.find(' ');
    ASSERT_NE(blank, std::string::npos) << part;
    EXPECT_TRUE(directives.emplace(part.substr(0, blank), part.substr(blank + 1)).second) << part;
  }
  // script-src is the one directive the served page extends. It is set back to the configured
  // 'self' so the whole map can be compared, and its served value is checked separately below.
  const std::string script_src = directives["script-src"];
  directives["script-src"] = "'self'";
  EXPECT_EQ(directives, content_security_policy());

  std::vector<std::string> sources = split(script_src, " ");
  ASSERT_FALSE(sources.empty());
  EXPECT_EQ(sources.front(), "'self'");
  sources.erase(sources.begin());
  // The hashes must follow 'self' in the same order in which script_hashes lists them.
  EXPECT_EQ(sources, std::vector<std::string>(script_hashes().begin(), script_hashes().end()));
}

TEST(EmbeddedPages, PolicyDirectivesAreTheConfiguredOnes) {
  const std::map<std::string, std::string> expected = {
      {"connect-src",
       "'self' ipc: http://ipc.localhost asset: http://asset.localhost media: http://media.localhost blob: data: "
       "https:"},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"img-src", "'self' asset: http://asset.localhost media: http://media.localhost blob: data: https:"},
      {"media-src", "'self' asset: http://asset.localhost media: http://media.localhost blob: mediastream:"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"worker-src", "'self' blob:"},
  };
  EXPECT_EQ(content_security_policy(), expected);
}

TEST(EmbeddedPages, MissingNamesFallBackInOrder) {
  struct Case {
    std::string_view path;
    std::string_view served_as;
    std::vector<std::string> logged;
  };
  // A missing path is tried first with .html appended, then with /index.html below it, then as the
  // root index.html. Each miss is logged, so /windows/home logs once and succeeds at the first
  // fallback. An empty path or a bare slash goes to index.html without any log line.
  const Case cases[] = {
      {"/windows/home.html", "/windows/home.html", {}},
      {"/windows/home", "/windows/home.html", {"Asset `windows/home` not found; fallback to windows/home.html"}},
      {"/", "/index.html", {}},
      {"", "/index.html", {}},
      {"/windows/nosuch.html",
       "/index.html",
       {"Asset `windows/nosuch.html` not found; fallback to windows/nosuch.html.html",
        "Asset `windows/nosuch.html` not found; fallback to windows/nosuch.html/index.html",
        "Asset `windows/nosuch.html` not found; fallback to index.html"}},
      // A script the table lacks reaches the web view as the studio's page.
      {"/assets/missing.js",
       "/index.html",
       {"Asset `assets/missing.js` not found; fallback to assets/missing.js.html",
        "Asset `assets/missing.js` not found; fallback to assets/missing.js/index.html",
        "Asset `assets/missing.js` not found; fallback to index.html"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LogLines log;
    const host::HttpResponse response = serve_page(c.path);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, body_of(c.served_as));
    EXPECT_EQ(header(response, "Content-Type"), "text/html");
    EXPECT_FALSE(header(response, "Content-Security-Policy").empty());
    ASSERT_EQ(log.lines().size(), c.logged.size());
    for (std::size_t i = 0; i < c.logged.size(); ++i) {
      // Each line must come from the config logger's target and end with the message, after
      // whatever prefix the logger adds.
      EXPECT_NE(log.lines()[i].find("[kestrovia_lib::config]"), std::string::npos) << log.lines()[i];
      EXPECT_TRUE(log.lines()[i].ends_with(c.logged[i])) << log.lines()[i];
    }
  }
}

TEST(EmbeddedPages, ContentTypeFollowsTheExtensionAndOnlyPagesGetThePolicy) {
  std::map<std::string, std::string> seen;  // extension -> content type
  // Each asset's served length must equal its recorded raw_size, and only .html answers may carry
  // a policy header.
  for (const EmbeddedAsset& asset : all_assets()) {
    const host::HttpResponse response = serve_page(asset.path);
    ASSERT_EQ(response.status, 200) << asset.path;
    ASSERT_EQ(response.body.size(), asset.raw_size) << asset.path;
    const std::string extension(asset.path.substr(asset.path.rfind('.')));
    seen[extension] = header(response, "Content-Type");
    EXPECT_EQ(header(response, "Content-Security-Policy").empty(), extension != ".html") << asset.path;
  }
  const std::map<std::string, std::string> expected = {
      {".css", "text/css"}, {".html", "text/html"}, {".js", "text/javascript"}, {".png", "image/png"}};
  EXPECT_EQ(seen, expected);
}

TEST(EmbeddedPages, EachScriptFileHasExactlyOneHash) {
  std::multiset<std::string> from_files;
  for (const EmbeddedAsset& asset : all_assets()) {
    if (!asset.path.ends_with(".js")) continue;
    // The hashes are gathered in a multiset, so two scripts with identical bytes would need two
    // listed entries.
    from_files.insert("'sha256-" + base64(sha256(body_of(asset.path)), kStandard, true) + "'");
  }
  ASSERT_FALSE(from_files.empty());
  const std::multiset<std::string> listed(script_hashes().begin(), script_hashes().end());
  EXPECT_EQ(listed, from_files);
  // 53 is 'sha256-' (7) plus 44 padded base64 characters plus the two quotes.
  for (const std::string_view hash : script_hashes()) EXPECT_EQ(hash.size(), 53u) << hash;
}

TEST(EmbeddedPages, AssetNamesCarryTheTagOfTheirBytes) {
  // The captured group is the eight characters just before the final extension. They must equal
  // the first eight characters of the unpadded URL-safe base64 of the file's SHA-256.
  const std::regex tagged(R"(/assets/[A-Za-z0-9._-]+-([A-Za-z0-9_-]{8})\.[a-z0-9]+)");
  for (const EmbeddedAsset& asset : all_assets()) {
    if (!asset.path.starts_with("/assets/")) continue;
    std::cmatch match;
    const std::string path(asset.path);
    ASSERT_TRUE(std::regex_match(path.c_str(), match, tagged)) << path;
    EXPECT_EQ(match[1].str(), base64(sha256(body_of(path)), kUrlSafe, false).substr(0, 8)) << path;
  }
}

TEST(EmbeddedPages, IconIsA512PixelPng) {
  const host::HttpResponse response = serve_page("/icon.png");
  EXPECT_EQ(header(response, "Content-Type"), "image/png");
  const std::string& png = response.body;
  // A PNG has eight signature bytes and a four-byte chunk length, then the IHDR type at offset 12.
  // The big-endian width sits at 16 and the height at 20, so 24 bytes are the least the checks
  // read.
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 512u);
  EXPECT_EQ(be32(20), 512u);
}

TEST(EmbeddedPages, EveryPageLoadsOneModuleScriptAndNoInlineScript) {
  std::size_t page_count = 0;
  for (const EmbeddedAsset& asset : all_assets()) page_count += asset.path.ends_with(".html");
  EXPECT_EQ(page_count, kPages.size());

  // [\s\S]*? spans lines and stops at the first closing tag, so each element is captured
  // separately; icase also catches upper-case tags.
  const std::regex script_element(R"(<script\b([^>]*)>([\s\S]*?)</script>)", std::regex::icase);
  const std::regex module_type(R"(\btype="module")");
  const std::regex src_attribute(R"re(\bsrc="(/assets/[^"]+\.js)")re");
  for (const std::string& page : kPages) {
    SCOPED_TRACE(page);
    ASSERT_NE(find_asset(page), nullptr);
    const std::string html = body_of(page);
    EXPECT_NE(html.find("<title>"), std::string::npos);
    EXPECT_EQ(html.find("nonce"), std::string::npos);
    EXPECT_EQ(html.find("Content-Security-Policy"), std::string::npos);

    // A page must hold exactly one script element. It must be empty, of type module, and its src
    // must name an existing /assets/ script; inline code or a second script fails.
    std::vector<std::smatch> scripts(std::sregex_iterator(html.begin(), html.end(), script_element), {});
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0][2].str(), "");
    std::smatch src;
    const std::string attributes = scripts[0][1].str();
    EXPECT_TRUE(std::regex_search(attributes, module_type)) << attributes;
    ASSERT_TRUE(std::regex_search(attributes, src, src_attribute)) << attributes;
    EXPECT_NE(find_asset(src[1].str()), nullptr) << src[1];
  }
}

// A reference the packer failed to rename would reach the web view as the studio's HTML.
TEST(EmbeddedPages, EveryReferenceBetweenFilesNamesAnEntry) {
  // The final character class excludes the dot, so a reference followed by a period or a file
  // extension boundary is matched without trailing punctuation.
  const std::regex absolute(R"(/assets/[A-Za-z0-9._-]*[A-Za-z0-9_-])");
  // Relative specifiers that follow from or import, such as ./chunk.js, are looked up under
  // /assets/.
  const std::regex relative(R"((?:from\s*|import\s*\(?\s*)["']\./([A-Za-z0-9._-]+)["'])");
  std::size_t checked = 0;
  for (const EmbeddedAsset& asset : all_assets()) {
    if (!(asset.path.ends_with(".html") || asset.path.ends_with(".js") || asset.path.ends_with(".css"))) continue;
    const std::string text = body_of(asset.path);
    for (std::sregex_iterator it(text.begin(), text.end(), absolute), end; it != end; ++it, ++checked) {
      EXPECT_NE(find_asset(it->str()), nullptr) << asset.path << " refers to " << it->str();
    }
    for (std::sregex_iterator it(text.begin(), text.end(), relative), end; it != end; ++it, ++checked) {
      EXPECT_NE(find_asset("/assets/" + (*it)[1].str()), nullptr) << asset.path << " imports " << it->str();
    }
  }
  // Counting every match guards against patterns that silently find nothing; each page's own
  // script src alone adds one match.
  EXPECT_GT(checked, kPages.size());
}

TEST(EmbeddedPages, PerfectHashFindsEveryKeyAndNothingElse) {
  for (const EmbeddedAsset& asset : all_assets()) {
    EXPECT_EQ(find_asset(asset.path), &asset) << asset.path;
    std::string changed(asset.path);
    // XOR 0x20 flips the case of an ASCII letter, giving a key that differs only in its last
    // character.
    changed.back() ^= 0x20;
    // The misses also cover a dropped leading slash, an extra character, a truncated key and a
    // trailing NUL, so a lookup must compare whole keys, length included.
    const std::string misses[] = {
        changed,
        std::string(asset.path.substr(1)),
        std::string(asset.path) + "x",
        std::string(asset.path.substr(0, asset.path.size() - 1)),
        std::string(asset.path) + '\0',
    };
    for (const std::string& miss : misses) EXPECT_EQ(find_asset(miss), nullptr) << asset.path;
  }
  EXPECT_EQ(find_asset(""), nullptr);
  EXPECT_EQ(find_asset("/"), nullptr);
}

TEST(EmbeddedPages, DefaultWindowIconIsThe32PixelIcon) {
  const std::span<const std::uint8_t> rgba = default_window_icon_rgba();
  ASSERT_EQ(rgba.size(), 4096u);
  // Alpha is the fourth byte of each pixel in rows of 32 pixels: (0,0) reads byte 3 and (16,16)
  // reads byte (16*32+16)*4+3 = 2115.
  auto alpha = [&](int x, int y) { return rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);  // outside the rounded corner
  EXPECT_EQ(alpha(16, 16), 255);
}

}  // namespace
}  // namespace kestrovia::config
