#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrovia::core {

// "file://" and the absolute path, every byte outside the unreserved characters and "/" percent-encoded, so
// any name (spaces, "#", "%", bytes that are not UTF-8) makes a URL that names exactly that file.
std::string file_url(const std::filesystem::path& path);

// A path as it stands in a URL: every byte outside the unreserved characters and "/" percent-encoded.
std::string url_path_encode(std::string_view path);

}  // namespace kestrovia::core
