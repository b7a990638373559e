/*
 * Looks up headers by name without regard to ASCII case, and turns a streamed response body into
 * an in-memory one.
 */
#include "host/http.h"

#include <strings.h>

namespace kestrovia::host {

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    // Lengths are compared first, because strncasecmp over name.size() bytes alone would let
    // "Content" match "Content-Type".
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return &v;
  }
  return nullptr;
}

std::optional<std::string_view> find_visible_header(const Headers& headers, std::string_view name) {
  const auto* value = find_header(headers, name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    // Tab is kept, while any other control byte, DEL (0x7f) or byte above it makes the header
    // count as absent.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return std::string_view(*value);
}

core::VoidResult collect_body(HttpResponse& response) {
  if (!response.stream) return {};
  auto source = std::move(response.stream);
  response.stream = nullptr;
  std::string body;
  body.reserve(static_cast<std::size_t>(source->size()));
  char buffer[65536];
  for (;;) {
    auto n = source->read(buffer, sizeof(buffer));
    // On a failed read the response keeps neither stream nor body, because the stream was moved
    // out above.
    if (!n) return core::fail(n.error());
    if (*n == 0) break;
    body.append(buffer, *n);
  }
  response.body = std::move(body);
  return {};
}

}  // namespace kestrovia::host
