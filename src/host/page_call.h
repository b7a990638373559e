#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/json.h"
#include "host/http.h"

namespace kestrovia::host {

// Raw bytes of a call's body or of a binary answer.
using Bytes = std::string;

// A command's payload: a JSON value, or the bytes of a raw-body call.
using Payload = std::variant<Json, Bytes>;

// A successful answer: a JSON value, or raw bytes for commands that answer binary data.
struct Reply {
  std::variant<Json, Bytes> value;
  Reply(Json json) : value(std::move(json)) {}  // NOLINT(google-explicit-constructor)
  static Reply bytes(Bytes b) {
    Reply r{Json()};
    r.value = std::move(b);
    return r;
  }
};

// What the page receives: its promise resolves with the reply or rejects with the error value.
using Answer = std::expected<Reply, Json>;

// Accepts exactly one answer; later ones are dropped, so a call can never be settled twice.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(Answer)> deliver)
      : state_(std::make_shared<State>(std::move(deliver))) {}

  void operator()(Answer answer) const {
    if (state_ && !state_->used.exchange(true)) state_->deliver(std::move(answer));
  }
  void ok(Json value) const { (*this)(Reply(std::move(value))); }
  void err(Json value) const { (*this)(std::unexpected(std::move(value))); }
  bool answered() const { return state_ && state_->used.load(); }

 private:
  struct State {
    explicit State(std::function<void(Answer)> d) : deliver(std::move(d)) {}
    std::function<void(Answer)> deliver;
    std::atomic<bool> used{false};
  };
  std::shared_ptr<State> state_;
};

// One command call of a page, as the host hands it over.
struct PageCall {
  std::string command;
  // The calling window's label; nullopt when the calling web view belongs to no window.
  std::optional<std::string> label;
  Payload payload = Json();
  Headers headers;
  Responder responder;
};

}  // namespace kestrovia::host
