#include "support/fake_youtube.h"

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>

namespace kestrovia::testing {

namespace {

// The body comes in separately because the PUT handler reads it through a content reader and may
// drop it. Query parameters become a pseudo header "x-test-query", joined as k=v with "&" in the
// multimap's key order and not re-encoded, e.g. {part: status, id: vid-1} gives
// "id=vid-1&part=status".
FakeRequest record(const httplib::Request& req, std::string body) {
  FakeRequest r{req.method, req.path, {}, std::move(body)};
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  if (!req.params.empty()) {
    std::string query;
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    r.headers.emplace_back("x-test-query", query);
  }
  return r;
}

// The body is always set with type application/json, even when empty, as in the 308 and 503
// answers.
void apply(httplib::Response& res, const FakeAnswer& answer) {
  res.status = answer.status;
  for (const auto& [k, v] : answer.headers) res.set_header(k, v);
  res.set_content(answer.body, "application/json");
}

template <class Server>
void start(Server& server, int& port, std::thread& thread) {
  // The port is bound and known before the listen thread starts, so base() is valid as soon as the
  // constructor returns.
  port = server.bind_to_any_port("127.0.0.1");
  // The thread holds the server by reference; finish must join it before the server is destroyed.
  thread = std::thread([&server] { server.listen_after_bind(); });
}

template <class Server>
void finish(Server& server, std::thread& thread) {
  while (thread.joinable() && !server.is_running()) std::this_thread::yield();
  // Before stopping, finish waits until the listen thread reports running, so stop is never issued
  // to a server that has not begun listening.
  server.stop();
  if (thread.joinable()) thread.join();
}

}  // namespace

std::optional<TestCertificate> make_test_certificate(const std::filesystem::path& folder) {
  TestCertificate cert{folder / "cert.pem", folder / "key.pem"};
  std::string command = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
      "-keyout '{}' -out '{}' >/dev/null 2>&1",
      cert.key.string(), cert.cert.string());
  if (std::system(command.c_str()) != 0 || !std::filesystem::exists(cert.cert)) return std::nullopt;
  return cert;
}

struct FakeYouTube::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex mutex;
  // Bearer tokens accepted; filled by accept_token, usually from FakeTokenServer grants.
  std::set<std::string> tokens;
  // One-shot answers, each consumed front first by its handler before the built-in behaviour.
  std::deque<FakeAnswer> session_answers, put_answers, poll_answers;
  // Set by cut_next_chunk and taken by the next PUT, whatever that PUT's outcome.
  std::optional<std::size_t> cut;
  // Answers of the catch-all handler, matched on the exact path without query.
  std::map<std::string, FakeAnswer> answers;
  std::optional<std::string> location;
  std::vector<FakeRequest> seen;
  // Gets chunk bytes only while keep is on, whereas held always counts accepted bytes.
  std::string data;
  std::uint64_t held = 0;
  bool keep = true;

  // The default session Location; the PUT handler ignores the upload_id value.
  std::string upload_address() const {
    return fmt::format("http://127.0.0.1:{}/upload/youtube/v3/videos?upload_id=s1", port);
  }

  // Under the lock.
  bool authorized(const httplib::Request& req, httplib::Response& res) {
    auto value = req.get_header_value("Authorization");
    // substr(7) skips the seven characters of "Bearer "; a missing header reads as an empty string
    // and fails.
    if (value.starts_with("Bearer ") && tokens.contains(value.substr(7))) return true;
    apply(res, {401, R"({"error":{"code":401,"message":"Invalid Credentials"}})", {}});
    return false;
  }

  // With total 10: held 0 gives 308 without a Range header, held 4 gives 308 with "bytes=0-3",
  // held 10 gives 200 with the video resource. A total of 0 never completes.
  FakeAnswer range_answer(std::uint64_t total) {
    if (held >= total && total > 0) return {200, R"({"id":"vid-1","status":{"privacyStatus":"private"}})", {}};
    FakeAnswer a{308, "", {}};
    if (held > 0) a.headers.emplace_back("Range", fmt::format("bytes=0-{}", held - 1));
    return a;
  }
};

