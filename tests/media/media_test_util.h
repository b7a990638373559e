#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/json.h"

// What the library's tests share: writing a file's bytes, and the error an invalid request answers.
namespace kestrovia::media::test_util {

inline void write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline Json invalid(const std::string& message) {
  return Json({{"kind", "invalid"}, {"message", message}});
}

}  // namespace kestrovia::media::test_util
