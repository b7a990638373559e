/*
 * Encodes a raw RGBA strip file as a PNG by streaming. StripReader pulls one row at a time through
 * a fixed buffer, libpng encodes it, and on_write gathers the output in PngSink's buffer, writing
 * it to the output descriptor each time the buffer fills. libpng reports failures by a long jump
 * into on_error, so each libpng call sits in its own small helper with a setjmp. The error text or
 * errno is left in the sink for write_strip_png to turn into an AppError.
 */
#include "scroll/strip_png.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"

namespace kestrovia::scroll {

namespace {

constexpr std::size_t kBufferSize = 8192;

// Plain data only: libpng reports failures by a long jump, which must cross no destructor.
struct PngSink {
  int fd = -1;
  // Bytes waiting in buffer; write_out resets it to zero only after every one of them has reached
  // the descriptor.
  std::size_t used = 0;
  int io_errno = 0;
  char message[256] = {};
  unsigned char buffer[kBufferSize];
};

bool write_out(PngSink& sink) {
  std::size_t done = 0;
  while (done < sink.used) {
    ssize_t n = ::write(sink.fd, sink.buffer + done, sink.used - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink.io_errno = errno;
      return false;
    }
    // A write that makes no progress becomes EIO instead of looping forever.
    if (n == 0) {
      sink.io_errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  sink.used = 0;
  return true;
}

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  while (length > 0) {
    // Tops the buffer up to kBufferSize: with 8000 used and a 500-byte call, 192 bytes go in, the
    // full buffer is written out, then the other 308 follow.
    const std::size_t take = std::min(length, kBufferSize - sink->used);
    std::memcpy(sink->buffer + sink->used, data, take);
    sink->used += take;
    data += take;
    length -= take;
    // png_error does not return here; it ends in on_error's jump back to the calling helper's
    // setjmp.
    if (sink->used == kBufferSize && !write_out(*sink)) png_error(png, "write failed");
  }
}

void on_flush(png_structp png) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  if (!write_out(*sink)) png_error(png, "write failed");
}

void on_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  // Stored before the jump so failed() can report it; snprintf cuts it to 255 characters.
  std::snprintf(sink->message, sizeof sink->message, "%s", message ? message : "unknown error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

bool begin(png_structp png, png_infop info, std::uint32_t width, std::uint32_t height) {
  // setjmp returns nonzero when on_error jumps back, and the jump needs this frame still live, so
  // every libpng call gets its own helper.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  return true;
}

bool write_row(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_row(png, row);
  return true;
}

bool end(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, info);
  return true;
}

using Fd = core::UniqueFd;

// Whole reads through a fixed buffer.
class StripReader {
 public:
  explicit StripReader(int fd) : fd_(fd), buffer_(kBufferSize) {}
  core::VoidResult read(unsigned char* out, std::size_t size) {
    while (size > 0) {
      // Refills only once the buffered bytes are used up; end of file before `size` bytes is an
      // error.
      if (pos_ == end_) {
        ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return core::fail(core::AppError::io_errno(errno));
        }
        if (n == 0) return core::fail(core::AppError::io("failed to fill whole buffer"));
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      const std::size_t take = std::min(size, end_ - pos_);
      std::memcpy(out, buffer_.data() + pos_, take);
      pos_ += take;
      out += take;
      size -= take;
    }
    return {};
  }

 private:
  int fd_;
  std::vector<unsigned char> buffer_;
  std::size_t pos_ = 0, end_ = 0;
};

}  // namespace

core::VoidResult write_strip_png(const std::filesystem::path& strip, std::uint32_t width, std::uint32_t rows,
                                 const std::filesystem::path& out) {
  auto created = core::create_fresh_file(out, 0666);
  if (!created) return core::fail(created.error());
  Fd out_fd(*created);
  Fd in_fd(::open(strip.c_str(), O_RDONLY | O_CLOEXEC));
  if (in_fd.get() < 0) return core::fail(core::AppError::io_errno(errno));

  // On the heap because its address goes to libpng as both the I/O and the error pointer and must
  // stay fixed.
  auto sink = std::make_unique<PngSink>();
  sink->fd = out_fd.get();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink.get(), on_error, on_warning);
  if (!png) return core::fail(core::AppError::invalid("png: the encoder could not start"));
  png_infop info = png_create_info_struct(png);
  // Destroys both libpng structs on every return from here on.
  struct Release {
    png_structp* png;
    png_infop* info;
    ~Release() { png_destroy_write_struct(png, info); }
  } release{&png, &info};
  if (!info) return core::fail(core::AppError::invalid("png: the encoder could not start"));
  png_set_write_fn(png, sink.get(), on_write, on_flush);

  // io_errno wins, because a failed write sets it as well as the message "write failed".
  auto failed = [&]() -> core::AppError {
    if (sink->io_errno) return core::AppError::io_errno(sink->io_errno);
    return core::AppError::invalid(fmt::format("png: {}", sink->message));
  };
  if (!begin(png, info, width, rows)) return core::fail(failed());
  StripReader reader(in_fd.get());
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 4);
  for (std::uint32_t r = 0; r < rows; ++r) {
    if (auto read = reader.read(row.data(), row.size()); !read) return read;
    if (!write_row(png, row.data())) return core::fail(failed());
  }
  if (!end(png, info)) return core::fail(failed());
  // The trailing bytes still in the sink after png_write_end are written out here.
  if (!write_out(*sink)) return core::fail(core::AppError::io_errno(sink->io_errno));
  // Closed explicitly so a close failure is reported instead of being lost in the descriptor's
  // destructor.
  if (::close(out_fd.release()) != 0) return core::fail(core::AppError::io_errno(errno));
  return {};
}

}  // namespace kestrovia::scroll
