#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"

// A fake Facebook Graph API on 127.0.0.1: video upload sessions (start, transfers at Facebook's offsets,
// finish), Page photos and feed posts, video status, the Page list of a user token and the token exchange.
// Tests script answers through `script` and read what it received through `seen`.
namespace kestrovia::testing {

struct FakeGraphState {
  // Script.
  std::uint64_t chunk = 1000;         // bytes Facebook asks for per transfer
  std::deque<int> transfer_statuses;  // answered in turn, before a transfer is accepted
  std::deque<int> finish_statuses;    // answered in turn, before a finish is accepted
  std::deque<int> photo_statuses;     // answered in turn, after the photo was posted anyway
  std::string video_status = "ready";
  Json permissions = Json::parse(
      R"({"data":[{"permission":"pages_show_list","status":"granted"},{"permission":"pages_read_engagement","status":"granted"},{"permission":"pages_manage_posts","status":"granted"}]})");
  std::vector<Json> account_answers;          // one answer per /me/accounts call, in turn
  std::map<std::string, std::string> tokens;  // code or short token -> token answered
  // What arrived.
  std::vector<std::string> requests;  // "METHOD path?query"
  std::vector<std::string> authorizations;
  std::string video_bytes;
  std::vector<std::uint64_t> transfer_offsets;
  std::map<std::string, std::string> finish_fields;
  int finishes = 0;
  int photos_posted = 0;
  std::string photo_bytes;
  std::string photo_caption;
  std::vector<std::map<std::string, std::string>> feed_posts;
  std::vector<std::string> token_forms;
};

class FakeGraphServer {
 public:
  FakeGraphServer();
  ~FakeGraphServer();
  FakeGraphServer(const FakeGraphServer&) = delete;
  FakeGraphServer& operator=(const FakeGraphServer&) = delete;

  // "http://127.0.0.1:PORT".
  std::string base() const;
  void script(const std::function<void(FakeGraphState&)>& change);
  FakeGraphState seen();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrovia::testing
