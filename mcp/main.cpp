// kestrovia-mcp: started by an assistant's MCP client; speaks MCP on standard input and output and carries
// every tool call to the running Kestrovia, starting it in the background when it is not running.
#include <unistd.h>
#include <csignal>

#include "mcp/options.h"
#include "mcp/server.h"

int main() {
  // A client that closes its end must make a write fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  kestrovia::mcp::Options options;
  options.env = kestrovia::mcp::Environment::from_process();
  return kestrovia::mcp::serve(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, options);
}
