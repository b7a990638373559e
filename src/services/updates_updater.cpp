// The updater: the feed, the signed archive and the replacement of the running copy's files.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "config/app_config.h"
#include "core/log.h"
#include "services/downloads.h"
#include "services/minisign.h"
#include "services/updates.h"

namespace kestrovia::services {

namespace fs = std::filesystem;

namespace {

// Fetches and applies updates with blocking calls: it asks the feed for a newer version, streams
// the archive to a part file, and checks its minisign signature and the version that signature
// names before giving it a final name. Installing checks the signature again, then reads the
// archive twice. The first pass, `plan`, checks every entry's name, type, uniqueness and declared
// size. The second writes the files: a prefix install unpacks everything into a hidden staging
// folder in the install folder and renames each file into place through `Placement`, which sets
// replaced files aside and restores them on failure. An AppImage install writes its one file
// beside the target and renames it over, and both kinds write through `write_entry_data` under a
// `Budget` bounded by the unpacked limit and the free space. `updater_sweep` removes the staging
// folders and part files an interrupted install left behind.
constexpr std::string_view kArchiveName = "update.archive";

// The flag separates signature failures from all others, so callers can report an unverified
// archive apart from network or disk trouble.
std::unexpected<UpdaterError> signature_error(std::string message) {
  return std::unexpected(UpdaterError{true, std::move(message)});
}
std::unexpected<UpdaterError> other_error(std::string message) {
  return std::unexpected(UpdaterError{false, std::move(message)});
}

// Semantic-version rules for one pre-release identifier. All-digit identifiers compare as numbers
// and rank below any alphanumeric one; the rest compare byte by byte. For example, "9" against
// "10" gives -1, and "alpha" against "1" gives 1.
int compare_identifiers(std::string_view a, std::string_view b) {
  auto numeric = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  bool na = numeric(a), nb = numeric(b);
  if (na && nb) {
    // Comparing lengths first lets numbers of any length be ordered without parsing them: the
    // longer digit string is larger, and equal lengths order the same as text.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  if (na != nb) return na ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

// A version with no pre-release outranks one with any, so "1.0.0" is newer than "1.0.0-rc.1".
int compare_pre_release(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  while (true) {
    auto da = a.find('.'), db = b.find('.');
    int c = compare_identifiers(a.substr(0, da), b.substr(0, db));
    if (c != 0) return c;
    // When one list runs out and every identifier so far was equal, the shorter list is smaller.
    // For "alpha" against "alpha.1", `da` is npos and `db` is 5, so the result is -1.
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return 0;
      return da == std::string_view::npos ? -1 : 1;
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

// The sweep removes only folders whose names are this prefix followed by exactly a UUID, so
// nothing else in the install folder is ever taken for leftovers.
constexpr std::string_view kStagingPrefix = ".kestrovia-update-";

// An archive entry's path relative to the install folder, or none when it would land outside it. The
// install folder itself ("./", which `tar -C prefix .` writes first) is the empty path.
std::optional<fs::path> safe_relative(std::string_view name) {
  // Absolute names and any ".." segment are refused; "." and empty segments, as in "a//b" or a
  // trailing slash, are skipped. For example, "./bin/kestrovia" gives "bin/kestrovia", "./" gives
  // the empty path and "a/../b" gives none.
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
  return out;
}

// Accepts only the 36-character lowercase form with hyphens at positions 8, 13, 18 and 23.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// libarchive turns entry names into the thread's locale; in the "C" locale of a session that set none,
// every name beyond ASCII fails. Archives are read with UTF-8 names whatever the process's locale.
class Utf8Names {
 public:
  // If the UTF-8 locale cannot be made, `utf8_` stays null and nothing is switched, so names are
  // converted in whatever locale the thread already had. `uselocale` changes this thread only.
  Utf8Names() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    if (utf8_) previous_ = ::uselocale(utf8_);
  }
  ~Utf8Names() {
    if (!utf8_) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t utf8_;
  // Restored by the destructor, and only when the switch was made; it then holds what `uselocale`
  // returned.
  locale_t previous_ = LC_GLOBAL_LOCALE;
};

struct ArchiveReader {
  Utf8Names names;  // first in, last out: the archive converts names until it is freed
  archive* a = archive_read_new();
  explicit ArchiveReader(const fs::path& file) {
    archive_read_support_filter_all(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_zip(a);
    // The file is read in 64 KiB blocks. On failure `ok` stays false and `error()` still reports
    // libarchive's message; the destructor frees the handle either way.
    ok = archive_read_open_filename(a, file.c_str(), 1 << 16) == ARCHIVE_OK;
  }
  ~ArchiveReader() { archive_read_free(a); }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  bool ok = false;
  std::string error() const { return archive_error_string(a) ? archive_error_string(a) : "the archive cannot be read"; }
};

// One archive entry as `plan` accepted it, in archive order; the install steps walk this list to
// create folders and move files.
struct Planned {
  fs::path relative;
  bool directory = false;
};

struct Plan {
  std::vector<Planned> entries;
  std::uint64_t unpacked = 0;  // the files' lengths in all, as the archive declares them
};

// The unpacked-size error shared by `plan` and `write_entry_data`.
std::unexpected<UpdaterError> too_large(std::uint64_t limit) {
  return other_error(fmt::format("the archive unpacks to more than {} bytes", limit));
}

// First pass: every entry is a plain file or folder inside the install folder, no name is used twice and
// the whole fits the limit, or nothing is installed.
std::expected<Plan, UpdaterError> plan(const fs::path& archive_file, std::uint64_t limit) {
  // The archive gets its own reader here, and `extract` opens another one later, so the two passes
  // read the file independently.
  ArchiveReader reader(archive_file);
  if (!reader.ok) return other_error(reader.error());
  Plan out;
  std::set<fs::path> files, folders;
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(reader.a, &entry)) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(entry);
    std::string shown = name ? name : "";
    auto relative = safe_relative(shown);
    auto outside = [&] {
      return other_error(fmt::format("the archive entry {} would land outside the install folder", shown));
    };
    if (!relative) return outside();
    // Links are refused whatever file type the entry reports.
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
      return other_error(fmt::format("the archive entry {} is a link", shown));
    }
    auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR) {
      return other_error(fmt::format("the archive entry {} is not a plain file", shown));
    }
    bool directory = type == AE_IFDIR;
    // Only a folder may have the empty path, which is the install folder itself; a file there
    // would replace the folder.
    if (relative->empty()) {
      if (directory) continue;  // the install folder itself
      return outside();
    }
    // One name, one thing: a file named twice, or a name that is both a file and a folder, could only be
    // installed by replacing what was put in place a moment before.
    std::optional<fs::path> clash;
    // Each parent of an entry is recorded as a folder even if the archive never lists it. So for a
    // file "bin" followed by "bin/x", the walk over "bin/x" finds "bin" among the files and
    // reports it. A repeated folder entry is not a clash.
    if (files.contains(*relative) || (!directory && folders.contains(*relative))) clash = *relative;
    for (auto parent = relative->parent_path(); !parent.empty(); parent = parent.parent_path()) {
      if (!clash && files.contains(parent)) clash = parent;
      folders.insert(parent);
    }
    if (clash) return other_error(fmt::format("the archive names {} twice", clash->string()));
    (directory ? folders : files).insert(*relative);
    // Only declared sizes are counted here; data an entry writes beyond its declared size is
    // caught later by the `Budget` in `write_entry_data`.
    if (!directory && archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
      // Written as a subtraction because `out.unpacked` never exceeds `limit`, so nothing can
      // overflow. For example, with a 4 GiB limit, 3 GiB counted and a 2 GiB file, 2 GiB exceeds
      // the 1 GiB left, so the plan fails.
      if (size > limit - out.unpacked) return too_large(limit);
      out.unpacked += size;
    }
    out.entries.push_back({*relative, directory});
  }
  // A warning or fatal header read also ends the loop, and any result but end-of-archive fails the
  // whole plan.
  if (rc != ARCHIVE_EOF) return other_error(reader.error());
  return out;
}

// What the files written so far may still take: the limit, or the free space of the file system.
struct Budget {
  // Set to the smaller of the unpacked limit and the free space; `used` grows by each file's final
  // length.
  std::uint64_t limit = 0;
  std::uint64_t used = 0;
};

// If statvfs fails, the space counts as unbounded, so only the configured limit applies. The free
// space is the blocks available to unprivileged users times the fragment size.
std::uint64_t free_space(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// The entry's data written where the archive places it, so the holes of a sparse file stay holes, and the
// file then given the entry's length, so a hole at its end is kept too.
std::expected<void, UpdaterError> write_entry_data(archive* a, archive_entry* entry, const fs::path& to, mode_t mode,
                                                   Budget& budget) {
  // The mode applies only when the file is created, and the process umask still narrows it.
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return other_error(fmt::format("{}: {}", to.string(), std::strerror(errno)));
  struct FdGuard {
    int fd;
    ~FdGuard() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};
  auto system_error = [&] { return other_error(fmt::format("{}: {}", to.string(), std::strerror(errno))); };
  std::uint64_t length = 0;
  // `length` is the highest end written so far, and only growth beyond it is charged to the
  // budget. With a limit of 100 and 60 used, a block at offset 30 of size 20 ends at 50, which
  // exceeds the 40 left, so the entry fails.
  auto grow_to = [&](std::uint64_t end) {
    if (end <= length) return true;
    if (end > budget.limit - budget.used) return false;
    length = end;
    return true;
  };
  const void* buffer;
  size_t size;
  la_int64_t offset;
  int rc;
  while ((rc = archive_read_data_block(a, &buffer, &size, &offset)) == ARCHIVE_OK) {
    // A negative offset, or one whose end would overflow, is refused before any arithmetic on it.
    if (offset < 0 || static_cast<std::uint64_t>(offset) > UINT64_MAX - size) {
      return other_error("the archive cannot be read");
    }
    auto at = static_cast<std::uint64_t>(offset);
    if (!grow_to(at + size)) return too_large(budget.limit);
    const char* p = static_cast<const char*>(buffer);
    while (size > 0) {
      // Writing at the block's own offset leaves skipped ranges as holes. Partial writes continue
      // from where they stopped, and EINTR is retried.
      ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return system_error();
      p += n;
      at += static_cast<std::uint64_t>(n);
      size -= static_cast<size_t>(n);
    }
  }
  if (rc != ARCHIVE_EOF) {
    return other_error(archive_error_string(a) ? archive_error_string(a) : "the archive cannot be read");
  }
  // A declared size beyond the last data block still counts as the file's length, so a trailing
  // hole is charged to the budget too.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
      !grow_to(static_cast<std::uint64_t>(archive_entry_size(entry)))) {
    return too_large(budget.limit);
  }
  // Sets the file to exactly `length`, creating the trailing hole if there is one.
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return system_error();
  // The logical length is what gets counted, not the blocks a sparse file actually takes.
  budget.used += length;
  // The file must be whole on the disk before it takes an installed name.
  if (::fsync(fd) != 0) return system_error();
  // The guard is disarmed before `close`, so a failing close is reported once and never attempted
  // a second time.
  guard.fd = -1;
  if (::close(fd) != 0) return system_error();
  return {};
}

// Keeps only the owner's rwx and the group's and others' r-x bits, and always adds owner
// read/write. For example, 04777 becomes 0755 and 0444 becomes 0644.
mode_t safe_mode(archive_entry* entry) {
  return static_cast<mode_t>(archive_entry_perm(entry) & 0755) | 0600;
}

// Second pass: the files into a staging folder inside the install folder (same file system, so each move
// into place is one rename).
std::expected<void, UpdaterError> extract(const fs::path& archive_file, const fs::path& staging, Budget& budget) {
  // A second read of the same archive; `plan` has already vetted it, so a name that now fails the
  // checks means the file differs from what was planned.
  ArchiveReader reader(archive_file);
  if (!reader.ok) return other_error(reader.error());
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(reader.a, &entry)) == ARCHIVE_OK) {
    auto relative = safe_relative(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
    if (!relative) return other_error("the archive changed while it was installed");
    std::error_code ec;
    // Folder entries only create folders, which may already exist; every other entry is written as
    // a file at its planned path.
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      if (!relative->empty()) fs::create_directories(staging / *relative, ec);
      if (ec) return other_error(ec.message());
      continue;
    }
    // A file entry with an empty name would be the install folder itself, which `plan` refused.
    if (relative->empty()) return other_error("the archive changed while it was installed");
    fs::create_directories((staging / *relative).parent_path(), ec);
    if (ec) return other_error(ec.message());
    if (auto written = write_entry_data(reader.a, entry, staging / *relative, safe_mode(entry), budget); !written) {
      return written;
    }
  }
  if (rc != ARCHIVE_EOF) return other_error(reader.error());
  return {};
}

// `weakly_canonical` resolves links in the existing part of each path, so a target under a linked
// folder that leads out of the root is refused. The root itself gives an empty relative path,
// which counts as outside. For example, root /opt/k and target /opt/k/bin/x give "bin/x", which is
// inside.
bool inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  auto r = fs::weakly_canonical(root, ec);
  auto p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto rel = p.lexically_relative(r);
  return !rel.empty() && *rel.begin() != "..";
}

