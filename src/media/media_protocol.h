#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "host/app.h"
#include "host/http.h"

// The `media` URL scheme: serves captures (the captures folder, or the previous one) and downloaded
// wallpapers to the pages like a small file server, with byte ranges for media players. Bodies are
// streamed from the open file, so a recording of any length costs a bounded amount of memory.
namespace kestrovia::media {

inline constexpr std::string_view kMediaProtocolTarget = "kestrovia_lib::media_protocol";
// The most one ranged answer carries; players that ask open-ended get the smaller window and ask again.
inline constexpr std::uint64_t kMediaWindowLimit = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kMediaOpenEndedWindowLimit = 8ull * 1024 * 1024;

// What a request's range header makes of a file of a given size.
struct RangeAnswer {
  enum class Kind { Whole, Window, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;  // for Window: first and last byte, both included
  std::uint64_t last = 0;

  bool operator==(const RangeAnswer&) const = default;
};

// Whole (200) for an absent or malformed header, Window (206) for the one window that covers every
// satisfiable range (capped at the limits above), Unsatisfiable (416) when none is or the file is empty.
RangeAnswer evaluate_range(std::optional<std::string_view> range, std::uint64_t size);

// By the file name's extension, ASCII case ignored; nullopt for extensions outside the known set.
std::optional<std::string_view> content_type_by_extension(std::string_view file_name);
// By up to the first 12 bytes of the file.
std::string_view content_type_by_signature(std::string_view first_bytes);

// One request: the URL's raw path names a capture or "wallpapers/<name>" ("wallpapers%2F<name>").
// Blocks on file work: run it on the blocking pool.
host::HttpResponse media_protocol_serve(host::App& app, const host::HttpRequest& request);

// Registers the scheme with the host; each request is served by its own task on the blocking pool.
void register_media_scheme(host::App& app);

}  // namespace kestrovia::media
