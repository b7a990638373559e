/*
 * Stands up a loopback HTTP server that imitates Graph API routes under the v25.0 prefix, each
 * bound in the constructor to a handler on Impl. Every handler takes the one mutex, records the
 * request through note, then answers from FakeGraphState: a queued status, taken from the front,
 * stands in for a failure, and otherwise a canned success is sent. script and seen take the same
 * mutex, so a test can change the script or copy what arrived while requests are in flight. Video
 * uploads keep size and next across calls, so a start must come before its transfers.
 */
#include "support/fake_graph_server.h"

#include <httplib.h>

#include <mutex>
#include <thread>

namespace kestrovia::testing {

struct FakeGraphServer::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex mutex;
  FakeGraphState state;
  // size is the file size from the last start, and next is the offset the fake expects in the next
  // transfer; it moves only when a chunk is accepted.
  std::uint64_t size = 0;
  std::uint64_t next = 0;

  // Rebuilds the query only for GET, because on POST the params hold form fields; httplib keeps
  // params in a multimap, so the query comes out in key order. The Authorization entry is an empty
  // string when the header is missing, which keeps authorizations index-aligned with requests.
  void note(const httplib::Request& req) {
    std::string line = req.method + " " + req.path;
    std::string query;
    for (const auto& [k, v] : req.params) {
      if (req.method == "GET") query += (query.empty() ? "?" : "&") + k + "=" + v;
    }
    state.requests.push_back(line + query);
    state.authorizations.push_back(req.get_header_value("Authorization"));
  }

