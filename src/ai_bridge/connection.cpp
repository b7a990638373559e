/*
 * Serves one assistant connection: it reads and answers a hello line, then either keeps the
 * connection open as a presence watch or carries exactly one tool job. serve picks the hello reply
 * and records the client in the shared registry under the connection's number. For a job it either
 * answers pointer_hint directly or queues the job and relays progress, result or failure from the
 * job's channel until a deadline. ToolCallReport reports the call through the shared hook after
 * the socket is closed and the slot released.
 */
#include <cerrno>
#include <chrono>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "ai_bridge/bridge.h"
#include "common/arguments.h"
#include "common/tools.h"

namespace kestrovia::ai_bridge {

namespace {

using common::kRequestLineLimit;

constexpr std::string_view kNoLine = "Assistant requests must be one JSON line of at most 512 KiB.";
constexpr std::string_view kReadFailed = "Could not read the assistant request.";
constexpr std::string_view kInvalidRequest = "Invalid assistant request.";

enum class ReadStatus { Line, NoLine, Failed };

// A buffered reader over the socket; bytes after one line stay for the next. It starts with what the
// listener already read.
class LineReader {
 public:
  LineReader(int fd, EarlyInput early) : fd_(fd), early_(std::move(early.bytes)), early_failed_(early.failed) {}

  // Fills line with at most kRequestLineLimit bytes, newline included, using bytes the listener
  // already read before reading the socket. Say the limit were 10 and the early bytes were
  // "abcdefghijk\n": take is 12 against a room of 10, so "abcdefghij" is kept and NoLine returned.
  ReadStatus read_line(std::string& line) {
    line.clear();
    while (true) {
      if (early_pos_ < early_.size()) {
        std::size_t room = kRequestLineLimit - line.size();
        std::size_t nl = early_.find('\n', early_pos_);
        std::size_t take = (nl == std::string::npos ? early_.size() : nl + 1) - early_pos_;
        if (take > room) {
          line.append(early_, early_pos_, room);
          early_pos_ += room;
          return ReadStatus::NoLine;
        }
        line.append(early_, early_pos_, take);
        early_pos_ += take;
        if (nl != std::string::npos) return ReadStatus::Line;
        if (line.size() >= kRequestLineLimit) return ReadStatus::NoLine;
        continue;
      }
      // An early read failure is reported only after every early byte has been used.
      if (early_failed_) return ReadStatus::Failed;
      for (; pos_ < len_; ++pos_) {
        // This check runs before appending, so the line never grows past the limit.
        if (line.size() == kRequestLineLimit) return ReadStatus::NoLine;
        line += buf_[pos_];
        if (buf_[pos_] == '\n') {
          ++pos_;
          return ReadStatus::Line;
        }
      }
      if (line.size() >= kRequestLineLimit) return ReadStatus::NoLine;
      auto got = fill();
      if (got < 0) return ReadStatus::Failed;
      // An end of stream with no newline yields NoLine, never Line.
      if (got == 0) return ReadStatus::NoLine;
    }
  }

  // One byte, the end of the stream or an error: all the same to a presence connection.
  void wait_for_any() {
    // Returns at once if unread data or a known failure is already there; otherwise a single
    // blocking recv ends the wait.
    if (early_pos_ < early_.size() || early_failed_ || pos_ < len_) return;
    fill();
  }

 private:
  // Retries on EINTR. On end of stream or error the buffer is emptied, and the raw count tells
  // read_line which of the two happened.
  ssize_t fill() {
    ssize_t n;
    do {
      n = ::recv(fd_, buf_, sizeof(buf_), 0);
    } while (n < 0 && errno == EINTR);
    pos_ = 0;
    len_ = n > 0 ? static_cast<std::size_t>(n) : 0;
    return n;
  }

