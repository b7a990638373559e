/*
 * Serves scripted responses for exact request paths on a loopback port, answers any GET, PUT or
 * POST, and logs every request. Routes and the request log share one mutex: handle logs and copies
 * the matching route under the lock, then builds the answer outside it. A route with cut_after or
 * stall is streamed by a content provider that sends only a prefix of the body and then drops the
 * connection, for stall after blocking until release_stalled. The destructor releases stalled
 * streams before stopping the server, so a blocked stream cannot hold up the shutdown.
 */
#include "support/fake_http_server.h"

#include <httplib.h>

#include <algorithm>

namespace kestrovia::testing {

namespace {
// Header names are compared without regard to case; strings of unequal length never match.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

// When a name appears more than once, the first value wins.
std::optional<std::string> FakeRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

struct FakeHttpServer::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::map<std::string, FakeRoute> routes;
  std::vector<FakeRequest> seen;

  void handle(const httplib::Request& req, httplib::Response& res) {
    FakeRoute route;
    {
      std::lock_guard lock(mutex);
      // The request is logged before the route lookup, so unrouted 404 requests still count in
      // hits and requests.
      FakeRequest r{req.method, req.path, {}, req.body};
      for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
      seen.push_back(std::move(r));
      auto it = routes.find(req.path);
      if (it == routes.end()) {
        res.status = 404;
        res.set_content("not here", "text/plain");
        return;
      }
      // The route is copied so the response is built without the lock, and route or remove may
      // change the map meanwhile.
      route = it->second;
    }
    res.status = route.status;
    for (const auto& [k, v] : route.headers) res.set_header(k, v);
    if (!route.cut_after && !route.stall) {
      res.set_content(route.body, route.content_type);
      return;
    }
    // The body is held in a shared_ptr because the provider runs after handle returns.
    auto body = std::make_shared<std::string>(route.body);
    // The full length is announced, but with a 100-byte body and cut_after 40 only bytes 0..40 are
    // written before false ends the stream. With stall and no cut_after, end is 0, so nothing is
    // written and the provider waits.
    res.set_content_provider(body->size(), route.content_type,
                             [this, body, route](size_t offset, size_t, httplib::DataSink& sink) {
                               size_t end = std::min(route.cut_after.value_or(0), body->size());
                               if (offset < end) {
                                 sink.write(body->data() + offset, end - offset);
                                 return true;
                               }
                               if (route.stall) {
                                 std::unique_lock lock(mutex);
                                 // release is never reset, so after release_stalled any later
                                 // stall passes at once.
                                 released.wait(lock, [&] { return release; });
                               }
                               return false;  // drops the connection short of the length
                             });
  }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server.Get(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Post(".*", handler);
  // A connection serves at most one request before it is closed.
  impl_->server.set_keep_alive_max_count(1);
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

FakeHttpServer::~FakeHttpServer() {
  // Stalled providers are woken first; otherwise their threads could keep the server from
  // finishing its stop.
  release_stalled();
  // stop() is lost on a server whose loop has not begun yet.
  while (impl_->thread.joinable() && !impl_->server.is_running()) std::this_thread::yield();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

// Setting a path again replaces its earlier route.
void FakeHttpServer::route(const std::string& path, FakeRoute route) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(route);
}

void FakeHttpServer::serve(const std::string& path, std::string body, int status) {
  FakeRoute r;
  r.status = status;
  r.body = std::move(body);
  route(path, std::move(r));
}

void FakeHttpServer::remove(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.erase(path);
}

std::vector<FakeRequest> FakeHttpServer::requests() {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

// Counts requests whose path equals the argument exactly, whether or not a route answered them.
std::size_t FakeHttpServer::hits(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->seen.begin(), impl_->seen.end(), [&](const FakeRequest& r) { return r.path == path; }));
}

void FakeHttpServer::release_stalled() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->release = true;
  }
  impl_->released.notify_all();
}

}  // namespace kestrovia::testing
