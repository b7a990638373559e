/*
 * Small helpers for the service tests. They write a file after creating its parent folders, read a
 * path's permission bits, and parse JSON text without throwing.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/log_lines.h"
#include "support/test_app.h"

namespace kestrovia::services::testing {

using ::kestrovia::testing::LogLines;


using ::kestrovia::testing::read_text;

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  // Creating the parent folders first lets a test write into a fresh nested path. The call does
  // nothing when the folders already exist.
  std::filesystem::create_directories(path.parent_path());
  // In binary mode the bytes land unchanged, and trunc drops any earlier content. The temporary
  // stream is flushed and closed at the end of the statement.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline unsigned mode_of(const std::filesystem::path& path) {
  // Masking with perms::all keeps only the nine rwx bits, so a file with mode 0755 compares equal
  // to 0755u.
  return static_cast<unsigned>(std::filesystem::status(path).permissions() & std::filesystem::perms::all);
}

}  // namespace kestrovia::services::testing

#include <nlohmann/json.hpp>

namespace kestrovia::services::testing {

// JSON compared without regard to member order, for answers whose order is the store's hash order.
using Plain = nlohmann::json;
inline Plain plain(const std::string& text) {
  // With exceptions off, malformed text gives a discarded value instead of throwing. The nullptr
  // means no parse callback.
  return Plain::parse(text, nullptr, false);
}

}  // namespace kestrovia::services::testing
