/*
 * Serves the application's own pages from the embedded, brotli-compressed asset table. A request
 * path is resolved to an asset name, with fallbacks ending at the studio page, then decompressed
 * into the response body. Each HTML answer carries the content security policy header. That header
 * is built once from the directive table, and the embedded script hashes are appended to
 * `script-src`.
 */
#include "config/page_server.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

#include "config/embedded_assets.h"
#include "core/log.h"

namespace kestrovia::config {
namespace {

constexpr std::string_view kLogTarget = "kestrovia_lib::config";
constexpr std::string_view kStudioPage = "index.html";

// Names here carry no leading slash, while the asset table's keys do, so one is prepended.
const EmbeddedAsset* find_name(std::string_view name) { return find_asset("/" + std::string(name)); }

// The entry that answers `name`, and the name it was found under.
std::pair<const EmbeddedAsset*, std::string> resolve(std::string_view name) {
  // For "settings" the lookup tries "settings", then "settings.html" and "settings/index.html",
  // and finally "index.html". Each fallback is logged before it is tried.
  if (const EmbeddedAsset* asset = find_name(name)) return {asset, std::string(name)};
  const std::array<std::string, 2> fallbacks = {std::string(name) + ".html", std::string(name) + "/index.html"};
  for (const std::string& fallback : fallbacks) {
    core::log_info(kLogTarget, "Asset `{}` not found; fallback to {}", name, fallback);
    if (const EmbeddedAsset* asset = find_name(fallback)) return {asset, fallback};
  }
  core::log_info(kLogTarget, "Asset `{}` not found; fallback to index.html", name);
  return {find_name(kStudioPage), std::string(kStudioPage)};
}

// The extension is matched case-sensitively by suffix, so "page.HTML" is served as
// application/octet-stream.
std::string_view content_type(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"},    {".css", "text/css"},
      {".png", "image/png"},  {".webp", "image/webp"},       {".woff2", "font/woff2"},
      {".woff", "font/woff"}, {".json", "application/json"}, {".svg", "image/svg+xml"},
  };
  for (const auto& [extension, type] : kTypes) {
    if (name.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

bool decompress(const EmbeddedAsset& asset, std::string& out) {
  // The buffer is sized to the recorded raw size up front, and the decoder is told that is all the
  // room it has.
  out.resize(asset.raw_size);
  std::size_t size = out.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                                             reinterpret_cast<std::uint8_t*>(out.data()));
  // Success also requires the decoded length to equal raw_size exactly, so a shorter stream counts
  // as a failure.
  return result == BROTLI_DECODER_RESULT_SUCCESS && size == asset.raw_size;
}

}  // namespace

const std::map<std::string, std::string>& content_security_policy() {
  static const std::map<std::string, std::string> policy = {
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
  return policy;
}

std::string csp_header_for_page() {
  // The table never changes while the program runs, so neither does the header.
  static const std::string header = [] {
    std::string out;
    for (const auto& [directive, sources] : content_security_policy()) {
      if (!out.empty()) out += "; ";
      out += directive + " " + sources;
      if (directive != "script-src") continue;
      // Each script hash follows script-src's own sources, after one blank.
      for (const std::string_view hash : script_hashes()) {
        out += ' ';
        out += hash;
      }
    }
    return out;
  }();
  return header;
}

host::HttpResponse serve_page(std::string_view path) {
  // Only one leading slash is removed; "/" becomes empty and is served as index.html.
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto [asset, name] = resolve(path.empty() ? kStudioPage : path);

  host::HttpResponse response;
  if (!decompress(*asset, response.body)) {
    core::log_error(kLogTarget, "Asset `{}` could not be decompressed", name);
    // A failed decompression answers with no headers and an empty body.
    return {.status = 500, .headers = {}, .body = {}};
  }
  response.status = 200;
  response.headers.emplace_back("Content-Type", std::string(content_type(name)));
  // The name tested is the resolved one, so a request answered by a fallback HTML page also gets
  // the policy.
  if (name.ends_with(".html")) response.headers.emplace_back("Content-Security-Policy", csp_header_for_page());
  return response;
}

}  // namespace kestrovia::config
