/*
 * Reads line-feed-terminated lines from a socket and writes whole texts to it. The reader's buffer
 * keeps the bytes that follow a line for the next call. Each read ends with a status rather than
 * growing the buffer past the limit.
 */
#include "mcp/line_io.h"

#include <array>

#include <asio/write.hpp>

namespace kestrovia::mcp {

awaitable<LineRead> LineReader::read(Socket& socket, std::size_t limit) {
  std::array<char, 65536> chunk;
  std::size_t scanned = 0;
  for (;;) {
    // The search starts at scanned, so bytes already checked on earlier turns are not searched
    // again.
    if (auto nl = buffer_.find('\n', scanned); nl != std::string::npos) {
      // A line feed found past the limit still counts as too long. For example, with limit 10 and
      // a line feed at index 10 the line holds 11 bytes.
      if (nl + 1 > limit) co_return LineRead{LineStatus::TooLong, {}};
      LineRead out{LineStatus::Ok, buffer_.substr(0, nl + 1)};
      buffer_.erase(0, nl + 1);
      co_return out;
    }
    scanned = buffer_.size();
    // More than limit bytes with no line feed means this line cannot end within the limit.
    if (buffer_.size() > limit) co_return LineRead{LineStatus::TooLong, {}};
    std::error_code ec;
    // Never take in more than one byte past the limit of this line.
    std::size_t room = std::min(chunk.size(), limit + 1 - buffer_.size());
    std::size_t n = co_await socket.async_read_some(asio::buffer(chunk.data(), room),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    // A zero-byte read without an error is treated like end of stream.
    if (ec == asio::error::eof || (!ec && n == 0)) {
      co_return LineRead{buffer_.empty() ? LineStatus::Closed : LineStatus::Truncated, {}};
    }
    if (ec) co_return LineRead{LineStatus::Failed, {}};
    buffer_.append(chunk.data(), n);
  }
}

awaitable<bool> write_all(Socket& socket, std::string_view text) {
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(text.data(), text.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  // async_write either writes the whole buffer or reports an error, so the error code alone
  // decides the result.
  co_return !ec;
}

}  // namespace kestrovia::mcp