FakeYouTube::FakeYouTube() : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->server;
  s.Post("/upload/youtube/v3/videos", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(impl_->mutex);
    impl_->seen.push_back(record(req, req.body));
    if (!impl_->authorized(req, res)) return;
    if (!impl_->session_answers.empty()) {
      apply(res, impl_->session_answers.front());
      impl_->session_answers.pop_front();
      return;
    }
    // A new session starts from zero, so a later PUT must begin at byte 0.
    impl_->data.clear();
    impl_->held = 0;
    res.status = 200;
    res.set_header("Location", impl_->location.value_or(impl_->upload_address()));
  });
  s.Put("/upload/youtube/v3/videos",
        [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
          std::uint64_t got = 0;
          std::optional<std::size_t> cut;
          std::string kept;
          {
            std::lock_guard lock(impl_->mutex);
            // The cut is taken and cleared before the body is read, so it affects exactly one PUT
            // even if that PUT is then rejected for its token or range.
            cut = impl_->cut;
            impl_->cut.reset();
          }
          // Read once so a concurrent set_keep_bytes cannot change its value halfway through a
          // chunk; the lock is not held while the body streams in.
          const bool keep = [&] {
            std::lock_guard lock(impl_->mutex);
            return impl_->keep;
          }();
          reader([&](const char* data, size_t length) {
            // With a cut pending the bytes are kept even when keep is off, since the cut length is
            // taken from kept.size().
            if (keep || cut) kept.append(data, length);
            got += length;
            return true;
          });
          std::lock_guard lock(impl_->mutex);
          impl_->seen.push_back(record(req, keep ? kept : std::string()));
          if (!impl_->authorized(req, res)) return;
          if (!impl_->put_answers.empty()) {
            apply(res, impl_->put_answers.front());
            impl_->put_answers.pop_front();
            return;
          }
          std::string range = req.get_header_value("Content-Range");
          unsigned long long a = 0, b = 0, total = 0;
          if (std::sscanf(range.c_str(), "bytes */%llu", &total) == 1) {
            apply(res, impl_->range_answer(total));
            return;
          }
          // The chunk must start at the held offset and its declared length must match the bytes
          // received: with held 4, "bytes 4-7/10" carrying 4 bytes passes.
          if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &a, &b, &total) != 3 || a != impl_->held ||
              b + 1 - a != got) {
            apply(res, {400, R"({"error":{"message":"bad range"}})", {}});
            return;
          }
          // Only the first n bytes count; the 503 makes the client ask for the state and resume.
          // E.g. cut 3 on chunk 4-7 of 10 leaves held 7, reported as "bytes=0-6".
          if (cut) {
            std::size_t n = std::min<std::size_t>(*cut, kept.size());
            if (keep) impl_->data.append(kept, 0, n);
            impl_->held += n;
            apply(res, {503, "", {}});
            return;
          }
          if (keep) impl_->data += kept;
          impl_->held += got;
          apply(res, impl_->range_answer(total));
        });
  // Without queued answers every poll reports the video processed and private.
  s.Get("/youtube/v3/videos", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(impl_->mutex);
    impl_->seen.push_back(record(req, ""));
    if (!impl_->authorized(req, res)) return;
    if (!impl_->poll_answers.empty()) {
      apply(res, impl_->poll_answers.front());
      impl_->poll_answers.pop_front();
      return;
    }
    apply(res, {200,
                R"({"items":[{"status":{"uploadStatus":"processed","privacyStatus":"private"},)"
                R"("processingDetails":{"processingStatus":"succeeded"}}]})",
                {}});
  });
  // Registered after the specific routes so that ".*" catches only the remaining GET and POST
  // paths; unmatched paths get 200 with "{}".
  auto generic = [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(impl_->mutex);
    impl_->seen.push_back(record(req, req.body));
    if (!impl_->authorized(req, res)) return;
    auto it = impl_->answers.find(req.path);
    if (it == impl_->answers.end()) {
      apply(res, {200, "{}", {}});
      return;
    }
    apply(res, it->second);
  };
  s.Get(".*", generic);
  s.Post(".*", generic);
  // Started only after every route is registered.
  start(s, impl_->port, impl_->thread);
}

FakeYouTube::~FakeYouTube() {
  // The server is stopped and its thread joined while Impl is alive, since the handlers use impl_.
  finish(impl_->server, impl_->thread);
}

