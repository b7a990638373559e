// The updater: the feed, the signed archive and the replacement of the running copy's files.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/app_config.h"
#include "core/log.h"
#include "services/downloads.h"
#include "services/minisign.h"
#include "services/updates.h"

namespace kestrovia::services {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchiveName = "update.archive";

std::unexpected<UpdaterError> signature_error(std::string message) {
  return std::unexpected(UpdaterError{true, std::move(message)});
}
std::unexpected<UpdaterError> other_error(std::string message) {
  return std::unexpected(UpdaterError{false, std::move(message)});
}

int compare_identifiers(std::string_view a, std::string_view b) {
  auto numeric = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  bool na = numeric(a), nb = numeric(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  if (na != nb) return na ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

int compare_pre_release(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  while (true) {
    auto da = a.find('.'), db = b.find('.');
    int c = compare_identifiers(a.substr(0, da), b.substr(0, db));
    if (c != 0) return c;
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return 0;
      return da == std::string_view::npos ? -1 : 1;
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

// An archive entry's path relative to the install folder, or none when it would land outside it.
std::optional<fs::path> safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path out;
  std::string_view rest = name;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

struct ArchiveReader {
  archive* a = archive_read_new();
  explicit ArchiveReader(const fs::path& file) {
    archive_read_support_filter_all(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_zip(a);
    ok = archive_read_open_filename(a, file.c_str(), 1 << 16) == ARCHIVE_OK;
  }
  ~ArchiveReader() { archive_read_free(a); }
  bool ok = false;
  std::string error() const { return archive_error_string(a) ? archive_error_string(a) : "the archive cannot be read"; }
};

struct Planned {
  fs::path relative;
  bool directory = false;
};

// First pass: every entry is a plain file or folder inside the install folder, or nothing is installed.
std::expected<std::vector<Planned>, UpdaterError> plan(const fs::path& archive_file) {
  ArchiveReader reader(archive_file);
  if (!reader.ok) return other_error(reader.error());
  std::vector<Planned> out;
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(reader.a, &entry)) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(entry);
    std::string shown = name ? name : "";
    auto relative = safe_relative(shown);
    if (!relative) return other_error(fmt::format("the archive entry {} would land outside the install folder", shown));
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
      return other_error(fmt::format("the archive entry {} is a link", shown));
    }
    auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR) {
      return other_error(fmt::format("the archive entry {} is not a plain file", shown));
    }
    out.push_back({*relative, type == AE_IFDIR});
  }
  if (rc != ARCHIVE_EOF) return other_error(reader.error());
  return out;
}

std::expected<void, UpdaterError> write_entry_data(archive* a, const fs::path& to, mode_t mode) {
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return other_error(fmt::format("{}: {}", to.string(), std::strerror(errno)));
  const void* buffer;
  size_t size;
  la_int64_t offset;
  int rc;
  while ((rc = archive_read_data_block(a, &buffer, &size, &offset)) == ARCHIVE_OK) {
    if (::lseek(fd, offset, SEEK_SET) < 0) break;
    const char* p = static_cast<const char*>(buffer);
    while (size > 0) {
      ssize_t n = ::write(fd, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return other_error(fmt::format("{}: {}", to.string(), std::strerror(errno)));
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
  }
  if (rc != ARCHIVE_EOF) {
    ::close(fd);
    return other_error(archive_error_string(a) ? archive_error_string(a) : "the archive cannot be read");
  }
  // The file must be whole on the disk before it takes an installed name.
  if (::fsync(fd) != 0 || ::close(fd) != 0)
    return other_error(fmt::format("{}: {}", to.string(), std::strerror(errno)));
  return {};
}

mode_t safe_mode(archive_entry* entry) {
  return static_cast<mode_t>(archive_entry_perm(entry) & 0755) | 0600;
}

// Second pass: the files into a staging folder inside the install folder (same file system, so each move
// into place is one rename).
std::expected<void, UpdaterError> extract(const fs::path& archive_file, const fs::path& staging) {
  ArchiveReader reader(archive_file);
  if (!reader.ok) return other_error(reader.error());
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(reader.a, &entry)) == ARCHIVE_OK) {
    auto relative = safe_relative(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
    if (!relative) return other_error("the archive changed while it was installed");
    std::error_code ec;
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      fs::create_directories(staging / *relative, ec);
      if (ec) return other_error(ec.message());
      continue;
    }
    fs::create_directories((staging / *relative).parent_path(), ec);
    if (ec) return other_error(ec.message());
    if (auto written = write_entry_data(reader.a, staging / *relative, safe_mode(entry)); !written) return written;
  }
  if (rc != ARCHIVE_EOF) return other_error(reader.error());
  return {};
}

bool inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  auto r = fs::weakly_canonical(root, ec);
  auto p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto rel = p.lexically_relative(r);
  return !rel.empty() && *rel.begin() != "..";
}

std::expected<void, UpdaterError> install_prefix(const fs::path& root, const fs::path& archive_file,
                                                 const std::vector<Planned>& planned) {
  fs::path staging = root / fmt::format(".kestrovia-update-{}", random_uuid());
  std::error_code ec;
  fs::create_directory(staging, ec);
  if (ec) return other_error(fmt::format("{}: {}", root.string(), ec.message()));
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{staging};
  if (auto done = extract(archive_file, staging); !done) return done;
  for (const auto& p : planned) {
    auto target = root / p.relative;
    if (!inside(root, target))
      return other_error(fmt::format("{} would land outside the install folder", p.relative.string()));
    if (p.directory) {
      fs::create_directories(target, ec);
      if (ec) return other_error(fmt::format("{}: {}", target.string(), ec.message()));
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return other_error(fmt::format("{}: {}", target.parent_path().string(), ec.message()));
    if (::rename((staging / p.relative).c_str(), target.c_str()) != 0) {
      return other_error(fmt::format("{}: {}", target.string(), std::strerror(errno)));
    }
  }
  return {};
}

std::expected<void, UpdaterError> install_single_file(const fs::path& appimage, const fs::path& archive_file,
                                                      const std::vector<Planned>& planned) {
  size_t files = std::count_if(planned.begin(), planned.end(), [](const Planned& p) { return !p.directory; });
  if (files != 1) return other_error("the archive must hold exactly one file for this installation");
  ArchiveReader reader(archive_file);
  if (!reader.ok) return other_error(reader.error());
  archive_entry* entry = nullptr;
  fs::path part = appimage.parent_path() / fmt::format(".{}.{}.part", appimage.filename().string(), random_uuid());
  while (archive_read_next_header(reader.a, &entry) == ARCHIVE_OK) {
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    if (auto written = write_entry_data(reader.a, part, 0755); !written) {
      ::unlink(part.c_str());
      return written;
    }
    if (::rename(part.c_str(), appimage.c_str()) != 0) {
      int err = errno;
      ::unlink(part.c_str());
      return other_error(fmt::format("{}: {}", appimage.string(), std::strerror(err)));
    }
    return {};
  }
  return other_error(reader.error());
}

}  // namespace

bool version_newer(std::string_view candidate, std::string_view current) {
  auto a = config::parse_semver(candidate);
  auto b = config::parse_semver(current);
  if (!a || !b) return false;
  if (a->major != b->major) return a->major > b->major;
  if (a->minor != b->minor) return a->minor > b->minor;
  if (a->patch != b->patch) return a->patch > b->patch;
  return compare_pre_release(a->pre_release, b->pre_release) > 0;
}

UpdaterConfig updater_config_for_running_copy(const core::Paths& paths) {
  auto settings = config::updater_settings();
  UpdaterConfig c;
  c.current_version = std::string(config::kVersion);
  c.feed_url = config::resolve_update_url(settings.feed_urls.front(), config::update_target(), config::update_arch(),
                                          c.current_version);
  c.public_key = settings.public_key;
  c.http.connect_timeout = std::chrono::seconds(15);
  c.http.idle_timeout = std::chrono::seconds(30);
  c.staging = paths.cache_dir / "updates";
  if (const char* root = std::getenv("KESTROVIA_INSTALL_ROOT"); root && *root) {
    c.install_root = root;
  } else if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
    c.appimage = fs::path(appimage);
    c.install_root = fs::path(appimage).parent_path();
  } else {
    // <prefix>/bin/kestrovia: the prefix is two levels up.
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    c.install_root = ec ? fs::path() : exe.parent_path().parent_path();
  }
  return c;
}

