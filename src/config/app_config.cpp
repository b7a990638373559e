/*
 * Assembles the application's fixed configuration from compile-time constants and supplies the
 * update values decided at run time. build_context fills the record and parses kVersion with
 * parse_semver, aborting through build_defect if it does not parse; SemVer::to_string turns the
 * fields back into text. updater_settings builds the feed on web_service_base, which the
 * environment may override, and resolve_update_url fills the feed's placeholders with
 * update_target, update_arch and the current version.
 */
#include "config/app_config.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <sys/utsname.h>

#include <fmt/format.h>

#include "config/file_scope.h"
#include "core/paths.h"

namespace kestrovia::config {

// The identifier names the application's folders; Paths must agree with the record.
static_assert(std::string_view(core::kIdentifier) == kIdentifier);
static_assert(std::string_view(core::kProductName) == kProductName);

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// One numeric field: digits only, so "0" passes but "01" does not. from_chars fails on anything
// above 18446744073709551615, and that is refused too.
std::optional<std::uint64_t> parse_version_number(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, is_digit) || (text.size() > 1 && text.front() == '0'))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

// Dot-separated, non-empty identifiers; in a pre-release a numeric identifier has no leading zero.
bool valid_identifiers(std::string_view text, bool pre_release) {
  // Checks one identifier per pass. An empty identifier, which a leading, trailing or doubled dot
  // produces, fails: "rc.1" passes, while "rc." and "rc..1" do not. Only a pre-release refuses a
  // numeric "01"; a build "01" passes.
  while (true) {
    std::size_t dot = text.find('.');
    std::string_view id = text.substr(0, dot);
    if (id.empty() || !std::ranges::all_of(id, is_identifier_char)) return false;
    if (pre_release && std::ranges::all_of(id, is_digit) && id.size() > 1 && id.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

// build_context calls this only for constants compiled into the program, so a failure here is a
// defect of the build.
[[noreturn]] void build_defect(const core::AppError& error) {
  std::fprintf(stderr, "the application's configuration is broken: %s\n", error.message.c_str());
  std::abort();
}

}  // namespace

// {1, 2, 3, "rc.1", "b5"} gives "1.2.3-rc.1+b5"; empty parts and their separators are left out.
std::string SemVer::to_string() const {
  std::string text = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) text += "-" + pre_release;
  if (!build.empty()) text += "+" + build;
  return text;
}

core::Result<SemVer> parse_semver(std::string_view text) {
  auto malformed = [&] { return core::fail(core::AppError::invalid(fmt::format("not a semantic version: {}", text))); };
  SemVer version;
  std::string_view rest = text;
  // The build is cut off first, at the first "+", so a "-" inside it stays there: "1.0.0+a-b" has
  // build "a-b" and no pre-release. A second "+" lands inside the build and fails its identifier
  // check.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = rest.substr(plus + 1);
    if (!valid_identifiers(version.build, false)) return malformed();
    rest = rest.substr(0, plus);
  }
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = rest.substr(dash + 1);
    if (!valid_identifiers(version.pre_release, true)) return malformed();
    rest = rest.substr(0, dash);
  }
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return malformed();
    auto number = parse_version_number(rest.substr(0, dot));
    if (!number) return malformed();
    *fields[i] = *number;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
  }
  return version;
}

AppInformation AppContext::app_information() const {
  return {package.name, package.version.to_string(), config.identity.identifier};
}

AppContext build_context() {
  AppContext context;
  ConfigRecord& record = context.config;
  record.identity = {std::string(kProductName), std::string(kMainBinaryName), std::string(kVersion),
                     std::string(kIdentifier)};
  record.app = ApplicationSection{};
  record.security.asset_scope.assign(kAssetScopePatterns.begin(), kAssetScopePatterns.end());
  record.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  record.bundle.external_programs = {"binaries/kestrovia-mcp"};
  record.updater.feed_urls = {std::string(kWebServiceBase) + std::string(kUpdateFeedPath)};
  record.updater.public_key = std::string(kUpdatePublicKey);

  auto version = parse_semver(kVersion);
  if (!version) build_defect(version.error());
  context.package = {std::string(kProductName), std::move(*version), std::string(kPackageDescription),
                     std::string(kPackageName)};

  context.grants = &grant_table();
  context.pages = {&find_asset, &all_assets, &script_hashes};
  context.default_window_icon = default_window_icon_rgba();
  return context;
}

std::string resolve_update_url(std::string_view feed_url, std::string_view target, std::string_view arch,
                               std::string_view current_version) {
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"{{target}}", target}, {"{{arch}}", arch}, {"{{current_version}}", current_version}};
  // One pass over the template, so a filled value that looks like a placeholder is never filled again.
  std::string url;
  // Each position either starts one of the three placeholders, which is replaced whole, or copies
  // one character. "{{target}}/{{arch}}" with "linux" and "x86_64" gives "linux/x86_64", and an
  // unknown "{{name}}" is copied unchanged.
  while (!feed_url.empty()) {
    auto fill = std::ranges::find_if(fills, [&](const auto& f) { return feed_url.starts_with(f.first); });
    if (fill != std::end(fills)) {
      url += fill->second;
      feed_url.remove_prefix(fill->first.size());
    } else {
      url += feed_url.front();
      feed_url.remove_prefix(1);
    }
  }
  return url;
}

std::string web_service_base() {
  const char* base = std::getenv("KESTROVIA_WEB_SERVICE");
  // An empty variable counts as unset.
  return base && *base ? std::string(base) : std::string(kWebServiceBase);
}

UpdaterSettings updater_settings() {
  UpdaterSettings out;
  // Unlike the record in build_context, this feed follows web_service_base, so
  // KESTROVIA_WEB_SERVICE moves it.
  out.feed_urls = {web_service_base() + std::string(kUpdateFeedPath)};
  out.public_key = std::string(kUpdatePublicKey);
#ifdef KESTROVIA_TEST_BUILD
  // Only a build made with its tests takes another key: whoever can set a released program's environment
  // must not be able to make it install an archive of their own.
  if (const char* key = std::getenv("KESTROVIA_UPDATE_PUBKEY"); key && *key) out.public_key = key;
#endif
  return out;
}

std::string_view update_target() { return "linux"; }

std::string update_arch() {
  utsname names{};
  // Two uname names are mapped to the feed's names, and other non-empty ones pass as given. The
  // compile-time architecture decides only when uname fails or names nothing.
  if (::uname(&names) == 0) {
    std::string_view machine = names.machine;
    if (machine == "amd64") return "x86_64";
    if (machine == "arm64") return "aarch64";
    if (!machine.empty()) return std::string(machine);
  }
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

}  // namespace kestrovia::config
