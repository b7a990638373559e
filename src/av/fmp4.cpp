#include "av/fmp4.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/fs.h"
#include "core/log.h"

namespace kestrovia::av {

namespace {

constexpr std::uint32_t kWrappedBit = 0x80000000u;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint64_t be64(const unsigned char* p) {
  return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

bool type_is(const unsigned char* type, std::string_view want) {
  return std::memcmp(type, want.data(), 4) == 0;
}

// Sets a wrapped duration to 1; answers whether it did.
bool repair_duration(unsigned char* field) {
  if ((be32(field) & kWrappedBit) == 0) return false;
  field[0] = 0;
  field[1] = 0;
  field[2] = 0;
  field[3] = 1;
  return true;
}

struct Child {
  unsigned char* type;
  std::span<unsigned char> payload;
};

// The children of a "moof" or "traf" payload. A child too small for its header, or running past its
// parent, ends the walk: what follows it cannot be found.
template <class F>
void for_each_child(std::span<unsigned char> parent, const F& visit) {
  std::size_t pos = 0;
  while (parent.size() - pos >= 8) {
    const std::uint32_t size = be32(&parent[pos]);
    if (size < 8 || size > parent.size() - pos) return;
    visit(Child{&parent[pos + 4], parent.subspan(pos + 8, size - 8)});
    pos += size;
  }
}

std::uint32_t repair_trun(std::span<unsigned char> p) {
  if (p.size() < 8) return 0;
  const std::uint32_t flags = be32(p.data()) & 0x00ffffffu;
  const std::uint32_t count = be32(p.data() + 4);
  if ((flags & 0x000100u) == 0 || count == 0) return 0;
  std::size_t offset = 8;
  if (flags & 0x000001u) offset += 4;
  if (flags & 0x000004u) offset += 4;
  std::size_t entry = 4;
  for (std::uint32_t bit : {0x000200u, 0x000400u, 0x000800u}) {
    if (flags & bit) entry += 4;
  }
  std::uint32_t repaired = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (offset > p.size() || p.size() - offset < entry) break;
    if (repair_duration(&p[offset])) ++repaired;
    offset += entry;
  }
  return repaired;
}

std::uint32_t repair_tfhd(std::span<unsigned char> p) {
  if (p.size() < 4) return 0;
  const std::uint32_t flags = be32(p.data()) & 0x00ffffffu;
  if ((flags & 0x000008u) == 0) return 0;
  std::size_t offset = (flags & 0x000001u) ? 16 : 8;
  if (flags & 0x000002u) offset += 4;
  if (offset > p.size() || p.size() - offset < 4) return 0;
  return repair_duration(&p[offset]) ? 1 : 0;
}

bool read_at(int fd, unsigned char* out, std::size_t count, std::uint64_t offset) {
  while (count > 0) {
    const ssize_t n = ::pread(fd, out, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;  // the file shrank under us
      return false;
    }
    out += n;
    count -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// One write call for the whole payload where the system allows it: a kill between two calls would
// leave a box whose bytes are partly old and partly new, which still parses, but one call keeps the
// window as small as it can be.
bool write_at(int fd, const unsigned char* data, std::size_t count, std::uint64_t offset) {
  while (count > 0) {
    const ssize_t n = ::pwrite(fd, data, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    count -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

using Fd = core::UniqueFd;

}  // namespace

std::uint32_t repair_moof_payload(std::span<unsigned char> payload) {
  std::uint32_t repaired = 0;
  for_each_child(payload, [&](const Child& traf) {
    if (!type_is(traf.type, "traf")) return;
    for_each_child(traf.payload, [&](const Child& box) {
      if (type_is(box.type, "trun")) {
        repaired += repair_trun(box.payload);
      } else if (type_is(box.type, "tfhd")) {
        repaired += repair_tfhd(box.payload);
      }
    });
  });
  return repaired;
}

core::Result<std::uint32_t> fmp4_repair_durations(const std::filesystem::path& path) {
  // Never through a link: a capture is a file of the captures folder itself.
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return core::fail(core::AppError::io_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::fail(core::AppError::io_errno(errno));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (file_size < 8) return 0u;

  std::uint32_t total = 0;
  std::vector<unsigned char> payload;
  std::uint64_t offset = 0;
  while (file_size - offset >= 8) {
    unsigned char header[16];
    if (!read_at(fd.get(), header, 8, offset)) return core::fail(core::AppError::io_errno(errno));
    std::uint64_t size = be32(header);
    std::uint64_t header_size = 8;
    if (size == 1) {
      if (file_size - offset < 16) break;
      if (!read_at(fd.get(), header + 8, 8, offset + 8)) return core::fail(core::AppError::io_errno(errno));
      size = be64(header + 8);
      header_size = 16;
    } else if (size == 0) {
      size = file_size - offset;
    }
    // An unfinished last box (its writer died) or a size that cannot be: nothing after it can be found.
    if (size < header_size || size > file_size - offset) break;

    if (type_is(header + 4, "moof") && size <= kMaxMoofBytes) {
      payload.resize(static_cast<std::size_t>(size - header_size));
      const std::uint64_t at = offset + header_size;
      if (!read_at(fd.get(), payload.data(), payload.size(), at)) return core::fail(core::AppError::io_errno(errno));
      const std::uint32_t repaired = repair_moof_payload(payload);
      if (repaired > 0) {
        if (!write_at(fd.get(), payload.data(), payload.size(), at)) {
          return core::fail(core::AppError::io_errno(errno));
        }
        total += repaired;
      }
    }
    offset += size;
  }

  if (total == 0) return 0u;
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return core::fail(core::AppError::io_errno(errno));
  }
  core::log_info(kFmp4Target, "fmp4: rewrote {} wrapped sample duration(s) in {}", total, path.string());
  return total;
}

}  // namespace kestrovia::av
