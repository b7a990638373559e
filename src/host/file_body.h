#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/fs.h"
#include "host/http.h"

namespace kestrovia::host {

// A window of a file as a response body, read piece by piece through the descriptor opened for the
// request: any size costs a bounded amount of memory, and a file renamed or replaced while it is being
// answered cannot mix two files into one body.
class FileWindowSource final : public BodySource {
 public:
  // `first` and `length` must lie inside the file as it was when opened. A read that fails is logged once
  // under `log_target` as "<log_prefix>: <log_path>: <reason>".
  FileWindowSource(core::UniqueFd file, std::uint64_t first, std::uint64_t length, std::string_view log_target,
                   std::string_view log_prefix, std::string log_path);

  std::uint64_t size() const override { return length_; }
  core::Result<std::size_t> read(char* buffer, std::size_t max) override;

  // Reads the window's first block now, before the head goes out, so that a file that cannot be read at
  // all is answered with an error status instead of a body cut short.
  core::VoidResult read_first_block();

  static constexpr std::size_t kFirstBlockBytes = 64 * 1024;

 private:
  core::Result<std::size_t> read_file(char* buffer, std::size_t max);

  core::UniqueFd file_;
  std::uint64_t next_;
  std::uint64_t remaining_;
  const std::uint64_t length_;
  const std::string log_target_;
  const std::string log_prefix_;
  const std::string log_path_;
  std::string pending_;
  std::size_t pending_at_ = 0;
  std::optional<core::AppError> failure_;
};

}  // namespace kestrovia::host
