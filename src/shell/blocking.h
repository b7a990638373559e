#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/app_error.h"
#include "host/app.h"
#include "shell/command.h"

namespace kestrovia::shell {

// Work of an asynchronous command that runs on the blocking pool and answers from there. A task that
// never runs (the runtime stopping) or that throws still answers the page: Invalid, with the command's
// own sentence around the reason ("the edits could not be reached: {}").
class BlockingTask {
 public:
  BlockingTask(host::Responder responder, std::string failure_format)
      : responder_(std::move(responder)), failure_format_(std::move(failure_format)) {}
  ~BlockingTask() { unreachable("the task was cancelled"); }
  BlockingTask(const BlockingTask&) = delete;
  BlockingTask& operator=(const BlockingTask&) = delete;

  template <class F>
  void run(F& work) {
    try {
      if constexpr (std::is_invocable_v<F&, const host::Responder&>) {
        work(responder_);
      } else {
        send_answer(responder_, work());
      }
    } catch (const std::exception& e) {
      unreachable(fmt::format("the task failed: {}", e.what()));
    }
  }

 private:
  void unreachable(const std::string& why) {
    responder_.err(core::AppError::invalid(fmt::vformat(failure_format_, fmt::make_format_args(why))).to_json());
  }

  host::Responder responder_;  // answers once: later answers are dropped
  std::string failure_format_;
};

// Hands `work` to the blocking pool. `work` either answers through the responder it is given, or
// returns an answer (`Result<Json>`, `Result<host::Reply>`, `VoidResult`, `Json`).
template <class F>
Deferred on_blocking_pool(host::App& app, const host::Responder& responder, std::string failure_format, F work) {
  auto task = std::make_shared<BlockingTask>(responder, std::move(failure_format));
  app.runtime.spawn_blocking([task, work = std::move(work)]() mutable { task->run(work); });
  return {};
}

}  // namespace kestrovia::shell
