#include "core/file_url.h"

namespace kestrovia::core {

std::string url_path_encode(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble goes first: a space (0x20) becomes "%20", and byte 0xE9 becomes "%E9".
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string file_url(const std::filesystem::path& path) {
  return "file://" + url_path_encode(path.native());
}

}  // namespace kestrovia::core
