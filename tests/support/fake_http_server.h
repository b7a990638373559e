#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A small HTTP server on 127.0.0.1 for tests of the application's outside services (update feed, file
// downloads). Routes can change while it serves; what it was asked is recorded.
namespace kestrovia::testing {

struct FakeRoute {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  // Announce the whole body but send only this many bytes, then drop the connection.
  std::optional<std::size_t> cut_after;
  // Announce the body and then send nothing (or, with cut_after, only that many bytes) until the server
  // stops (a server that hangs).
  bool stall = false;
};

struct FakeRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
};

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // "http://127.0.0.1:PORT" followed by the path.
  std::string url(const std::string& path = "") const;

  void route(const std::string& path, FakeRoute route);
  void serve(const std::string& path, std::string body, int status = 200);
  void remove(const std::string& path);

  std::vector<FakeRequest> requests();
  std::size_t hits(const std::string& path);

  // Ends every stalled answer (the server also does so when it stops).
  void release_stalled();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrovia::testing