  int fd_;
  std::string early_;
  std::size_t early_pos_ = 0;
  bool early_failed_ = false;
  char buf_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Writes the whole line; never raises SIGPIPE on a closed connection. A line at the limit is not written.
bool write_line(int fd, const std::optional<std::string>& line) {
  // Refuses an absent line or one longer than kAnswerLineLimit. send may write only part of the
  // line, so off advances until all of it is out.
  if (!line || line->size() > common::kAnswerLineLimit) return false;
  std::size_t off = 0;
  while (off < line->size()) {
    ssize_t n = ::send(fd, line->data() + off, line->size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

common::HelloReply refusal(common::FailureKind kind, std::string_view message, const std::string& version) {
  return {common::kBridgeProtocolVersion, false, version, Failure{kind, std::string(message)}};
}

// Reports the tool call once when the connection is done with it.
class ToolCallReport {
 public:
  ToolCallReport(const ListenerShared& shared, std::string tool, std::string client)
      : shared_(shared), tool_(std::move(tool)), client_(std::move(client)) {}
  ToolCallReport(const ToolCallReport&) = delete;
  ToolCallReport& operator=(const ToolCallReport&) = delete;
  // Reports only when the tool was not dropped, a hook is set and find_tool knows the name.
  ~ToolCallReport() {
    if (!tool_.empty() && shared_.tool_called && common::find_tool(tool_))
      shared_.tool_called(tool_, client_, outcome_);
  }
  void set(std::string_view outcome) { outcome_ = outcome; }
  void drop() { tool_.clear(); }

 private:
  const ListenerShared& shared_;
  std::string tool_;
  std::string client_;
  // Every value set in this file is a string literal, so this view stays valid until the
  // destructor.
  std::string_view outcome_ = "failed";
};

std::string_view outcome_of(const Failure& f) {
  // Only Failed counts as "failed"; every other kind is reported as "refused".
  return f.kind == common::FailureKind::Failed ? "failed" : "refused";
}

void serve(int fd, std::uint64_t number, ListenerShared& shared, EarlyInput early,
           std::optional<ToolCallReport>& report_slot) {
  LineReader reader(fd, std::move(early));
  std::string line;
  ReadStatus status = reader.read_line(line);
  std::optional<common::Hello> hello;
  std::string_view read_error;
  if (status == ReadStatus::NoLine) {
    read_error = kNoLine;
  } else if (status == ReadStatus::Failed) {
    read_error = kReadFailed;
  } else if (auto parsed = common::read_hello(line)) {
    hello = std::move(*parsed);
  } else {
    read_error = kInvalidRequest;
  }

  // The checks run in order and the first match decides. A stopping bridge answers Off even to a
  // well-formed hello, and the consent check is reached only with a matching version and a valid
  // or absent session.
  common::HelloReply reply{common::kBridgeProtocolVersion, true, shared.version, std::nullopt};
  using K = common::FailureKind;
  if (shared.stopping.load(std::memory_order_acquire)) {
    reply = refusal(K::Off, "", shared.version);
  } else if (!hello) {
    reply = refusal(K::Invalid, read_error, shared.version);
  } else if (hello->v != common::kBridgeProtocolVersion) {
    reply =
        refusal(K::Failed, "Kestrovia was updated. Restart your assistant's connection to Kestrovia.", shared.version);
  } else if (hello->hello.session && !common::valid_session(*hello->hello.session)) {
    reply = refusal(K::Invalid, "Invalid assistant session.", shared.version);
  } else if (shared.hello_check && !shared.hello_check(*hello)) {
    reply = refusal(K::Consent, "", shared.version);
  } else if (hello->watch && !hello->hello.session) {
    reply = refusal(K::Invalid, "", shared.version);
  }
  // A refused or unwritten reply ends the connection before anything is registered.
  if (!write_line(fd, common::encode_hello_reply(reply)) || !reply.ok) return;

  {
    std::lock_guard lock(shared.registry_mutex);
    auto it = shared.registry.find(number);
    // If no entry exists for this number, the connection was already removed from the registry,
    // and nothing more is served.
    if (it == shared.registry.end()) return;
    it->second.client = hello->hello;
    it->second.watch = hello->watch;
  }

  // Presence connection: the receive time-out is cleared, since a zero timeval means none, and the
  // thread then waits for any byte, a close or an error, keeping its registry entry.
  if (hello->watch) {
    if (shared.state_changed) shared.state_changed();
    timeval none{};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none)) != 0) return;
    reader.wait_for_any();
    return;
  }

  status = reader.read_line(line);
  std::optional<common::Job> job;
  if (status == ReadStatus::Line) {
    if (auto parsed = common::read_job(line)) job = std::move(*parsed);
  }
  if (!job) {
    std::string_view message = status == ReadStatus::NoLine   ? kNoLine
                               : status == ReadStatus::Failed ? kReadFailed
                                                              : kInvalidRequest;
    write_line(fd, common::encode_error("", Failure{K::Invalid, std::string(message)}));
    return;
  }

  // From here every return reports this tool, as "failed" unless set says otherwise.
  auto& report = report_slot.emplace(shared, job->tool, hello->hello.client);
  const common::ToolSpec* spec = common::find_tool(job->tool);
  // pointer_hint checks its own arguments, after the assistant's consent, with answers of its own.
  if (job->id.empty() || job->id.size() > 80 || !job->args.is_object() || !spec ||
      (job->tool != "pointer_hint" && !common::arguments_fit(*spec, job->args))) {
    report.set("refused");
    write_line(fd, common::encode_error(job->id, Failure{K::Invalid, "Unknown tool or invalid arguments."}));
    return;
  }

  // pointer_hint bypasses the queue and is never reported. With no hook set, it fails with an
  // empty message.
  if (job->tool == "pointer_hint") {
    report.drop();
    auto answer = shared.pointer_hint ? shared.pointer_hint(hello->hello, job->args)
                                      : std::expected<Json, Failure>(std::unexpected(Failure{K::Failed, ""}));
    if (answer) {
      write_line(fd, common::encode_result(job->id, std::nullopt, *answer));
    } else {
      write_line(fd, common::encode_error(job->id, answer.error()));
    }
    return;
  }

  auto queued = shared.queue->enqueue(*job, hello->hello);
  if (!queued) {
    report.set(outcome_of(queued.error()));
    write_line(fd, common::encode_error(job->id, queued.error()));
    return;
  }

  const bool publish = job->tool == "publish_recording" || job->tool == "publish_screenshot";
  auto deadline = std::chrono::steady_clock::now() +
                  (publish ? shared.timings.publish_job_deadline : shared.timings.job_deadline);
  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // The worker page never answered: the job is ended so that the queue moves on, and the assistant
      // hears that it failed. An answer that arrived just before wins over the time-out.
      Failure late{K::Failed, ""};
      (void)shared.queue->finish(queued->number, late);
      shared.queue->remove_queued(queued->number);
      auto last = queued->channel->receive(std::chrono::milliseconds(0));
      if (auto* outcome = std::get_if<JobOutcome>(&last); outcome && !std::holds_alternative<JobProgress>(*outcome)) {
        if (auto* f = std::get_if<Failure>(outcome)) {
          report.set(outcome_of(*f));
          write_line(fd, common::encode_error(job->id, *f));
        } else {
          auto& done = std::get<JobDone>(*outcome);
          report.set("ok");
          write_line(fd, common::encode_result(job->id, done.image, done.result));
        }
        break;
      }
      write_line(fd, common::encode_error(job->id, late));
      break;
    }
    // The extra millisecond makes the wait end past the deadline, so the next pass takes the
    // time-out branch instead of looping on zero waits. With 300 ms left and a 2 s interval, it
    // waits 301 ms.
    auto wait = std::min<std::chrono::milliseconds>(
        shared.timings.progress_interval, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms);
    auto got = queued->channel->receive(wait);
    if (std::holds_alternative<JobChannel::Closed>(got)) break;
    if (std::holds_alternative<std::monostate>(got)) {
      if (shared.stopping.load(std::memory_order_acquire)) break;
      if (std::chrono::steady_clock::now() >= deadline) continue;
      // A failed write means the assistant has gone, which ends the call.
      if (!write_line(fd, common::encode_progress(job->id, "Waiting for Kestrovia"))) break;
      continue;
    }
    auto& outcome = std::get<JobOutcome>(got);
    if (auto* p = std::get_if<JobProgress>(&outcome)) {
      if (!write_line(fd, common::encode_progress(job->id, p->text))) break;
      continue;
    }
    if (auto* f = std::get_if<Failure>(&outcome)) {
      report.set(outcome_of(*f));
      write_line(fd, common::encode_error(job->id, *f));
      break;
    }
    auto& done = std::get<JobDone>(outcome);
    report.set("ok");
    auto result_line = common::encode_result(job->id, done.image, done.result);
    if (!result_line || result_line->size() > common::kAnswerLineLimit) {
      // Too long for one line: the assistant is told rather than left waiting, and the call counts as failed.
      report.set("failed");
      write_line(fd, common::encode_error(job->id, Failure{K::Failed, ""}));
    } else {
      write_line(fd, result_line);
    }
    break;
  }
  // Every path after a successful enqueue reaches this line.
  shared.queue->remove_queued(queued->number);
}

}  // namespace

void bridge_serve_connection(int fd, std::uint64_t number, ListenerShared& shared, EarlyInput early) {
  // Declared first so that it reports last: the slot is free before the report's hook runs.
  std::optional<ToolCallReport> report;
  serve(fd, number, shared, std::move(early), report);
  ::close(fd);
  bridge_release_slot(shared, number);
}

}  // namespace kestrovia::ai_bridge
