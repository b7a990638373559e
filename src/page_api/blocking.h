#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/app_error.h"
#include "host/app.h"
#include "page_api/command.h"

namespace kestrovia::page_api {

// Work of an asynchronous command that runs on the blocking pool and answers from there. A task that
// never runs (the runtime stopping) or that throws still answers the page: Invalid unless the command
// names another kind (the capture commands answer Capture), with the command's own sentence around the
// reason ("the edits could not be reached: {}").
class BlockingTask {
 public:
  BlockingTask(host::Responder responder, std::string failure_format,
               core::ErrorKind failure_kind = core::ErrorKind::Invalid)
      : responder_(std::move(responder)), failure_format_(std::move(failure_format)), failure_kind_(failure_kind) {}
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
    responder_.err(core::AppError{failure_kind_, fmt::vformat(failure_format_, fmt::make_format_args(why))}.to_json());
  }

  host::Responder responder_;  // answers once: later answers are dropped
  std::string failure_format_;
  core::ErrorKind failure_kind_;
};

// Hands `work` to the blocking pool. `work` either answers through the responder it is given, or
// returns an answer (`Result<Json>`, `Result<host::Reply>`, `VoidResult`, `Json`).
template <class F>
Deferred on_blocking_pool(host::App& app, const host::Responder& responder, std::string failure_format, F work,
                          core::ErrorKind failure_kind = core::ErrorKind::Invalid) {
  auto task = std::make_shared<BlockingTask>(responder, std::move(failure_format), failure_kind);
  app.runtime.spawn_blocking([task, work = std::move(work)]() mutable { task->run(work); });
  return {};
}

// As on_blocking_pool, for work that may take minutes (a network transfer, a wait for the browser): it
// runs on the runtime's pool for long work, so it never holds a thread that short work needs.
template <class F>
Deferred on_long_pool(host::App& app, const host::Responder& responder, std::string failure_format, F work,
                      core::ErrorKind failure_kind = core::ErrorKind::Invalid) {
  auto task = std::make_shared<BlockingTask>(responder, std::move(failure_format), failure_kind);
  app.runtime.spawn_long([task, work = std::move(work)]() mutable { task->run(work); });
  return {};
}

}  // namespace kestrovia::page_api
