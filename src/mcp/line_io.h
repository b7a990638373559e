#pragma once

#include <string>
#include <string_view>

#include "mcp/async.h"

namespace kestrovia::mcp {

enum class LineStatus {
  Ok,
  Closed,     // the peer ended the stream before any byte of the line
  Failed,     // a read error
  TooLong,    // more than the limit before a line feed
  Truncated,  // the stream ended inside a line
};

struct LineRead {
  LineStatus status = LineStatus::Failed;
  std::string line;  // with its line feed
};

// Reads one line of at most `limit` bytes (line feed included) from the socket, keeping what follows it for
// the next read. Nothing beyond limit + 1 bytes of one line is buffered.
class LineReader {
 public:
  awaitable<LineRead> read(Socket& socket, std::size_t limit);

 private:
  std::string buffer_;
};

// Writes the whole text; false on any error.
awaitable<bool> write_all(Socket& socket, std::string_view text);

}  // namespace kestrovia::mcp