// The moves of one installation into the install folder. Each replaced file is first set aside; unless
// the installation is committed, every file set aside goes back, every new file and folder goes away,
// so a failure part-way leaves the installed files as they were.
class Placement {
 public:
  explicit Placement(fs::path root) : root_(std::move(root)) {}
  // Any early return from the install unwinds through here, putting back every move made so far.
  ~Placement() {
    if (!committed_) undo();
  }
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;

  // The folders down to `folder` that are missing.
  std::expected<void, UpdaterError> folder(const fs::path& folder) {
    // Walks the folder's components below the root and creates each missing one, recording it for
    // undo. `stat` follows links, so a link to a folder counts as a folder, while an existing
    // non-folder fails with ENOTDIR.
    fs::path at = root_;
    for (const auto& part : folder.lexically_relative(root_)) {
      if (part.empty() || part == ".") continue;
      at /= part;
      struct stat st {};
      if (::stat(at.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return other_error(fmt::format("{}: {}", at.string(), std::strerror(ENOTDIR)));
        continue;
      }
      // Only a missing component leads to `mkdir`; any other `stat` error, or a failed `mkdir`, is
      // reported with errno. The mode 0777 is then narrowed by the umask.
      if (errno != ENOENT || ::mkdir(at.c_str(), 0777) != 0) {
        return other_error(fmt::format("{}: {}", at.string(), std::strerror(errno)));
      }
      made_.push_back(at);
    }
    return {};
  }

  // `fresh` moved to `target`; a file already there is first moved to `aside`.
  std::expected<void, UpdaterError> file(const fs::path& fresh, const fs::path& target, const fs::path& aside) {
    auto system_error = [](const fs::path& p) {
      return other_error(fmt::format("{}: {}", p.string(), std::strerror(errno)));
    };
    struct stat st {};
    // `lstat` does not follow a link at the target, so such a link is itself set aside and
    // replaced. A folder at the target is refused.
    bool existed = ::lstat(target.c_str(), &st) == 0;
    if (!existed && errno != ENOENT) return system_error(target);
    if (existed && S_ISDIR(st.st_mode)) return other_error(fmt::format("{} is a folder", target.string()));
    if (existed) {
      std::error_code ec;
      fs::create_directories(aside.parent_path(), ec);
      if (ec) return other_error(fmt::format("{}: {}", aside.parent_path().string(), ec.message()));
      // The aside path lies under the staging folder on the same file system, so setting the file
      // aside is a single rename.
      if (::rename(target.c_str(), aside.c_str()) != 0) return system_error(target);
    }
    // The move is recorded before the rename into place, so if that rename fails, undo still moves
    // the set-aside file back; `placed` records whether the new file got there.
    moves_.push_back({target, existed ? std::optional<fs::path>(aside) : std::nullopt, false});
    if (::rename(fresh.c_str(), target.c_str()) != 0) return system_error(target);
    moves_.back().placed = true;
    return {};
  }

  void commit() { committed_ = true; }

 private:
  struct Move {
    fs::path target;
    std::optional<fs::path> aside;
    bool placed = false;
  };

  // Moves are undone newest first. A set-aside file is renamed back over the target, which also
  // removes the new one; a new file with nothing set aside is unlinked if it was placed. Failures
  // are only logged, since undo runs from a destructor.
  void undo() {
    for (auto it = moves_.rbegin(); it != moves_.rend(); ++it) {
      bool back = it->aside ? ::rename(it->aside->c_str(), it->target.c_str()) == 0
                            : !it->placed || ::unlink(it->target.c_str()) == 0;
      if (!back) {
        core::log_error(kUpdatesTarget, "updates: {} could not be put back: {}", it->target.string(),
                        std::strerror(errno));
      }
    }
    // Folders are removed newest first, so children go before their parents; `rmdir` removes only
    // empty ones, so a folder still holding files is left in place.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
  }

  fs::path root_;
  std::vector<Move> moves_;
  std::vector<fs::path> made_;
  bool committed_ = false;
};

std::expected<void, UpdaterError> install_prefix(const fs::path& root, const fs::path& archive_file,
                                                 const Plan& planned, Budget& budget) {
  // The staging folder sits inside the install folder, so every move is a same-file-system rename,
  // and its name has the shape `updater_sweep` removes after a crash.
  fs::path staging = root / fmt::format("{}{}", kStagingPrefix, random_uuid());
  std::error_code ec;
  fs::create_directory(staging, ec);
  if (ec) return other_error(fmt::format("{}: {}", root.string(), ec.message()));
  // The staging folder, including "old" with the replaced files, is removed on every return.
  // `placement` is declared later and so destroyed first: on failure the set-aside files are moved
  // back before this removal runs.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{staging};
  // Every file is unpacked before the first one moves; the replaced ones wait in "old" until all are in.
  fs::path fresh = staging / "new", kept = staging / "old";
  fs::create_directory(fresh, ec);
  if (ec) return other_error(fmt::format("{}: {}", fresh.string(), ec.message()));
  // Everything is unpacked before anything moves, so a bad entry or a full disk fails while the
  // installed files are still untouched.
  if (auto done = extract(archive_file, fresh, budget); !done) return done;
  Placement placement(root);
  for (const auto& p : planned.entries) {
    auto target = root / p.relative;
    if (!inside(root, target))
      return other_error(fmt::format("{} would land outside the install folder", p.relative.string()));
    // A folder entry needs its own folder; a file entry needs its parent.
    if (auto made = placement.folder(p.directory ? target : target.parent_path()); !made) return made;
    if (p.directory) continue;
    if (auto placed = placement.file(fresh / p.relative, target, kept / p.relative); !placed) return placed;
  }
  // Only after every file is placed does the install stop being undone; the cleanup then discards
  // the old files.
  placement.commit();
  return {};
}

std::expected<void, UpdaterError> install_single_file(const fs::path& appimage, const fs::path& archive_file,
                                                      const Plan& planned, Budget& budget) {
  // Folder entries are allowed, but exactly one regular file must be present to replace the
  // AppImage.
  size_t files =
      std::count_if(planned.entries.begin(), planned.entries.end(), [](const Planned& p) { return !p.directory; });
  if (files != 1) return other_error("the archive must hold exactly one file for this installation");
  ArchiveReader reader(archive_file);
  if (!reader.ok) return other_error(reader.error());
  archive_entry* entry = nullptr;
  // The part file sits beside the AppImage, so the final rename is a same-file-system replace. Its
  // name, ".<AppImage name>.<uuid>.part", has the shape `updater_sweep` looks for.
  fs::path part = appimage.parent_path() / fmt::format(".{}.{}.part", appimage.filename().string(), random_uuid());
  // The first regular entry is written with mode 0755, since the file is new, and renamed over the
  // AppImage in one step.
  while (archive_read_next_header(reader.a, &entry) == ARCHIVE_OK) {
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    if (auto written = write_entry_data(reader.a, entry, part, 0755, budget); !written) {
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
  // Reached only if no regular entry was read, either because of a read error or because the
  // archive differs from the one planned.
  return other_error(reader.error());
}
// The archive's signature names the version it was signed for in its trusted comment (a field
// "version:0.3.0" among the tab-separated ones, as in "timestamp:1700000000\tfile:update.tar.gz\tversion:0.3.0"):
// that comment is signed too, so a feed cannot offer an older signed archive under a newer number.
std::expected<void, UpdaterError> check_signed_version(std::string_view comment, std::string_view offered,
                                                       std::string_view current) {
  // The comment is split on tabs and must hold exactly one "version:" field. Its value must equal
  // the offered version as text and be newer than the running one, so "version:0.3.0" passes for
  // offered "0.3.0" and current "0.2.1".
  constexpr std::string_view kField = "version:";
  std::optional<std::string_view> signed_for;
  while (true) {
    auto tab = comment.find('\t');
    std::string_view field = comment.substr(0, tab);
    if (field.starts_with(kField)) {
      // A second version field is refused outright, so which one counts can never depend on field
      // order.
      if (signed_for) return signature_error("the signature names more than one version");
      signed_for = field.substr(kField.size());
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  if (!signed_for) return signature_error("the signature names no version");
  if (*signed_for != offered) {
    return signature_error(fmt::format("the archive is signed for {}, not for the {} offered", *signed_for, offered));
  }
  if (!version_newer(*signed_for, current)) {
    return signature_error(fmt::format("the archive is signed for {}, not newer than {}", *signed_for, current));
  }
  return {};
}

}  // namespace

// Major, minor and patch are compared numerically, then the pre-release. For example, "1.2.0"
// against "1.2.0-rc.1" is newer, but the reverse is not.
bool version_newer(std::string_view candidate, std::string_view current) {
  auto a = config::parse_semver(candidate);
  auto b = config::parse_semver(current);
  if (!a || !b) return false;
  if (a->major != b->major) return a->major > b->major;
  if (a->minor != b->minor) return a->minor > b->minor;
  if (a->patch != b->patch) return a->patch > b->patch;
  return compare_pre_release(a->pre_release, b->pre_release) > 0;
}

// The staging folder lies under the cache folder. The install form is chosen in this order: the
// explicit root, then the AppImage, then the running program's prefix.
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
    c.program = c.install_root / "bin" / "kestrovia";
  } else if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
    c.appimage = fs::path(appimage);
    // The AppImage's own folder serves as the install folder, so the sweep and the free-space
    // check look there.
    c.install_root = fs::path(appimage).parent_path();
    c.program = *c.appimage;
  } else {
    // <prefix>/bin/kestrovia: the prefix is two levels up. Read now: once an update has replaced the
    // file, the running program's link names a deleted file.
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the install folder stays empty: installing then fails with "the
    // install folder is unknown", and the sweep does nothing.
    c.install_root = ec ? fs::path() : exe.parent_path().parent_path();
    if (!ec) c.program = exe;
  }
  return c;
}

// The feed's body is capped at 1 MiB, and 204 means nothing newer. A valid answer whose version is
// not newer than the running one is also nothing newer, while any other status or a missing field
// is an error; the notes are optional.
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
  // Gives none for a body that is not a JSON object or a field that is not a string, so each of
  // those fails as malformed.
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
  // The key is parsed first, so a bad configured key fails as a signature error before anything is
  // downloaded.
  auto key = minisign_parse_key(config.public_key);
  if (!key) return signature_error(key.error().message);
  std::error_code ec;
  fs::create_directories(config.staging, ec);
  if (ec) return other_error(fmt::format("{}: {}", config.staging.string(), ec.message()));
  fs::path final_path = config.staging / kArchiveName;
  // A random part name keeps concurrent or left-over downloads apart; the guard unlinks it on
  // every path except the successful rename.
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
  // Redirects are followed, and the body is capped at the configured archive limit.
  options.follow_redirects = true;
  options.max_body = config.max_archive_bytes;
  core::http::Client client(options);
  core::http::Request request;
  request.url = update.url;
  // The install id is for the service alone: it goes with the archive only when the archive lies on the
  // service's own origin, and never on to where a redirect leads elsewhere.
  if (auto service = core::http::origin_of(config.feed_url); service && core::http::origin_of(update.url) == service) {
    request.own_origin_headers = headers;
  }
  request.abort = std::move(abort);
  std::optional<std::uint64_t> announced;
  std::optional<std::string> bad_status;
  std::uint64_t received = 0;
  core::http::Sink sink;
  sink.on_head = [&](const core::http::ResponseHead& head) {
    // Returning false stops the stream. The status is checked first after `stream` returns, so the
    // message names the status rather than the stop it caused.
    if (head.status < 200 || head.status > 299) {
      bad_status = head.status_text();
      return false;
    }
    // Content-Length counts only if its whole value parses as a number; otherwise no total is
    // announced, and no length check happens at the end.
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
      // `progress` receives each written piece, not the running total, along with the announced
      // length if there is one.
      if (progress) progress(static_cast<std::uint64_t>(n), announced);
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  auto head = client.stream(request, sink);
  if (bad_status) return other_error(fmt::format("the server answered {}", *bad_status));
  if (!head) return other_error(head.error().message);
  // A body shorter or longer than announced fails even if the transfer itself reported no error.
  if (announced && *announced != received) {
    return other_error(fmt::format("the archive stopped at {} of {} bytes", received, *announced));
  }
  // The data is flushed to disk before it is verified and given its final name.
  if (::fsync(fd) != 0) return other_error(std::strerror(errno));
  ::close(fd);
  fd_guard.fd = -1;
  // The verifier returns the signed trusted comment, whose "version:" field is checked next.
  auto verified = minisign_verify_file(*key, part, update.signature);
  if (!verified) return signature_error(verified.error().message);
  if (auto fits = check_signed_version(*verified, update.version, config.current_version); !fits) {
    return std::unexpected(fits.error());
  }
  // Only a verified archive gets the final name, replacing any earlier archive of that name.
  if (::rename(part.c_str(), final_path.c_str()) != 0) return other_error(std::strerror(errno));
  guard.keep = true;
  return final_path;
}

std::expected<void, UpdaterError> updater_install(const UpdaterConfig& config, const fs::path& archive,
                                                  const std::string& signature, std::string_view version) {
  // The archive is checked again here: nothing from it is written before its signature holds.
  auto key = minisign_parse_key(config.public_key);
  if (!key) return signature_error(key.error().message);
  auto verified = minisign_verify_file(*key, archive, signature);
  if (!verified) return signature_error(verified.error().message);
  if (auto fits = check_signed_version(*verified, version, config.current_version); !fits) {
    return std::unexpected(fits.error());
  }
  // Checked after the signature and before planning, so an unknown install folder fails before the
  // archive is read.
  if (config.install_root.empty()) return other_error("the install folder is unknown");
  auto planned = plan(archive, config.max_unpacked_bytes);
  if (!planned) return std::unexpected(planned.error());
  // The AppImage form measures free space in the AppImage's folder; the prefix form measures it in
  // the install root.
  fs::path folder = config.appimage ? config.appimage->parent_path() : config.install_root;
  auto free = free_space(folder);
  if (planned->unpacked > free) {
    return other_error(
        fmt::format("the update needs {} bytes and {} has {} free", planned->unpacked, folder.string(), free));
  }
  // Declared sizes were checked against the free space just above; data beyond them is bounded as
  // it is written, by whichever of the two limits is smaller.
  Budget budget{std::min(config.max_unpacked_bytes, free)};
  if (config.appimage) return install_single_file(*config.appimage, archive, *planned, budget);
  return install_prefix(config.install_root, archive, *planned, budget);
}

// Looks only at entries directly in the install folder and skips links. Part files are matched
// only in the AppImage form, by exact length: for "app.AppImage", the prefix ".app.AppImage." plus
// 36 UUID characters plus ".part". An error while listing simply ends the sweep.
void updater_sweep(const UpdaterConfig& config) {
  if (config.install_root.empty()) return;
  std::string part_prefix = config.appimage ? fmt::format(".{}.", config.appimage->filename().string()) : "";
  std::error_code ec;
  for (fs::directory_iterator it(config.install_root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code ignored;
    if (it->is_symlink(ignored)) continue;
    if (name.starts_with(kStagingPrefix) && is_uuid(std::string_view(name).substr(kStagingPrefix.size())) &&
        it->is_directory(ignored)) {
      fs::remove_all(it->path(), ignored);
    } else if (!part_prefix.empty() && name.starts_with(part_prefix) && name.ends_with(".part") &&
               name.size() == part_prefix.size() + 36 + 5 &&
               is_uuid(std::string_view(name).substr(part_prefix.size(), 36)) && it->is_regular_file(ignored)) {
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace kestrovia::services
