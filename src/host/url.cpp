/*
 * Parses absolute URL text into scheme, authority (host and port), path, query and fragment, and
 * renders a `Url` back as an origin, a full URL or a page address. `parse_url` cuts the fragment
 * first, then the query, then the authority, so a "?" after "#" stays in the fragment: "a:b?c#d?e"
 * gives query "c" and fragment "d?e". `resolve_absolute_path` builds text from the base's scheme,
 * host and port plus the reference and parses it again. `percent_decode` turns "%XX" escapes into
 * bytes.
 */
#include "host/url.h"

#include <algorithm>
#include <cctype>

namespace kestrovia::host {

std::string Url::origin() const {
  // A URL without an authority has the origin "null", whatever its scheme.
  if (!has_authority) return "null";
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

std::string Url::to_string() const {
  std::string out = scheme + ":";
  if (has_authority) out += "//" + host + (port.empty() ? "" : ":" + port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::page_address() const {
  // The fragment is left out: path "/windows/home.html", query "x=1" and fragment "top" give
  // "windows/home.html?x=1".
  std::string out = path.starts_with("/") ? path.substr(1) : path;
  if (query) out += "?" + *query;
  return out;
}

core::Result<Url> parse_url(std::string_view text) {
  Url url;
  auto colon = text.find(':');
  // A missing colon or an empty scheme (":x") is refused with the same text as a malformed scheme.
  if (colon == std::string_view::npos || colon == 0) {
    return core::fail(core::AppError::invalid("relative URL without a base"));
  }
  std::string_view scheme = text.substr(0, colon);
  // The scheme must begin with a letter and hold only letters, digits, "+", "-" and "."; "1a:x"
  // and "a b:x" are refused.
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    return core::fail(core::AppError::invalid("relative URL without a base"));
  }
  url.scheme.assign(scheme);
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = text.substr(colon + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    url.has_authority = true;
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // Anything up to the last "@" is dropped, so "user:pw@host:8080" leaves "host:8080".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    auto port_colon = authority.rfind(':');
    // A colon counts as the port separator only when no "]" follows it, so "[::1]" keeps its
    // colons in the host while "[::1]:8080" gives port "8080".
    if (port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
      url.port.assign(authority.substr(port_colon + 1));
      authority = authority.substr(0, port_colon);
      // Only digits are accepted; "host:" passes with an empty port, which `origin` and
      // `to_string` then leave out.
      if (!std::all_of(url.port.begin(), url.port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        return core::fail(core::AppError::invalid("invalid port number"));
      }
    }
    url.host.assign(authority);
    std::transform(url.host.begin(), url.host.end(), url.host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    url.path = rest.empty() ? "/" : std::string(rest);
  } else {
    // Without "//" the rest is the path as written: "mailto:a@b" has path "a@b" and an empty host.
    url.path.assign(rest);
  }
  return url;
}

core::Result<Url> resolve_absolute_path(const Url& base, std::string_view reference) {
  if (!base.has_authority) return core::fail(core::AppError::invalid("relative URL with a cannot-be-a-base base"));
  auto parsed = parse_url(base.scheme + "://" + base.host + (base.port.empty() ? "" : ":" + base.port) +
                          std::string(reference));
  return parsed;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only "%" followed by two hex digits is decoded; any other "%" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) && std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // Two hex digits parsed in base 16 give 0 to 255, so "%2F" adds "/".
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace kestrovia::host
