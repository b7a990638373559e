/*
 * Maps error kinds to their page and log texts, and builds I/O errors from errno values and error
 * codes.
 */
#include "core/app_error.h"

#include <array>
#include <cstring>

namespace kestrovia::core {

namespace {
// Both tables are indexed by the ErrorKind value, so their order must follow the enum. at() throws
// std::out_of_range for any value beyond the last entry.
constexpr std::array<std::string_view, 15> kKindTexts = {
    "io",      "json",    "shell",   "permission", "unsupported", "invalid",   "capture",  "folder",
    "database", "service", "network", "cancelled",  "verify",      "busy",      "download",
};
constexpr std::array<std::string_view, 15> kKindNames = {
    "Io",       "Json",    "Shell",   "Permission", "Unsupported", "Invalid", "Capture", "Folder",
    "Database", "Service", "Network", "Cancelled",  "Verify",      "Busy",    "Download",
};
}  // namespace

std::string_view error_kind_text(ErrorKind kind) { return kKindTexts.at(static_cast<size_t>(kind)); }
std::string_view error_kind_name(ErrorKind kind) { return kKindNames.at(static_cast<size_t>(kind)); }

Json AppError::to_json() const {
  Json out = Json::object();
  // Pages receive the lowercase text, such as "io", while debug() uses the capitalised name, such
  // as "Io".
  out["kind"] = std::string(error_kind_text(kind));
  out["message"] = message;
  return out;
}

std::string AppError::debug() const {
  // A message may carry a file name that is not UTF-8.
  return fmt::format("{}({})", error_kind_name(kind),
                     dump_json(Json(message)));
}

// An err of 13 yields strerror(13)'s text followed by " (os error 13)".
AppError AppError::io_errno(int err) {
  return {ErrorKind::Io, fmt::format("{} (os error {})", std::strerror(err), err)};
}

AppError AppError::io(const std::error_code& ec) {
  // Only system and generic codes are treated as errno values. Codes of any other category keep
  // just their own message, without a number.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io_errno(ec.value());
  }
  return {ErrorKind::Io, ec.message()};
}

}  // namespace kestrovia::core
