#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/app_error.h"

// The strip file of a scrolling capture: committed rows appended through a fixed buffer, and rows already
// written rewritten in place once the content that was hidden under a fixed element shows.
namespace kestrovia::scroll {

class StripWriter {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // A new file of our own, readable by the user alone (the strip holds whatever the screen showed);
  // whatever was at the name before is replaced, never written through. The file stays locked while it
  // is open, so that no start-up sweep takes it.
  static core::Result<StripWriter> create(const std::filesystem::path& path);

  StripWriter() = default;
  StripWriter(StripWriter&& other) noexcept;
  StripWriter& operator=(StripWriter&& other) noexcept;
  StripWriter(const StripWriter&) = delete;
  StripWriter& operator=(const StripWriter&) = delete;
  ~StripWriter();

  core::VoidResult write(std::string_view bytes);
  core::VoidResult flush();
  // At a byte offset of the file, past the buffer: callers flush first.
  core::VoidResult write_at(std::uint64_t offset, std::string_view bytes);
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  core::VoidResult write_all(const char* data, std::size_t size);

  int fd_ = -1;
  std::vector<char> buffer_;
};

// A strip file's name: "scroll-" followed by digits, then ".strip".
bool strip_file_name(std::string_view name);

// Removes the strip files in `folder` that no capture holds any more (a capture that died with its
// process leaves its strip, hundreds of megabytes, behind). Answers how many went.
std::size_t sweep_strips(const std::filesystem::path& folder);

}  // namespace kestrovia::scroll
