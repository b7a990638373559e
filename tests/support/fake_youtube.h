#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

// Fake YouTube Data API (plain HTTP) and Google token endpoint (TLS with a certificate made at test time)
// on 127.0.0.1. The upload is stateful: bytes a chunk delivers are held, and the session answers 308
// with the held range or 200 with the video once every byte is there.
namespace kestrovia::testing {

// A self-signed certificate for 127.0.0.1, made with the openssl tool; it is also the CA file to trust.
struct TestCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};
std::optional<TestCertificate> make_test_certificate(const std::filesystem::path& folder);

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeYouTube {
 public:
  FakeYouTube();
  ~FakeYouTube();
  FakeYouTube(const FakeYouTube&) = delete;
  FakeYouTube& operator=(const FakeYouTube&) = delete;

  std::string base() const;  // "http://127.0.0.1:PORT"

  // Tokens this server accepts in "Authorization: Bearer ...".
  void accept_token(const std::string& token);
  void revoke_tokens();

  // Answers used once each, in order, before the normal behaviour: for the session request, for session
  // PUTs, for status polls.
  void queue_session(FakeAnswer answer);
  void queue_put(FakeAnswer answer);
  void queue_poll(FakeAnswer answer);
  // The next chunk is taken only up to this many bytes, then answered 503 (a cut-off upload).
  void cut_next_chunk(std::size_t keep);
  // Answers to the channel lists and the extra requests.
  void set_answer(const std::string& path, FakeAnswer answer);
  // The session's Location: this text instead of the server's own upload address.
  void set_location(std::optional<std::string> location);

  std::string received();  // the bytes the session holds
  std::uint64_t held();
  // Off: bytes are counted, not kept (large uploads in benchmarks).
  void set_keep_bytes(bool keep);
  std::vector<FakeRequest> requests();
  std::size_t count(const std::string& method, const std::string& path_prefix);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class FakeTokenServer {
 public:
  explicit FakeTokenServer(const TestCertificate& cert);
  ~FakeTokenServer();
  FakeTokenServer(const FakeTokenServer&) = delete;
  FakeTokenServer& operator=(const FakeTokenServer&) = delete;

  bool running() const;
  std::string base() const;  // "https://127.0.0.1:PORT"
  // Each grant answers a new token "tok-N" with expires_in 3600 and the scope; the token is handed to
  // `youtube` to accept. Queued answers go first.
  void issue_to(FakeYouTube* youtube, std::string scope);
  void queue(FakeAnswer answer);
  std::vector<FakeRequest> requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrovia::testing
