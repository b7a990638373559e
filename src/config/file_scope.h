#pragma once

#include <array>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/paths.h"
#include "core/state_registry.h"
#include "host/http.h"

namespace kestrovia::config {

// The folders the pages may read through the `asset:` scheme at start; the setup hook and the captures folder
// commands widen the scope from there.
inline constexpr std::array<std::string_view, 3> kAssetScopePatterns{
    "$APPDATA/media/**", "$APPCACHE/thumbs/**", "$APPCACHE/subject-masks/**"};

inline constexpr std::string_view kAssetLogTarget = "kestrovia_lib::config";

// The origin of the application's own pages, the one origin allowed to read what the `asset:` scheme serves.
inline constexpr std::string_view kPagesOrigin = "kestrovia://localhost";

// The local files pages may load by path. Entries are paths, never globs: a folder admits everything strictly
// below it, a file admits itself, so a name containing "*" widens nothing. A folder leaves it only when the
// captures folder moves away from it.
class FileScope {
 public:
  // $APPDATA and $APPCACHE of kAssetScopePatterns stand for the data and cache folders of `paths`.
  explicit FileScope(const core::Paths& paths);

  FileScope(const FileScope&) = delete;
  FileScope& operator=(const FileScope&) = delete;

  // False (and nothing added) for a path that is not absolute.
  bool allow_directory(const std::filesystem::path& dir);
  bool allow_file(const std::filesystem::path& file);
  // Takes back the grants of that folder as a whole; grants of other paths, also of paths below it, stay.
  void withdraw_directory(const std::filesystem::path& dir);

  // Lexical check only: absolute, without "." or ".." components, inside an entry.
  bool allows(const std::filesystem::path& path) const;

  // Answers an `asset:` request whose `path` is the file's absolute path. The body is streamed from the
  // file, so a file of any size costs a bounded amount of memory; a failure of any kind answers 500.
  host::HttpResponse serve(const host::HttpRequest& request) const;

  // "<folder>/**" or "<file>", in the order added.
  std::vector<std::string> patterns() const;

 private:
  struct Entry {
    std::filesystem::path path;
    bool recursive = false;
  };

  bool add(const std::filesystem::path& path, bool recursive);
  host::HttpResponse serve_file(const host::HttpRequest& request) const;
  std::vector<Entry> snapshot() const;

  mutable std::shared_mutex mutex_;
  std::vector<Entry> entries_;
};

// "video/quicktime" for ".mov" and so on; application/octet-stream when the extension is not known.
std::string_view asset_content_type(const std::filesystem::path& path);

// Opens a folder and everything below it to the pages; the reason as a Shell error when it cannot be.
core::VoidResult allow_folder_for_pages(core::StateRegistry& states, const std::filesystem::path& folder);
// Closes a folder opened with allow_folder_for_pages again; nothing when there is no scope.
void withdraw_folder_for_pages(core::StateRegistry& states, const std::filesystem::path& folder);

}  // namespace kestrovia::config
