#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Where the application's assistant socket lives. Both programs apply the same rule: the application to
// listen, kestrovia-mcp to find it.
namespace kestrovia::common {

// Unix socket addresses hold at most 103 bytes of path.
inline constexpr std::size_t kSocketPathMax = 103;

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a_64(std::string_view bytes);

// `data_home` joined with the bundle identifier and "ai.sock" when that fits; otherwise `temp_dir` joined
// with "kestrovia-" and the identifier's hash in 16 hexadecimal digits, then "ai.sock"; nothing when
// neither fits.
std::optional<std::string> assistant_socket_path(std::string_view data_home, std::string_view temp_dir,
                                                 std::string_view bundle_id);

// The folder that holds the socket.
std::string socket_folder(std::string_view socket_path);

}  // namespace kestrovia::common
