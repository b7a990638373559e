#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.h"

// The base addresses of every outside service that publishing and sign-in talk to. They are fixed here;
// the environment variable KESTROVIA_ENDPOINTS may name a JSON file that maps some of them to other bases
// (tests point them at fake servers on the loopback). Callers build a full address from a constant and
// pass it through map_endpoint() right before sending.
namespace kestrovia::publish::endpoints {

inline constexpr std::string_view kYouTubeApiBase = "https://www.googleapis.com";
inline constexpr std::string_view kGoogleTokenUrl = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kGraphBase = "https://graph.facebook.com";
inline constexpr std::string_view kGraphVideoBase = "https://graph-video.facebook.com";
inline constexpr std::string_view kFacebookDialogBase = "https://www.facebook.com";

// Hosts of the generic sign-in flow: the pages a sign-in may open, and the hosts of the token endpoints.
inline constexpr std::string_view kGoogleSignInHost = "accounts.google.com";
inline constexpr std::string_view kMicrosoftLoginHost = "login.microsoftonline.com";
inline constexpr std::string_view kDropboxSignInHost = "www.dropbox.com";
inline constexpr std::string_view kGoogleTokenHost = "oauth2.googleapis.com";
inline constexpr std::string_view kDropboxApiHost = "api.dropboxapi.com";

inline constexpr const char* kEndpointsVariable = "KESTROVIA_ENDPOINTS";

// The replacement table. The file is one JSON object: every member whose name starts with "http://" or
// "https://" maps that base to the member's text; the optional member "ca_file" names a PEM file of
// certificate authorities that the HTTP clients then trust in place of the system's.
struct EndpointMap {
  std::vector<std::pair<std::string, std::string>> bases;
  std::optional<std::filesystem::path> ca_file;

  // The address with its base replaced. A base matches only a whole prefix that ends at the address's end
  // or right before "/", "?" or "#"; the longest matching base wins. Unmatched addresses come back unchanged.
  std::string map(std::string_view url) const;
};

core::Result<EndpointMap> parse_endpoint_map(std::string_view json_text);
core::Result<EndpointMap> load_endpoint_map(const std::filesystem::path& file);

// The process's table: read once from KESTROVIA_ENDPOINTS (an empty table when it is unset; a file that
// cannot be read is logged and treated as empty, so a typo never sends requests somewhere unexpected).
std::shared_ptr<const EndpointMap> endpoint_map();
// Replaces the process's table (tests that run the application in-process).
void set_endpoint_map(EndpointMap map);

// endpoint_map().map(url).
std::string map_endpoint(std::string_view url);
// endpoint_map().ca_file.
std::optional<std::filesystem::path> extra_ca_file();

}  // namespace kestrovia::publish::endpoints
