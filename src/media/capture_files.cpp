#include "media/capture_files.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "media/media_dir.h"
#include "page_api/blocking.h"
#include "platform/media/mp4_probe.h"

namespace kestrovia::media {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDurationsMaxNames = 500;

using page_api::AppHandle;
using page_api::Arg;
using page_api::Raw;
using page_api::RawRequest;
using page_api::Respond;
using page_api::State;

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  // Closes now, so that a failing close is reported instead of lost.
  core::VoidResult close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return core::fail(core::AppError::io_errno(errno));
    return {};
  }

 private:
  int fd_;
};

core::VoidResult write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::AppError::io_errno(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Adds a piece to a partial file that an earlier "create" made; the file is never created here, so a
// piece without its beginning fails instead of publishing a torn capture. Answers the size after it.
core::Result<std::uint64_t> append_piece(const fs::path& partial, std::string_view piece) {
  // A link planted at the partial name is refused, never written through.
  int fd = ::open(partial.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return core::fail(core::AppError::io_errno(errno));
  FdCloser closer(fd);
  if (auto written = write_all(fd, piece); !written) return core::fail(written.error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::fail(core::AppError::io_errno(errno));
  if (auto closed = closer.close(); !closed) return core::fail(closed.error());
  return static_cast<std::uint64_t>(st.st_size);
}

core::Result<std::uint64_t> commit_capture(const fs::path& partial, const fs::path& final_path,
                                           std::string_view piece) {
  if (!piece.empty()) {
    if (auto appended = append_piece(partial, piece); !appended) return core::fail(appended.error());
  }
  // The rename is the publication: readers see the old capture or the whole new one, never a part.
  if (::rename(partial.c_str(), final_path.c_str()) != 0) return core::fail(core::AppError::io_errno(errno));
  struct stat st {};
  if (::stat(final_path.c_str(), &st) != 0) return core::fail(core::AppError::io_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

core::Result<Json> media_write(const MediaDir& dir, const RawRequest& request) {
  auto name = request.visible_header("x-name");
  if (!name) return core::fail(core::AppError::invalid("x-name header missing"));
  std::string_view mode = request.visible_header("x-mode").value_or("create");
  auto final_path = media_path(dir, *name);
  if (!final_path) return core::fail(final_path.error());
  auto partial = final_path->parent_path() / (std::string(*name) + std::string(kPartialSuffix));

  std::string_view piece;
  if (const auto* bytes = request.bytes()) {
    piece = *bytes;
  } else if (!std::get<Json>(request.body).is_null()) {
    return core::fail(core::AppError::invalid("media_write takes a raw body"));
  }

  if (mode == "create") {
    if (auto written = write_whole_file(partial, piece); !written) return core::fail(written.error());
    return Json(static_cast<std::uint64_t>(piece.size()));
  }
  if (mode == "append") {
    auto size = append_piece(partial, piece);
    if (!size) return core::fail(size.error());
    return Json(*size);
  }
  if (mode == "commit") {
    auto size = commit_capture(partial, *final_path, piece);
    if (!size) return core::fail(size.error());
    return Json(*size);
  }
  return core::fail(core::AppError::invalid(fmt::format("unknown x-mode {}", mode)));
}

core::AppError too_large_to_read(std::string_view name, std::uintmax_t size) {
  return core::AppError::invalid(
      fmt::format("{} is too large to read in one piece ({} bytes, at most {}): load it through the media scheme",
                  name, size, kMediaReadMaxBytes));
}

// The whole file, for small captures and documents. A recording of many gigabytes would take the process
// down with it, so a file past the cap (checked before and while reading, as it may still grow) is refused.
core::Result<host::Reply> read_capture(const fs::path& path, const std::string& name) {
  auto opened = open_capture(path);
  if (!opened) {
    // A capture the page still lists but that is gone reads as nothing, not as a failure.
    if (opened.error().err == ENOENT) return host::Reply::bytes({});
    return core::fail(opened.error().error(path));
  }
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::fail(core::AppError::io_errno(errno));
  auto expected = static_cast<std::uintmax_t>(std::max<off_t>(st.st_size, 0));
  if (expected > kMediaReadMaxBytes) return core::fail(too_large_to_read(name, expected));
  try {
    std::string bytes(static_cast<size_t>(expected), '\0');
    size_t got = 0;
    for (;;) {
      if (got == bytes.size()) {
        bytes.resize(std::min<size_t>(std::max<size_t>(bytes.size() * 2, 64 * 1024), kMediaReadMaxBytes + 1));
      }
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::fail(core::AppError::io_errno(errno));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
      if (got > kMediaReadMaxBytes) return core::fail(too_large_to_read(name, got));
    }
    bytes.resize(got);
    return host::Reply::bytes(std::move(bytes));
  } catch (const std::bad_alloc&) {
    return core::fail(core::AppError::invalid(
        fmt::format("not enough memory to read {} in one piece: load it through the media scheme", name)));
  }
}

// ---- the box walk ---------------------------------------------------------------------------------

using Span = std::span<const unsigned char>;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint64_t be64(const unsigned char* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

bool box_type_is(const unsigned char* type, std::string_view want) { return std::memcmp(type, want.data(), 4) == 0; }

bool read_exact(int fd, unsigned char* out, std::uint64_t count, std::uint64_t offset) {
  while (count > 0) {
    ssize_t n = ::pread(fd, out, static_cast<size_t>(count), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    out += n;
    count -= static_cast<std::uint64_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Whether `visit` answers true for any child box of `parent` (each child given whole, header included).
// Inside the movie header boxes carry 32-bit sizes only; a size below a header or one running past the
// parent ends the walk of that parent, and only of that parent.
template <class F>
bool any_child(Span parent, const F& visit) {
  size_t pos = 0;
  while (parent.size() - pos >= 8) {
    std::uint32_t size = be32(&parent[pos]);
    if (size < 8 || size > parent.size() - pos) return false;
    if (visit(&parent[pos + 4], parent.subspan(pos, size))) return true;
    pos += size;
  }
  return false;
}

// moov > trak > mdia > hdlr, where the handler type sits after size, type, version and flags, and the
// pre-defined field.
bool moov_has_sound(Span payload) {
  return any_child(payload, [](const unsigned char* type, Span trak) {
    return box_type_is(type, "trak") && any_child(trak.subspan(8), [](const unsigned char* type, Span mdia) {
             return box_type_is(type, "mdia") && any_child(mdia.subspan(8), [](const unsigned char* type, Span hdlr) {
                      return box_type_is(type, "hdlr") && hdlr.size() >= 20 && box_type_is(&hdlr[16], "soun");
                    });
           });
  });
}

}  // namespace

core::VoidResult write_whole_file(const fs::path& path, std::string_view bytes) {
  auto created = core::create_fresh_file(path, 0666);
  if (!created) return core::fail(created.error());
  int fd = *created;
  FdCloser closer(fd);
  if (auto written = write_all(fd, bytes); !written) return written;
  return closer.close();
}

std::optional<bool> mp4_has_sound_track(const fs::path& path) {
  auto opened = open_capture(path);
  if (!opened) return std::nullopt;
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  const auto length = static_cast<std::uint64_t>(st.st_size);

  // Only the top-level box headers are read: the media data, often most of the file, is skipped.
  std::uint64_t offset = 0;
  for (;;) {
    if (length < 8 || offset > length - 8) return std::nullopt;
    unsigned char head[16];
    if (!read_exact(fd, head, 8, offset)) return std::nullopt;
    std::uint64_t size = be32(head);
    std::uint64_t header = 8;
    if (size == 0) {
      size = length - offset;
    } else if (size == 1) {
      if (!read_exact(fd, head + 8, 8, offset + 8)) return std::nullopt;
      size = be64(head + 8);
      header = 16;
    }
    if (size < header) return std::nullopt;
    if (!box_type_is(head + 4, "moov")) {
      if (size > length - offset) return std::nullopt;
      offset += size;
      continue;
    }
    // The first movie header decides.
    const std::uint64_t want = std::min(size - header, kMoovReadMaxBytes);
    std::vector<unsigned char> payload;
    try {
      payload.resize(static_cast<size_t>(want));
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
    if (!read_exact(fd, payload.data(), want, offset + header)) return std::nullopt;
    return moov_has_sound(payload);
  }
}

void register_capture_file_commands(page_api::CommandTable& table) {
  table.add(page_api::async_command(
      "media_write", [](MediaDir& dir, const RawRequest& request) { return media_write(dir, request); },
      State<MediaDir>{}, Raw{}));

  table.add(page_api::async_command(
      "media_read",
      [](host::App& app, const std::string& name, MediaDir& dir, host::Responder& respond) -> page_api::Deferred {
        auto path = media_resolve(dir, name);
        if (!path) {
          respond.err(path.error().to_json());
          return {};
        }
        return page_api::on_blocking_pool(app, respond, "{}",
                                       [path = *path, name] { return read_capture(path, name); });
      },
      AppHandle{}, Arg<std::string>{"name"}, State<MediaDir>{}, Respond{}));

  table.add(page_api::async_command(
      "media_has_audio",
      [](host::App& app, const std::string& name, MediaDir& dir, host::Responder& respond) -> page_api::Deferred {
        auto path = media_resolve(dir, name);
        if (!path) {
          respond.err(path.error().to_json());
          return {};
        }
        return page_api::on_blocking_pool(app, respond, "{}", [path = *path]() -> Json {
          auto sound = mp4_has_sound_track(path);
          return sound ? Json(*sound) : Json(nullptr);
        });
      },
      AppHandle{}, Arg<std::string>{"name"}, State<MediaDir>{}, Respond{}));

  // media_durations {names}: how long each named video plays, in whole milliseconds, read from its header;
  // null for a file that is missing, unreadable or says no length.
  table.add(page_api::async_command(
      "media_durations",
      [](host::App& app, const std::vector<std::string>& names, MediaDir& dir,
         host::Responder& respond) -> page_api::Deferred {
        if (names.size() > kDurationsMaxNames) {
          respond.err(core::AppError::invalid(fmt::format("at most {} names at once", kDurationsMaxNames)).to_json());
          return {};
        }
        std::vector<std::pair<std::string, fs::path>> paths;
        for (const auto& name : names) {
          auto path = media_resolve(dir, name);
          if (!path) {
            respond.err(path.error().to_json());
            return {};
          }
          paths.emplace_back(name, std::move(*path));
        }
        return page_api::on_blocking_pool(app, respond, "{}", [paths = std::move(paths)]() -> Json {
          Json out = Json::object();
          for (const auto& [name, path] : paths) {
            auto seconds = platform::media::media_duration(path);
            out[name] = seconds && *seconds > 0 ? Json(static_cast<std::uint64_t>(std::llround(*seconds * 1000)))
                                                 : Json(nullptr);
          }
          return out;
        });
      },
      AppHandle{}, Arg<std::vector<std::string>>{"names"}, State<MediaDir>{}, Respond{}));
}

}  // namespace kestrovia::media