std::string FakeYouTube::base() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeYouTube::accept_token(const std::string& token) {
  std::lock_guard lock(impl_->mutex);
  impl_->tokens.insert(token);
}

void FakeYouTube::revoke_tokens() {
  std::lock_guard lock(impl_->mutex);
  impl_->tokens.clear();
}

void FakeYouTube::queue_session(FakeAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->session_answers.push_back(std::move(answer));
}

void FakeYouTube::queue_put(FakeAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->put_answers.push_back(std::move(answer));
}

void FakeYouTube::queue_poll(FakeAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->poll_answers.push_back(std::move(answer));
}

void FakeYouTube::cut_next_chunk(std::size_t keep) {
  std::lock_guard lock(impl_->mutex);
  impl_->cut = keep;
}

void FakeYouTube::set_answer(const std::string& path, FakeAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers[path] = std::move(answer);
}

void FakeYouTube::set_location(std::optional<std::string> location) {
  std::lock_guard lock(impl_->mutex);
  impl_->location = std::move(location);
}

std::string FakeYouTube::received() {
  std::lock_guard lock(impl_->mutex);
  return impl_->data;
}

std::uint64_t FakeYouTube::held() {
  std::lock_guard lock(impl_->mutex);
  return impl_->held;
}

void FakeYouTube::set_keep_bytes(bool keep) {
  std::lock_guard lock(impl_->mutex);
  impl_->keep = keep;
}

std::vector<FakeRequest> FakeYouTube::requests() {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

// Matches on path prefix only, and counts rejected requests too because each handler records
// before checking the token.
std::size_t FakeYouTube::count(const std::string& method, const std::string& path_prefix) {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->seen.begin(), impl_->seen.end(), [&](const FakeRequest& r) {
    return r.method == method && r.path.starts_with(path_prefix);
  }));
}

struct FakeTokenServer::Impl {
  Impl(const TestCertificate& cert) : server(cert.cert.c_str(), cert.key.c_str()) {}
  httplib::SSLServer server;
  int port = 0;
  std::thread thread;
  std::mutex mutex;
  FakeYouTube* youtube = nullptr;
  std::string scope;
  int issued = 0;
  std::deque<FakeAnswer> queued;
  std::vector<FakeRequest> seen;
};

FakeTokenServer::FakeTokenServer(const TestCertificate& cert) : impl_(std::make_unique<Impl>(cert)) {
  // An invalid server gets no route and no thread, so running() is false and the destructor skips
  // finish.
  if (!impl_->server.is_valid()) return;
  impl_->server.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(impl_->mutex);
    impl_->seen.push_back(record(req, req.body));
    if (!impl_->queued.empty()) {
      apply(res, impl_->queued.front());
      impl_->queued.pop_front();
      return;
    }
    // Tokens are numbered per server from tok-1; a queued answer issues no token and leaves the
    // count unchanged.
    std::string token = "tok-" + std::to_string(++impl_->issued);
    // The token is accepted before the answer goes out, so the client's first use of it succeeds.
    // This takes the video server's mutex under this one's, and the FakeYouTube given to issue_to
    // must outlive the grants.
    if (impl_->youtube) impl_->youtube->accept_token(token);
    apply(res, {200,
                fmt::format(R"({{"access_token":"{}","expires_in":3600,"scope":"{}","token_type":"Bearer"}})", token,
                            impl_->scope),
                {}});
  });
  start(impl_->server, impl_->port, impl_->thread);
}

FakeTokenServer::~FakeTokenServer() {
  if (impl_->thread.joinable()) finish(impl_->server, impl_->thread);
}

bool FakeTokenServer::running() const {
  // A bind that failed leaves the port at zero or below.
  return impl_->server.is_valid() && impl_->port > 0;
}

std::string FakeTokenServer::base() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeTokenServer::issue_to(FakeYouTube* youtube, std::string scope) {
  std::lock_guard lock(impl_->mutex);
  impl_->youtube = youtube;
  impl_->scope = std::move(scope);
}

void FakeTokenServer::queue(FakeAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued.push_back(std::move(answer));
}

std::vector<FakeRequest> FakeTokenServer::requests() {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

}  // namespace kestrovia::testing
