#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestrovia::host {

// Header names are kept as sent; lookups compare names without regard to ASCII case.
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string* find_header(const Headers& headers, std::string_view name);

// A request of a window's web view: a page of the local origin, an `asset:` file or a URL of a custom scheme.
struct HttpRequest {
  std::string method = "GET";
  std::string url;    // as the web view asked for it
  std::string path;   // the URL's path, percent-decoded, beginning with "/"
  std::string query;  // without "?"
  Headers headers;
  std::string label;  // the requesting window's label
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
};

using HttpResponder = std::function<void(HttpResponse)>;

}  // namespace kestrovia::host
