#include "platform/media/mp4_fragments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/fs.h"
#include "platform/media/av_util.h"

namespace kestrovia::platform::media {
namespace {

using Fd = core::UniqueFd;

struct BoxHeader {
  std::string_view type;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // past the box; may lie beyond the file when the box was cut short
  std::uint64_t body = 0;
};

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t be64(const unsigned char* p) {
  return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

// The header at `at`, or none when it cannot be read whole (the end of the file, or a cut).
std::optional<BoxHeader> read_header(int fd, std::uint64_t at, std::uint64_t file_size,
                                     std::array<unsigned char, 16>& buffer) {
  if (at + 8 > file_size) return std::nullopt;
  if (::pread(fd, buffer.data(), 16, static_cast<off_t>(at)) < 8) return std::nullopt;
  BoxHeader h;
  h.type = std::string_view(reinterpret_cast<const char*>(buffer.data() + 4), 4);
  h.start = at;
  std::uint64_t size = be32(buffer.data());
  h.body = at + 8;
  if (size == 1) {
    if (at + 16 > file_size) return std::nullopt;
    size = be64(buffer.data() + 8);
    h.body = at + 16;
  } else if (size == 0) {
    size = file_size - at;  // to the end of the file
  }
  if (size < h.body - at) return std::nullopt;  // not a box: a cut or damage
  h.end = at + size;
  return h;
}

}  // namespace

core::Result<Mp4Fragments> mp4_fragments(const std::filesystem::path& path, std::string_view mark) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.get() < 0) return core::fail(core::AppError::io_errno(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return core::fail(core::AppError::io_errno(errno));
  Mp4Fragments out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  std::array<unsigned char, 16> buffer{};
  std::uint64_t at = 0;
  bool first = true;
  bool after_moof = false;
  bool seen_index_or_media = false;
  for (;;) {
    auto box = read_header(file.get(), at, out.size, buffer);
    if (!box) break;
    if (first && box->type != "ftyp") {
      return core::fail(core::AppError::capture(fmt::format("{} is not an MP4 file", path_text(path))));
    }
    first = false;
    const bool whole = box->end <= out.size;
    if (box->type == "moov" || box->type == "mdat" || box->type == "moof") seen_index_or_media = true;
    if (box->type == "moov" && whole) {
      // The children are few and small: is there an "mvex" among them?
      std::array<unsigned char, 16> child_buffer{};
      for (std::uint64_t c = box->body; c < box->end;) {
        auto child = read_header(file.get(), c, box->end, child_buffer);
        if (!child) break;
        if (child->type == "mvex") out.fragmented = true;
        c = child->end;
      }
      out.playable_end = box->end;
      // A fragmented file's index has no sample tables: a few kilobytes, read whole to find the mark.
      constexpr std::uint64_t kIndexLimit = 1 << 20;
      if (!mark.empty() && box->end - box->body <= kIndexLimit) {
        std::string index(box->end - box->body, '\0');
        if (::pread(file.get(), index.data(), index.size(), static_cast<off_t>(box->body)) ==
            static_cast<ssize_t>(index.size())) {
          out.marked = index.find(mark) != std::string::npos;
        }
      }
    } else if (box->type == "moof") {
      out.fragmented = true;
      after_moof = whole;
    } else if (box->type == "mdat") {
      if (after_moof && whole) {
        ++out.fragments;
        out.playable_end = box->end;
      } else if (!out.fragmented && whole) {
        out.playable_end = box->end;
      }
      after_moof = false;
    } else if (box->type == "mfra" && whole) {
      out.finished = true;
      out.playable_end = box->end;
    } else if (whole && !after_moof) {
      out.playable_end = std::max(out.playable_end, box->end);
    }
    if (!whole) break;
    at = box->end;
  }
  if (first && out.size > 0) {
    return core::fail(core::AppError::capture(fmt::format("{} is not an MP4 file", path_text(path))));
  }
  // A fragmented writer sends its index out with its first fragment: a file that holds its header alone,
  // or not even that, was begun by one that died before that.
  if (!seen_index_or_media) {
    out.fragmented = true;
    out.header_only = true;
  }
  return out;
}

core::Result<Mp4Fragments> mp4_cut_unfinished_tail(const std::filesystem::path& path) {
  auto layout = mp4_fragments(path);
  if (!layout) return layout;
  if (!layout->fragmented || layout->finished || layout->playable_end >= layout->size) return layout;
  if (::truncate(path.c_str(), static_cast<off_t>(layout->playable_end)) != 0) {
    return core::fail(core::AppError::io_errno(errno));
  }
  layout->size = layout->playable_end;
  return layout;
}

}  // namespace kestrovia::platform::media
