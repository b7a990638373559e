#include "config/file_scope.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/log.h"
#include "host/file_body.h"

namespace kestrovia::config {

namespace fs = std::filesystem;

namespace {

// A trailing separator leaves an empty last component; it names the same place.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path) parts.push_back(part.native());
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool inside(const fs::path& entry, bool recursive, const fs::path& path) {
  auto base = components(entry);
  auto parts = components(path);
  if (recursive ? parts.size() <= base.size() : parts.size() != base.size()) return false;
  return std::equal(base.begin(), base.end(), parts.begin());
}

// Only the literal path text counts: "." and ".." are refused before anything could normalise them away.
bool plain_absolute(const fs::path& path) {
  if (!path.is_absolute() || path.native().find('\0') != std::string::npos) return false;
  return std::ranges::none_of(path, [](const fs::path& part) { return part == "." || part == ".."; });
}

// A page chooses the path; keep its control characters from breaking the log line.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

host::HttpResponse status_only(int status) {
  return host::HttpResponse{status, {}, {}};
}

host::HttpResponse refuse(std::string_view path) {
  core::log_warn(kAssetLogTarget, "asset protocol not configured to allow the path: {}", printable(path));
  return status_only(403);
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

enum class RangeKind { Whole, Part, Unsatisfiable };

// One "bytes=" range (the web view asks for these while seeking in a video); anything else, several ranges
// included, is answered with the whole file, which the protocol allows.
RangeKind parse_range(const std::string* header, std::uint64_t size, ByteRange& range) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header || !std::string_view(*header).starts_with(kUnit)) return RangeKind::Whole;
  std::string_view ranges = std::string_view(*header).substr(kUnit.size());
  std::size_t dash = ranges.find('-');
  if (dash == std::string_view::npos || ranges.find(',') != std::string_view::npos) return RangeKind::Whole;
  std::string_view from = ranges.substr(0, dash);
  std::string_view to = ranges.substr(dash + 1);
  if (from.empty()) {  // the last n bytes
    auto n = parse_number(to);
    if (!n) return RangeKind::Whole;
    if (*n == 0 || size == 0) return RangeKind::Unsatisfiable;
    range = {size - std::min(*n, size), size - 1};
    return RangeKind::Part;
  }
  auto first = parse_number(from);
  auto last = to.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : parse_number(to);
  if (!first || !last || *last < *first) return RangeKind::Whole;
  if (*first >= size) return RangeKind::Unsatisfiable;
  range = {*first, std::min(*last, size - 1)};
  return RangeKind::Part;
}

using Fd = core::UniqueFd;

// Opens a path that holds no link (a canonical one) for reading, refusing it should any component have
// become a link since: openat2 checks every component, older kernels (or a filter that refuses the call)
// only the last. O_NONBLOCK keeps a FIFO from hanging the open; the caller refuses it right after.
Fd open_without_links(const fs::path& path) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  open_how how{};
  how.flags = kFlags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof(how));
  if (fd >= 0) return Fd(static_cast<int>(fd));
  if (errno != ENOSYS && errno != EPERM) return Fd();
  return Fd(::open(path.c_str(), kFlags));
}

}  // namespace

FileScope::FileScope(const core::Paths& paths) {
  for (std::string_view pattern : kAssetScopePatterns) {
    auto expand = [&](std::string_view var, const fs::path& dir) -> std::optional<fs::path> {
      if (!pattern.starts_with(var)) return std::nullopt;
      return dir / pattern.substr(var.size());
    };
    auto full = expand("$APPDATA/", paths.data_dir);
    if (!full) full = expand("$APPCACHE/", paths.cache_dir);
    if (!full) continue;
    std::string text = full->native();
    bool recursive = text.ends_with("/**");
    if (recursive) text.resize(text.size() - 3);
    add(text, recursive);
  }
}

bool FileScope::add(const fs::path& path, bool recursive) {
  if (!path.is_absolute() || path.native().find('\0') != std::string::npos) return false;
  fs::path normal = path.lexically_normal();
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  std::unique_lock lock(mutex_);
  entries_.push_back({std::move(normal), recursive});
  return true;
}

bool FileScope::allow_directory(const fs::path& dir) {
  return add(dir, true);
}

bool FileScope::allow_file(const fs::path& file) {
  return add(file, false);
}

