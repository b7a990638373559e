/*
 * Builds the assistant socket's path from a data folder and a bundle identifier. When that path is
 * too long for a socket address, it falls back to a fixed-length hashed name in the temp folder.
 */
#include "common/socket_path.h"

#include <fmt/format.h>

namespace kestrovia::common {

namespace {

// One "/" between components, whatever the left one ends with.
std::string join(std::string_view left, std::string_view right) {
  std::string out(left);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty() || out.back() != '/') out += '/';
  out += right;
  return out;
}

}  // namespace

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::optional<std::string> assistant_socket_path(std::string_view data_home, std::string_view temp_dir,
                                                 std::string_view bundle_id) {
  std::string primary = join(join(data_home, bundle_id), "ai.sock");
  if (primary.size() <= kSocketPathMax) return primary;
  // The folder name is always 26 characters long ("kestrovia-" plus 16 hex digits), however long
  // the identifier is.
  std::string fallback = join(join(temp_dir, fmt::format("kestrovia-{:016x}", fnv1a_64(bundle_id))), "ai.sock");
  if (fallback.size() <= kSocketPathMax) return fallback;
  return std::nullopt;
}

std::string socket_folder(std::string_view socket_path) {
  auto slash = socket_path.rfind('/');
  // A path with no slash has no folder, and "/ai.sock" gives "/".
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(socket_path.substr(0, slash));
}

}  // namespace kestrovia::common
