/*
 * Serves the media scheme. Each request's raw path names either a wallpaper from the catalogue or
 * a capture resolved through MediaDir. media_protocol_serve opens that file without following
 * links, types it by extension or else by its first bytes, and answers a Range header with a
 * single window. register_media_scheme runs every request on the blocking pool and turns an
 * escaping exception into a 500. The body goes out as a FileWindowSource, which takes the open
 * descriptor and streams only the chosen window; evaluate_range and the two type lookups depend
 * only on their arguments.
 */
#include "media/media_protocol.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/log.h"
#include "host/file_body.h"
#include "media/media_dir.h"
#include "services/wallpapers.h"

namespace kestrovia::media {

namespace {

namespace fs = std::filesystem;

// Both spellings lead to the same catalogue lookup, because they are matched against the raw path
// as written.
constexpr std::string_view kWallpaperPrefix = "wallpapers/";
constexpr std::string_view kEscapedWallpaperPrefix = "wallpapers%2F";
// Enough for the longest test in content_type_by_signature, the "WAVE" check at offsets 8 to 11.
constexpr std::size_t kSignatureBytes = 12;

host::HttpResponse status_only(int status) { return host::HttpResponse{status, {}, {}}; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// An optional single "+" and one or more ASCII digits that fit in 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  // One leading "+" is allowed: "+5" gives 5, while "+" alone fails as empty and "++5" fails at
  // the second "+".
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying: value * 10 + digit fits exactly when value is at most (max -
    // digit) / 10. So "18446744073709551615" passes, while a last digit of 6 there, or one more
    // digit, fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// One positioned read; never past what the caller asks for.
core::Result<std::size_t> read_at(int fd, char* buffer, std::size_t max, std::uint64_t offset) {
  for (;;) {
    // pread leaves the descriptor's own offset untouched. An interrupted call (EINTR) is repeated,
    // and any other error ends the read.
    ssize_t n = ::pread(fd, buffer, max, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return core::fail(core::AppError::io_errno(errno));
  }
}

// Up to the first 12 bytes; fewer only at the end of the file.
core::Result<std::string> read_signature(int fd) {
  std::string bytes(kSignatureBytes, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    auto n = read_at(fd, bytes.data() + got, bytes.size() - got, got);
    if (!n) return core::fail(n.error());
    // A zero-byte read is the end of the file: a 5-byte file yields a 5-byte signature instead of
    // looping for ever.
    if (*n == 0) break;
    got += *n;
  }
  bytes.resize(got);
  return bytes;
}

// The extension as a file name carries it: after the last ".", none for a name that only begins with one.
std::optional<std::string_view> extension_of(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // "clip.MP4" gives "MP4", "a.tar.gz" gives "gz" and ".hidden" gives none. "name." gives an empty
  // extension that matches no known type.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

}  // namespace

RangeAnswer evaluate_range(std::optional<std::string_view> range, std::uint64_t size) {
  const RangeAnswer whole{RangeAnswer::Kind::Whole};
  if (!range) return whole;
  std::string_view value = trim(*range);
  // An absent header, or one not starting with "bytes=", serves the file whole; 6 is the length of
  // "bytes=" itself.
  if (value.size() < 6 || !value.starts_with("bytes=")) return whole;
  // Any byte range of an empty file is unsatisfiable. It is decided before parsing, so size - 1
  // below can never wrap.
  if (size == 0) return {RangeAnswer::Kind::Unsatisfiable};

  bool kept = false;
  bool open_ended = false;
  std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t last = 0;
  // Merges every satisfiable range into one covering window. Starts at or past the end are
  // dropped, the lowest start and highest end are kept, and one open-ended range anywhere selects
  // the smaller cap.
  auto keep = [&](std::uint64_t f, std::uint64_t l, bool open) {
    if (f >= size) return;
    kept = true;
    open_ended = open_ended || open;
    first = std::min(first, f);
    last = std::max(last, l);
  };

  std::string_view rest = value.substr(6);
  // Each comma-separated piece must be "start-end", "start-" or "-suffix". One malformed piece,
  // including the empty piece after a trailing comma, discards the whole header and serves the
  // file whole, even after good pieces.
  for (;;) {
    auto comma = rest.find(',');
    std::string_view piece = trim(rest.substr(0, comma));
    auto dash = piece.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view start_text = trim(piece.substr(0, dash));
    std::string_view end_text = trim(piece.substr(dash + 1));
    if (start_text.empty() && end_text.empty()) return whole;
    std::optional<std::uint64_t> start, end;
    if (!start_text.empty() && !(start = parse_number(start_text))) return whole;
    if (!end_text.empty() && !(end = parse_number(end_text))) return whole;
    if (start && end) {
      // A reversed range such as "9-3" counts as malformed, not as unsatisfiable.
      if (*end < *start) return whole;
      // An end past the file is clipped: "0-5000" on a 1000-byte file keeps 0-999.
      keep(*start, std::min(*end, size - 1), false);
    } else if (start) {
      keep(*start, size - 1, true);
    } else if (*end > 0) {
      // A suffix range counts from the end: on 1000 bytes "-100" keeps 900-999 and "-2000" keeps
      // 0-999, while "-0" keeps nothing.
      keep(*end >= size ? 0 : size - *end, size - 1, false);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  // Trace for size 1000 and "bytes=0-99, 500-": 0-99 and the open 500-999 merge to 0-999 under the
  // 8 MiB cap. "bytes=5000-" keeps nothing and gives Unsatisfiable.
  if (!kept) return {RangeAnswer::Kind::Unsatisfiable};
  std::uint64_t limit = open_ended ? kMediaOpenEndedWindowLimit : kMediaWindowLimit;
  return {RangeAnswer::Kind::Window, first, std::min(last, first + (limit - 1))};
}

std::optional<std::string_view> content_type_by_extension(std::string_view file_name) {
  auto ext = extension_of(file_name);
  if (!ext) return std::nullopt;
  std::string lower(*ext);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Only these extensions are typed by name; any other falls through to the signature sniff in
  // media_protocol_serve.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"mp4", "video/mp4"},        {"m4v", "video/mp4"},         {"mov", "video/quicktime"}, {"webm", "video/webm"},
      {"png", "image/png"},        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},     {"gif", "image/gif"},
      {"webp", "image/webp"},      {"mp3", "audio/mpeg"},        {"m4a", "audio/mp4"},       {"wav", "audio/wav"},
      {"json", "application/json"},
  };
  for (const auto& [e, type] : kTypes) {
    if (lower == e) return type;
  }
  return std::nullopt;
}

std::string_view content_type_by_signature(std::string_view b) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  const std::size_t n = b.size();
  // Tests run in order and the first match wins. The "M4A" brand test precedes the generic "ftyp"
  // test, so that audio is not typed as video; anything unmatched is application/octet-stream.
  if (n >= 3 && b.starts_with("ID3")) return "audio/mpeg";
  if (n >= 2 && byte(0) == 0xFF && byte(1) >= 0xE0) return (byte(1) & 0x06) == 0 ? "audio/aac" : "audio/mpeg";
  if (n >= 4 && b.starts_with("OggS")) return "audio/ogg";
  if (n >= 4 && b.starts_with("fLaC")) return "audio/flac";
  if (n >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WAVE") return "audio/wav";
  if (n >= 11 && b.substr(4, 4) == "ftyp" && b.substr(8, 3) == "M4A") return "audio/mp4";
  if (n >= 8 && b.substr(4, 4) == "ftyp") return "video/mp4";
  return "application/octet-stream";
}

host::HttpResponse media_protocol_serve(host::App& app, const host::HttpRequest& request) {
  // The path as written: "wallpapers%2F" and "wallpapers/" are told apart, and capture names never
  // need escaping.
  std::string_view path = request.raw_path.empty() ? std::string_view("/") : std::string_view(request.raw_path);
  while (path.starts_with('/')) path.remove_prefix(1);

  // Whatever follows either prefix is looked up in the wallpaper catalogue; any other path is
  // taken as a capture name.
  std::optional<std::string_view> wallpaper;
  if (path.starts_with(kWallpaperPrefix)) {
    wallpaper = path.substr(kWallpaperPrefix.size());
  } else if (path.starts_with(kEscapedWallpaperPrefix)) {
    wallpaper = path.substr(kEscapedWallpaperPrefix.size());
  }

  fs::path file;
  std::string file_name;
  if (wallpaper) {
    auto wallpapers = app.states.try_get<services::Wallpapers>();
    // 503 when the app holds no such state. A name outside the catalogue is a 400, so only
    // catalogued downloads in the wallpapers folder can be reached.
    if (!wallpapers) return status_only(503);
    auto entry = services::wallpaper_lookup(*wallpapers->catalogue, *wallpaper);
    if (!entry) return status_only(400);
    file_name = entry->download;
    file = wallpapers->folder / file_name;
  } else {
    auto dir = app.states.try_get<MediaDir>();
    if (!dir) return status_only(503);
    auto resolved = media_resolve(*dir, path);
    if (!resolved) {
      // A failed resolve is a 400 for a path that is not a valid capture name, and otherwise a 403
      // with the reason logged.
      if (!is_media_file_name(path)) return status_only(400);
      // A capture's name that holds a link: what it leads to is not the captures folder's to serve.
      core::log_warn(kMediaProtocolTarget, "media protocol: {}: {}", path, resolved.error().message);
      return status_only(403);
    }
    // file_name keeps the requested name for the extension lookup, even when the resolved path
    // lies in the previous folder.
    file_name = std::string(path);
    file = std::move(*resolved);
  }

  auto range = host::find_visible_header(request.headers, "range");

  auto failed = [&](const core::OpenRefusal& refusal) {
    // A missing file is the only quiet failure (404); every other open or stat error is logged and
    // becomes a 500.
    if (refusal.err == ENOENT) return status_only(404);
    core::log_warn(kMediaProtocolTarget, "media protocol: {}: {}", path, refusal.error(file).message);
    return status_only(500);
  };
  // Only a regular file: a pipe at a capture's name would hold a pool thread for ever. Never through a link,
  // also one put in the file's place since its name was resolved.
  auto opened = open_capture(file);
  if (!opened) {
    // A link met at open time is refused like one met at resolve time, with 403.
    if (opened.error().type == S_IFLNK) {
      core::log_warn(kMediaProtocolTarget, "media protocol: {}: {}", path, opened.error().error(file).message);
      return status_only(403);
    }
    return failed(opened.error());
  }
  const int fd = opened->get();
  struct stat st {};
  // fstat works on the descriptor, so the size is that of the file actually opened, not of
  // whatever the name points to now.
  if (::fstat(fd, &st) != 0) return failed({errno, 0});
  const auto size = static_cast<std::uint64_t>(st.st_size);

  std::string sniffed;
  // The extension decides first. The first bytes are read only when the extension names no known
  // type.
  auto type = content_type_by_extension(file_name);
  if (!type) {
    auto first_bytes = read_signature(fd);
    if (!first_bytes) {
      core::log_warn(kMediaProtocolTarget, "media protocol: {}: {}", path, first_bytes.error().message);
      return status_only(500);
    }
    sniffed = std::move(*first_bytes);
    type = content_type_by_signature(sniffed);
  }

  auto answer = evaluate_range(range, size);
  if (answer.kind == RangeAnswer::Kind::Unsatisfiable) {
    return host::HttpResponse{416, {{"content-range", fmt::format("bytes */{}", size)}}, {}};
  }
  const bool partial = answer.kind == RangeAnswer::Kind::Window;
  const std::uint64_t first = partial ? answer.first : 0;
  // A whole answer sends every byte from 0. A window sends last - first + 1 bytes: 900-999 gives
  // 100.
  const std::uint64_t length = partial ? answer.last - answer.first + 1 : size;

  host::HttpResponse response;
  response.status = partial ? 206 : 200;
  // Any origin may read the body, and content-range is exposed so page scripts can see which
  // window came back.
  response.headers = {
      {"content-type", std::string(*type)},
      {"content-length", std::to_string(length)},
      {"accept-ranges", "bytes"},
      {"access-control-allow-origin", "*"},
      {"access-control-expose-headers", "content-range"},
  };
  if (partial) response.headers.emplace_back("content-range", fmt::format("bytes {}-{}/{}", answer.first, answer.last, size));
  // HEAD requests and zero-length answers get headers only, with no stream.
  if (request.method != "HEAD" && length > 0) {
    // The source takes over the descriptor and streams only the window. Its first block is read
    // here, before the response is returned, so a read failure can still become a 500.
    auto source = std::make_shared<host::FileWindowSource>(std::move(*opened), first, length, kMediaProtocolTarget,
                                                           "media protocol", std::string(path));
    // The source has logged the failure already.
    if (!source->read_first_block()) return status_only(500);
    response.stream = std::move(source);
  }
  return response;
}

void register_media_scheme(host::App& app) {
  // The handler only schedules work: request and responder move into a blocking-pool task, and app
  // is captured as a pointer, so the App must outlive every request in flight.
  app.host.register_scheme("media", [app = &app](host::HttpRequest request, host::HttpResponder respond) {
    app->runtime.spawn_blocking([app, request = std::move(request), respond = std::move(respond)] {
      host::HttpResponse response;
      try {
        response = media_protocol_serve(*app, request);
      } catch (const std::exception& e) {
        core::log_warn(kMediaProtocolTarget, "media protocol: {}: {}", request.raw_path, e.what());
        response = status_only(500);
      }
      respond(std::move(response));
    });
  });
}

}  // namespace kestrovia::media
