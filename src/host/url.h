#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace kestrovia::host {

// The parts of an absolute URL that the host works with.
struct Url {
  std::string scheme;  // lower case, without ":"
  std::string host;    // empty for URLs without an authority ("mailto:", "about:blank")
  std::string port;
  bool has_authority = false;
  std::string path;    // as written, not decoded
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string origin() const;  // "scheme://host[:port]", or "null" without an authority
  std::string to_string() const;
  // The path without its leading "/" plus "?query" when present: "windows/home.html?x=1".
  std::string page_address() const;
};

core::Result<Url> parse_url(std::string_view text);

// Resolves a reference that begins with "/" against a base with an authority: same scheme and host.
core::Result<Url> resolve_absolute_path(const Url& base, std::string_view reference);

std::string percent_decode(std::string_view text);

}  // namespace kestrovia::host