core::Result<FeedAnswer> updater_check(const UpdaterConfig& config, const core::http::Headers& headers) {
  core::http::Request request;
  request.url = config.feed_url;
  request.headers = headers;
  request.headers.emplace_back("Accept", "application/json");
  auto options = config.http;
  options.max_body = 1 << 20;
  auto answer = core::http::Client(options).send(request);
  if (!answer) return core::fail(core::AppError::network(answer.error().message));
  if (answer->head.status == 204) return NothingNewer{};
  if (answer->head.status != 200) {
    return core::fail(core::AppError::network(fmt::format("the update feed answered {}", answer->head.status_text())));
  }
  auto json = core::parse_json(answer->body);
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!json || !json->is_object()) return std::nullopt;
    auto it = json->find(key);
    if (it == json->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text("version");
  auto url = text("url");
  auto signature = text("signature");
  if (!version || !url || !signature) return core::fail(core::AppError::json("the update feed's answer is malformed"));
  if (!version_newer(*version, config.current_version)) return NothingNewer{};
  return FeedUpdate{*version, text("notes").value_or(""), *url, *signature};
}

std::expected<fs::path, UpdaterError> updater_download(
    const UpdaterConfig& config, const FeedUpdate& update, const core::http::Headers& headers,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress, core::http::AbortFlag abort) {
  auto key = minisign_parse_key(config.public_key);
  if (!key) return signature_error(key.error().message);
  std::error_code ec;
  fs::create_directories(config.staging, ec);
  if (ec) return other_error(fmt::format("{}: {}", config.staging.string(), ec.message()));
  fs::path final_path = config.staging / kArchiveName;
  fs::path part = config.staging / fmt::format(".{}.{}.part", kArchiveName, random_uuid());
  struct PartGuard {
    fs::path path;
    bool keep = false;
    ~PartGuard() {
      if (!keep) ::unlink(path.c_str());
    }
  } guard{part};
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return other_error(fmt::format("{}: {}", part.string(), std::strerror(errno)));
  struct FdGuard {
    int fd;
    ~FdGuard() {
      if (fd >= 0) ::close(fd);
    }
  } fd_guard{fd};

  auto options = config.http;
  options.follow_redirects = true;
  options.max_body = config.max_archive_bytes;
  core::http::Client client(options);
  core::http::Request request;
  request.url = update.url;
  request.headers = headers;
  request.abort = std::move(abort);
  std::optional<std::uint64_t> announced;
  std::optional<std::string> bad_status;
  std::uint64_t received = 0;
  core::http::Sink sink;
  sink.on_head = [&](const core::http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      bad_status = head.status_text();
      return false;
    }
    if (const auto* length = core::http::find_header(head.headers, "Content-Length")) {
      std::uint64_t n = 0;
      auto [end, err] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (err == std::errc() && end == length->data() + length->size()) announced = n;
    }
    return true;
  };
  sink.on_data = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        sink.why = std::strerror(errno);
        return false;
      }
      received += static_cast<std::uint64_t>(n);
      if (progress) progress(static_cast<std::uint64_t>(n), announced);
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  auto head = client.stream(request, sink);
  if (bad_status) return other_error(fmt::format("the server answered {}", *bad_status));
  if (!head) return other_error(head.error().message);
  if (announced && *announced != received) {
    return other_error(fmt::format("the archive stopped at {} of {} bytes", received, *announced));
  }
  if (::fsync(fd) != 0) return other_error(std::strerror(errno));
  ::close(fd);
  fd_guard.fd = -1;
  if (auto verified = minisign_verify_file(*key, part, update.signature); !verified) {
    return signature_error(verified.error().message);
  }
  if (::rename(part.c_str(), final_path.c_str()) != 0) return other_error(std::strerror(errno));
  guard.keep = true;
  return final_path;
}

std::expected<void, UpdaterError> updater_install(const UpdaterConfig& config, const fs::path& archive,
                                                  const std::string& signature) {
  // The archive is checked again here: nothing from it is written before its signature holds.
  auto key = minisign_parse_key(config.public_key);
  if (!key) return signature_error(key.error().message);
  if (auto verified = minisign_verify_file(*key, archive, signature); !verified) {
    return signature_error(verified.error().message);
  }
  if (config.install_root.empty()) return other_error("the install folder is unknown");
  auto planned = plan(archive);
  if (!planned) return std::unexpected(planned.error());
  if (config.appimage) return install_single_file(*config.appimage, archive, *planned);
  return install_prefix(config.install_root, archive, *planned);
}

}  // namespace kestrovia::services
