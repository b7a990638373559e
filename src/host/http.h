#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.h"

namespace kestrovia::host {

// Header names are kept as sent; lookups compare names without regard to ASCII case.
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string* find_header(const Headers& headers, std::string_view name);
// A header whose value holds only visible ASCII and tab; any other byte makes it count as absent.
std::optional<std::string_view> find_visible_header(const Headers& headers, std::string_view name);

// A request of a window's web view: a page of the local origin, an `asset:` file or a URL of a custom scheme.
struct HttpRequest {
  std::string method = "GET";
  std::string url;       // as the web view asked for it
  std::string path;      // the URL's path, percent-decoded, beginning with "/"
  std::string raw_path;  // the same path as written in the URL, not decoded (may be empty)
  std::string query;     // without "?"
  Headers headers;
  std::string label;  // the requesting window's label
};

// A response body read piece by piece, for bodies too large to hold in memory (a recording of several
// gigabytes). One consumer reads it, from one thread at a time; it may outlive the handler that made it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The body's length in bytes, known before the first read (it is the response's content-length).
  virtual std::uint64_t size() const = 0;
  // Up to `max` bytes into `buffer`: how many were read, 0 once the whole body has been read, or the
  // error that cut the body short (its head has been answered already, so the consumer ends the body).
  virtual core::Result<std::size_t> read(char* buffer, std::size_t max) = 0;
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body comes from here and `body` stays empty.
  std::shared_ptr<BodySource> stream = nullptr;
};

// Reads a streamed body to its end into `body` and drops the stream; no-op for an in-memory body.
// Meant for small bodies (tests, pages); large ones are consumed piece by piece.
core::VoidResult collect_body(HttpResponse& response);

using HttpResponder = std::function<void(HttpResponse)>;

}  // namespace kestrovia::host