void FileScope::withdraw_directory(const fs::path& dir) {
  if (!dir.is_absolute()) return;
  fs::path normal = dir.lexically_normal();
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  std::unique_lock lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.recursive && e.path == normal; });
}

std::vector<FileScope::Entry> FileScope::snapshot() const {
  std::shared_lock lock(mutex_);
  return entries_;
}

bool FileScope::allows(const fs::path& path) const {
  if (!plain_absolute(path)) return false;
  std::shared_lock lock(mutex_);
  return std::ranges::any_of(entries_, [&](const Entry& e) { return inside(e.path, e.recursive, path); });
}

std::vector<std::string> FileScope::patterns() const {
  std::vector<std::string> out;
  for (const Entry& e : snapshot()) out.push_back(e.recursive ? (e.path / "**").native() : e.path.native());
  return out;
}

host::HttpResponse FileScope::serve(const host::HttpRequest& request) const {
  try {
    return serve_file(request);
  } catch (const std::exception& e) {
    core::log_warn(kAssetLogTarget, "asset protocol: {}: {}", printable(request.path), e.what());
    return status_only(500);
  }
}

host::HttpResponse FileScope::serve_file(const host::HttpRequest& request) const {
  const fs::path requested(request.path);
  if (!allows(requested)) return refuse(request.path);

  // A link inside the scope may point anywhere; what is read must itself lie inside the scope, compared against
  // the entries' own resolved forms (the data folder may sit below a linked home).
  std::error_code ec;
  fs::path real = fs::canonical(requested, ec);
  if (ec) return status_only(404);
  bool real_inside = std::ranges::any_of(snapshot(), [&](const Entry& e) {
    std::error_code entry_ec;
    fs::path base = fs::weakly_canonical(e.path, entry_ec);
    return !entry_ec && inside(base, e.recursive, real);
  });
  if (!real_inside) return refuse(request.path);

  Fd fd = open_without_links(real);
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return status_only(404);
  // Reads of the file wait as usual from here on.
  if (int status = ::fcntl(fd.get(), F_GETFL); status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
    return status_only(500);
  const auto size = static_cast<std::uint64_t>(st.st_size);

  host::HttpResponse response;
  // The application's own pages may read the pixels of what they load (a subject mask drawn onto a picture is
  // saved as a new capture); pages of any other origin may still only show it.
  response.headers = {{"Content-Type", std::string(asset_content_type(real))},
                      {"Accept-Ranges", "bytes"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Access-Control-Allow-Origin", std::string(kPagesOrigin)}};
  ByteRange range{0, size == 0 ? 0 : size - 1};
  switch (parse_range(host::find_header(request.headers, "Range"), size, range)) {
    case RangeKind::Unsatisfiable:
      return host::HttpResponse{416, {{"Content-Range", fmt::format("bytes */{}", size)}}, {}};
    case RangeKind::Part:
      response.status = 206;
      response.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
      break;
    case RangeKind::Whole: break;
  }
  if (size > 0) {
    auto source = std::make_shared<host::FileWindowSource>(std::move(fd), range.first, range.last - range.first + 1,
                                                           kAssetLogTarget, "asset protocol", printable(request.path));
    // The source has logged the failure already.
    if (!source->read_first_block()) return status_only(500);
    response.stream = std::move(source);
  }
  return response;
}

std::string_view asset_content_type(const fs::path& path) {
  std::string ext = path.extension().native();
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},     {".gif", "image/gif"},
      {".webp", "image/webp"}, {".mp4", "video/mp4"},         {".mov", "video/quicktime"}, {".m4v", "video/x-m4v"},
      {".webm", "video/webm"}, {".json", "application/json"}, {".txt", "text/plain"},
  };
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

core::VoidResult allow_folder_for_pages(core::StateRegistry& states, const std::filesystem::path& folder) {
  auto scope = states.try_get<FileScope>();
  if (!scope) return core::fail(core::AppError::shell("the file-access scope is not set up"));
  if (!scope->allow_directory(folder)) return core::fail(core::AppError::shell("the path is not absolute"));
  return {};
}

void withdraw_folder_for_pages(core::StateRegistry& states, const std::filesystem::path& folder) {
  if (auto scope = states.try_get<FileScope>()) scope->withdraw_directory(folder);
}

}  // namespace kestrovia::config