  static void json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(core::dump_json(body), "application/json");
  }

  // Offsets go out as decimal strings, not numbers, so the client must parse them.
  static Json offsets(std::uint64_t start, std::uint64_t end) {
    return Json{{"start_offset", std::to_string(start)}, {"end_offset", std::to_string(end)}};
  }

  void videos(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    note(req);
    // A multipart body is a transfer chunk; start and finish arrive as plain form params below.
    if (req.is_multipart_form_data()) {
      std::uint64_t start = std::stoull(req.get_file_value("start_offset").content);
      state.transfer_offsets.push_back(start);
      // A scripted failure is taken after the offset is logged but before the chunk is checked, so
      // next and video_bytes stay as they were and the client must resend from the same offset.
      if (!state.transfer_statuses.empty()) {
        int status = state.transfer_statuses.front();
        state.transfer_statuses.pop_front();
        return json(res, status, Json{{"error", {{"message", "try later"}, {"code", 1}}}});
      }
      const auto& bytes = req.get_file_value("video_file_chunk").content;
      // A chunk at the wrong offset is refused with the expected window, and error_data holds that
      // window as a JSON string nested inside the JSON answer.
      if (start != next) {
        Json data = offsets(next, std::min(next + state.chunk, size));
        return json(
            res, 400,
            Json{{"error", {{"code", 6001}, {"error_subcode", 1363037}, {"error_data", core::dump_json(data)}}}});
      }
      state.video_bytes += bytes;
      // With chunk 1000 and size 2500, start answers 0..1000, the first transfer answers
      // 1000..2000 and the next 2000..2500. After the last transfer next is 2500 and the end is
      // min(3500, 2500) = 2500, so start equals end when nothing is left.
      next = start + bytes.size();
      return json(res, 200, offsets(next, std::min(next + state.chunk, size)));
    }
    std::string phase = req.get_param_value("upload_phase");
    if (phase == "start") {
      size = std::stoull(req.get_param_value("file_size"));
      next = 0;
      // A new start resets next, so one server can take several uploads in a row; the ids are
      // always the same.
      Json answer = offsets(0, std::min(state.chunk, size));
      answer["video_id"] = "111";
      answer["upload_session_id"] = "222";
      return json(res, 200, answer);
    }
    if (phase == "finish") {
      // finishes counts every finish call, including ones answered with a scripted failure, while
      // finish_fields is filled only on success.
      ++state.finishes;
      if (!state.finish_statuses.empty()) {
        int status = state.finish_statuses.front();
        state.finish_statuses.pop_front();
        return json(res, status, Json{{"error", {{"message", "busy"}}}});
      }
      // A later successful finish overwrites keys that an earlier one set.
      for (const auto& [k, v] : req.params) state.finish_fields[k] = v;
      return json(res, 200, Json{{"success", true}});
    }
    json(res, 400, Json{{"error", {{"code", 100}}}});
  }

  void photos_post(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    note(req);
    // The photo is counted and stored before the scripted status is checked, so even a failed
    // answer leaves it listed by photos_get.
    ++state.photos_posted;
    state.photo_bytes = req.get_file_value("source").content;
    state.photo_caption = req.has_file("caption") ? req.get_file_value("caption").content : "";
    if (!state.photo_statuses.empty()) {
      int status = state.photo_statuses.front();
      state.photo_statuses.pop_front();
      return json(res, status, Json{{"error", {{"message", "unknown"}}}});
    }
    json(res, 200, Json{{"id", "333"}});
  }

  void photos_get(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    note(req);
    Json data = Json::array();
    // At most one photo is listed, named with the latest caption, once any post arrived.
    if (state.photos_posted > 0) {
      data.push_back(Json{{"id", "333"}, {"name", state.photo_caption}, {"created_time", "2099-01-01T00:00:00+0000"}});
    }
    json(res, 200, Json{{"data", data}});
  }

  void feed(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    note(req);
    std::map<std::string, std::string> fields;
    for (const auto& [k, v] : req.params) fields[k] = v;
    state.feed_posts.push_back(fields);
    json(res, 200, Json{{"id", "444_555"}});
  }

  void object(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    note(req);
    // Only fields=status gets the video status; any other GET on an object id gets the fixed
    // scheduled time.
    if (req.get_param_value("fields") == "status") {
      return json(res, 200, Json{{"status", {{"video_status", state.video_status}}}});
    }
    json(res, 200, Json{{"scheduled_publish_time", 4'102'444'800}});
  }

  void me(const httplib::Request& req, httplib::Response& res, bool accounts) {
    std::lock_guard lock(mutex);
    note(req);
    if (!accounts) return json(res, 200, state.permissions);
    // Answers are used up in order; after the last one, each call gets an empty data list.
    if (state.account_answers.empty()) return json(res, 200, Json{{"data", Json::array()}});
    Json answer = state.account_answers.front();
    state.account_answers.erase(state.account_answers.begin());
    json(res, 200, answer);
  }

  void token(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    note(req);
    state.token_forms.push_back(req.body);
    // code wins over fb_exchange_token when both are sent; a key absent from tokens gets a 400.
    std::string key = req.has_param("code") ? req.get_param_value("code") : req.get_param_value("fb_exchange_token");
    auto it = state.tokens.find(key);
    if (it == state.tokens.end()) return json(res, 400, Json{{"error", {{"code", 190}}}});
    json(res, 200, Json{{"access_token", it->second}});
  }
};

FakeGraphServer::FakeGraphServer() : impl_(std::make_unique<Impl>()) {
  auto* d = impl_.get();
  // Route patterns are regexes matched against the whole path, so \d+ stands for a numeric id.
  d->server.Post(R"(/v25\.0/\d+/videos)", [d](const auto& req, auto& res) { d->videos(req, res); });
  d->server.Post(R"(/v25\.0/\d+/photos)", [d](const auto& req, auto& res) { d->photos_post(req, res); });
  d->server.Get(R"(/v25\.0/\d+/photos)", [d](const auto& req, auto& res) { d->photos_get(req, res); });
  d->server.Post(R"(/v25\.0/\d+/feed)", [d](const auto& req, auto& res) { d->feed(req, res); });
  // [0-9_]+ also matches compound ids such as "444_555", but not paths with a further segment like
  // /photos.
  d->server.Get(R"(/v25\.0/[0-9_]+)", [d](const auto& req, auto& res) { d->object(req, res); });
  d->server.Get("/v25.0/me/permissions", [d](const auto& req, auto& res) { d->me(req, res, false); });
  d->server.Get("/v25.0/me/accounts", [d](const auto& req, auto& res) { d->me(req, res, true); });
  d->server.Post("/v25.0/oauth/access_token", [d](const auto& req, auto& res) { d->token(req, res); });
  // The port is picked by the OS and stored before the listener starts, so base() holds as soon as
  // construction ends.
  d->port = d->server.bind_to_any_port("127.0.0.1");
  // The thread keeps a raw Impl pointer; the destructor joins it before impl_ is freed.
  d->thread = std::thread([d] { d->server.listen_after_bind(); });
  // A stop before the server runs would be lost and leave the thread listening.
  while (!d->server.is_running()) std::this_thread::yield();
}

FakeGraphServer::~FakeGraphServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeGraphServer::base() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeGraphServer::script(const std::function<void(FakeGraphState&)>& change) {
  std::lock_guard lock(impl_->mutex);
  change(impl_->state);
}

// Returns a copy taken under the lock, so a test can inspect it while handlers keep writing.
FakeGraphState FakeGraphServer::seen() {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

}  // namespace kestrovia::testing
