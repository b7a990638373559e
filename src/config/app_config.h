#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/embedded_assets.h"
#include "config/grants.h"
#include "core/app_error.h"
#include "core/json.h"

namespace kestrovia::config {

inline constexpr std::string_view kProductName = "Kestrovia";
inline constexpr std::string_view kMainBinaryName = "Kestrovia";
inline constexpr std::string_view kVersion = "0.2.0";
inline constexpr std::string_view kIdentifier = "com.kestrovia.desktop";
inline constexpr std::string_view kPackageName = "kestrovia";
inline constexpr std::string_view kPackageDescription = "Kestrovia \u2014 screen recorder and screenshot studio";

// The product's web service; the update feed lives below it.
inline constexpr std::string_view kWebServiceBase = "https://api.kestrovia.app";
inline constexpr std::string_view kUpdateFeedPath = "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}";

// A minisign public-key file (comment line and key line, 57 bytes each) in standard Base64. Update archives are
// accepted only with a signature by its secret half, which is kept outside the repository.
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IENFNDFBRjY0Mjg0RTA1NkMKUldSc0JVNG9aSzlCem1xMWpaUVVWUTJuZ3B3"
    "V2dnOTkyZnU4U3VaRm5pZXVQWCtUUVlFS2hDYVIK";

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without its "-"
  std::string build;        // without its "+"

  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]": numbers without leading zeros, identifiers of [0-9A-Za-z-], never empty.
core::Result<SemVer> parse_semver(std::string_view text);

struct IdentitySection {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
};

struct ApplicationSection {
  std::vector<Json> windows;        // every window is made in code by the window factory
  bool transparent_windows = true;  // the factory may give windows and their pages see-through backgrounds
  bool global_api_object = false;   // pages import the shell's page library as modules instead
  std::optional<std::string> menu_bar_icon;
};

// The content security policy belongs here too; page_server.h holds it, next to the code that sends it.
struct SecuritySection {
  bool freeze_prototype = false;
  bool add_script_hashes_to_policy = true;
  std::vector<std::string> asset_scope;  // kAssetScopePatterns; FileScope expands and widens them at run time
};

struct BundleSection {
  std::vector<std::string> icons;
  std::vector<std::string> external_programs;
};

struct UpdaterSettings {
  std::vector<std::string> feed_urls;  // with the {{target}}, {{arch}} and {{current_version}} placeholders
  std::string public_key;
};

struct ConfigRecord {
  IdentitySection identity;
  ApplicationSection app;
  SecuritySection security;
  BundleSection bundle;
  UpdaterSettings updater;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string description;
  std::string package_name;
};

// The packed front end is global program data; the context only points at its accessors.
struct EmbeddedPages {
  const EmbeddedAsset* (*find)(std::string_view key) = nullptr;
  std::span<const EmbeddedAsset> (*all)() = nullptr;
  std::span<const std::string_view> (*script_hashes)() = nullptr;
};

// What the shell's application-information operations answer.
struct AppInformation {
  std::string name;
  std::string version;
  std::string identifier;
};

struct AppContext {
  ConfigRecord config;
  PackageInfo package;
  const GrantTable* grants = nullptr;  // grant_table(), compiled while the context is built
  EmbeddedPages pages;
  std::span<const std::uint8_t> default_window_icon;  // 32 x 32 RGBA

  AppInformation app_information() const;
};

// The whole fixed configuration. Reads no file and no environment; a value that does not parse is a defect of the
// build and ends the process.
AppContext build_context();

// The product's web service, or the one KESTROVIA_WEB_SERVICE names (a service of one's own).
std::string web_service_base();
// The updater's feed and key: the record's, with the feed on the web service above, and in a build made with
// its tests the public key that KESTROVIA_UPDATE_PUBKEY holds (the same Base64 form) in place of the built-in
// one when it is set.
UpdaterSettings updater_settings();

// Fills the feed URL's placeholders.
std::string resolve_update_url(std::string_view feed_url, std::string_view target, std::string_view arch,
                               std::string_view current_version);
// The running system's names for the feed: "linux" and the processor as uname(2) calls it ("x86_64", "aarch64").
std::string_view update_target();
std::string update_arch();

}  // namespace kestrovia::config
