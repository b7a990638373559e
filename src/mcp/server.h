#pragma once

#include "mcp/options.h"

// kestrovia-mcp: an MCP server over two descriptors (standard input and output in the program), one
// JSON-RPC 2.0 message per line, forwarding every tool call to the application.
namespace kestrovia::mcp {

// The protocol versions this server speaks; a client asking for another one is offered the newest.
inline constexpr const char* kProtocolVersion = "2026-07-28";
// Longest message line read from the assistant; a longer one is refused and the server reads on.
inline constexpr std::size_t kMaxMessageBytes = 8 * 1024 * 1024;

// Serves MCP on `in_fd` and `out_fd` on the calling thread until the input ends and the requests in
// flight have finished. Writes "kestrovia-mcp: ..." to `err_fd` when the input ends before the client
// initialised the session. Answers 0.
int serve(int in_fd, int out_fd, int err_fd, const Options& options);

}  // namespace kestrovia::mcp
