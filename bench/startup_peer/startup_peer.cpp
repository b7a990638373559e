// The start-up benchmark's floor: a program that links only the C++ standard library, listens on the Unix
// socket named by its argument, and answers one line to the first line it reads. What the application
// adds to a start is measured against this.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof(addr.sun_path) - 1);
  ::unlink(argv[1]);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 8) != 0) return 1;
  const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return 1;
  std::string line;
  char c;
  while (::read(client, &c, 1) == 1 && c != '\n') line += c;
  const std::string answer = "{\"id\":1,\"ok\":[]}\n";
  if (::write(client, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return 1;
  // Stays until the benchmark has read the answer and closed its end.
  while (::read(client, &c, 1) > 0) {
  }
  ::close(client);
  ::unlink(argv[1]);
  return 0;
}
