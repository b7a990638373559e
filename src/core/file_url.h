#pragma once

#include <filesystem>
#include <string>

namespace kestrovia::core {

// "file://" and the absolute path, every byte outside the unreserved characters and "/" percent-encoded, so
// any name (spaces, "#", "%", bytes that are not UTF-8) makes a URL that names exactly that file.
std::string file_url(const std::filesystem::path& path);

}  // namespace kestrovia::core
