/*
 * Carries one tool call to the application over a connection of its own and keeps a presence
 * connection alive in the shared `ClientContext`. `call_app_tool` encodes the hello and job lines,
 * finds the socket, connects (which may start the application), then, under the presence lock,
 * refreshes the presence connection for the caller's client. It then sends the hello, checks the
 * hello reply, sends the job and reads replies: progress lines are forwarded as notifications
 * until an error or a result ends the call. Each transport problem becomes a `common::Failure`
 * through `transport_failure`.
 */
#include "mcp/app_client.h"

#include <sys/socket.h>
#include <unistd.h>
#include <chrono>

#include <fmt/format.h>

#include "common/text.h"
#include "mcp/line_io.h"

namespace kestrovia::mcp {

namespace {

using common::kAnswerLineLimit;
using common::kBridgeProtocolVersion;
using common::kImageTextLimit;
using common::kRequestLineLimit;

// Both overloads build an unanswered outcome with an empty result and no image; the first turns a
// transport failure into its failure kind and text.
CallOutcome failed(TransportFailure failure) {
  return CallOutcome{false, {}, std::nullopt, transport_failure(failure)};
}

CallOutcome failed(common::Failure failure) {
  return CallOutcome{false, {}, std::nullopt, std::move(failure)};
}

struct Lines {
  std::string hello;
  std::string job;
};

// The hello passes no third argument, unlike the presence hello; each line must fit within
// `kRequestLineLimit` or the call ends as `TooLarge`.
std::expected<Lines, TransportFailure> encode_call(const CallRequest& request) {
  auto hello = common::encode_hello(request.client, kBridgeProtocolVersion, std::nullopt);
  if (!hello) return std::unexpected(TransportFailure::NotEncodable);
  if (hello->size() > kRequestLineLimit) return std::unexpected(TransportFailure::TooLarge);
  auto job = common::encode_job(request.call_id, request.tool->name, request.arguments);
  if (!job) return std::unexpected(TransportFailure::NotEncodable);
  if (job->size() > kRequestLineLimit) return std::unexpected(TransportFailure::TooLarge);
  return Lines{std::move(*hello), std::move(*job)};
}

// One line of a job connection within the line time-out.
awaitable<std::expected<std::string, TransportFailure>> read_app_line(LineReader& reader, Socket& socket,
                                                                      const Timing& timing) {
  // A line not read before the line time-out ends the wait and counts as the application having
  // stopped answering.
  auto read = co_await within(reader.read(socket, kAnswerLineLimit), Clock::now() + timing.line_timeout);
  if (!read) co_return std::unexpected(TransportFailure::StoppedAnswering);
  // A closed or failed connection means the application stopped answering; a line over the limit
  // or cut short means it sent something unreadable.
  switch (read->status) {
    case LineStatus::Ok: break;
    case LineStatus::Closed:
    case LineStatus::Failed: co_return std::unexpected(TransportFailure::StoppedAnswering);
    case LineStatus::TooLong:
    case LineStatus::Truncated: co_return std::unexpected(TransportFailure::Unreadable);
  }
  if (!common::valid_utf8(read->line)) co_return std::unexpected(TransportFailure::Unreadable);
  co_return std::move(read->line);
}

awaitable<bool> write_app_line(Socket& socket, const std::string& line, const Timing& timing) {
  auto written = co_await within(write_all(socket, line), Clock::now() + timing.line_timeout);
  // True only when the write finished within the line time-out and `write_all` reported success.
  co_return written&&* written;
}

// Opens a presence connection for `client`; the open socket, or nothing when anything fails.
awaitable<std::unique_ptr<Socket>> open_presence(const Options& options, const common::ClientInfo& client) {
  // Only connects to a listener already there; unlike `connect_app`, it never starts the
  // application.
  auto endpoint = app_socket_path(options);
  if (!endpoint) co_return nullptr;
  auto socket = std::make_unique<Socket>(co_await asio::this_coro::executor);
  if (!co_await try_connect(*socket, endpoint->socket_path)) co_return nullptr;
  // The hello's third argument is true here, where a call's hello passes none.
  auto hello = common::encode_hello(client, kBridgeProtocolVersion, true);
  if (!hello || hello->size() > kRequestLineLimit) co_return nullptr;
  if (!co_await write_all(*socket, *hello)) co_return nullptr;
  LineReader reader;
  // This read has no time-out of its own; `presence_run` bounds the whole opening with the
  // presence time-out.
  auto line = co_await reader.read(*socket, kRequestLineLimit);
  if (line.status != LineStatus::Ok || !common::valid_utf8(line.line)) co_return nullptr;
  auto reply = common::read_hello_reply(line.line);
  // The reply must parse and `check_hello_reply` must find nothing wrong, or the socket is
  // dropped.
  if (!reply || check_hello_reply(*reply)) co_return nullptr;
  co_return socket;
}

// A presence connection is alive while nothing can be read from it: the application never writes on one.
bool presence_alive(Socket& socket) {
  char byte;
  // A non-blocking peek: `EAGAIN`/`EWOULDBLOCK` means open and silent, so alive; 0 (peer closed),
  // any byte that arrived, or another error counts as gone.
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

const std::string& process_session_id() {
  // Computed once, on the first call; pid 4242 gives "4242-" followed by the nanoseconds, and a
  // negative count is written as 0.
  static const std::string id = [] {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return fmt::format("{}-{}", ::getpid(), nanos < 0 ? 0 : nanos);
  }();
  return id;
}

std::optional<common::Failure> check_hello_reply(const common::HelloReply& reply) {
  // The version is checked before `ok`, so a reply from another protocol version always ends as
  // `Updated`.
  if (reply.v != kBridgeProtocolVersion) return transport_failure(TransportFailure::Updated);
  if (reply.ok && !reply.error) return std::nullopt;
  // A refusal without an error of its own becomes a plain failure with empty text.
  if (!reply.error) return common::Failure{common::FailureKind::Failed, ""};
  return *reply.error;
}

awaitable<void> presence_run(ClientContext& context, const common::ClientInfo& client) {
  PresenceState& state = context.presence;
  // The held connection is reused only when it was opened for the same client and the peek finds
  // it still open.
  if (state.connection && state.client == client && presence_alive(*state.connection)) co_return;
  // Cleared before reopening, so a failed or timed-out attempt leaves no connection and no client
  // recorded.
  state.connection.reset();
  state.client.reset();
  auto opened =
      co_await within(open_presence(context.options, client), Clock::now() + context.options.timing.presence_timeout);
  // `opened` is empty when the presence time-out cancelled the attempt and holds null when the
  // opening failed.
  if (opened && *opened) {
    state.connection = std::move(*opened);
    state.client = client;
  }
}

awaitable<CallOutcome> call_app_tool(ClientContext& context, CallRequest& request) {
  const Timing& timing = context.options.timing;
  // Encoding is checked before connecting, so a request that cannot be encoded never starts the
  // application; the lines are encoded again after the connection.
  if (auto checked = encode_call(request); !checked) co_return failed(checked.error());
  auto endpoint = app_socket_path(context.options);
  if (!endpoint) co_return failed(endpoint.error());
  auto connected = co_await connect_app(*endpoint, context.options);
  if (!connected) co_return failed(connected.error());
  Socket& socket = **connected;
  {
    // The guard lives only for this block: one call at a time refreshes the presence connection,
    // and the lock is released before the call's own exchange.
    auto guard = co_await context.presence_lock.lock();
    co_await presence_run(context, request.client);
  }
  auto lines = encode_call(request);
  if (!lines) co_return failed(lines.error());
  if (!co_await write_app_line(socket, lines->hello, timing)) co_return failed(TransportFailure::StoppedAnswering);
  LineReader reader;
  // One reader serves every line of this connection.
  auto hello_line = co_await read_app_line(reader, socket, timing);
  if (!hello_line) co_return failed(hello_line.error());
  auto hello_reply = common::read_hello_reply(*hello_line);
  if (!hello_reply) co_return failed(TransportFailure::Unreadable);
  if (auto refused = check_hello_reply(*hello_reply)) co_return failed(*refused);
  if (!co_await write_app_line(socket, lines->job, timing)) co_return failed(TransportFailure::StoppedAnswering);
  double progress = 0;
  for (;;) {
    auto line = co_await read_app_line(reader, socket, timing);
    if (!line) co_return failed(line.error());
    auto reply = common::read_reply(*line);
    // Every reply must carry this call's id; a reply for another id ends the call as unreadable.
    if (!reply || reply->id != request.call_id) co_return failed(TransportFailure::Unreadable);
    if (reply->error) {
      // An error reply may carry nothing else.
      if (reply->progress || reply->result || reply->image) co_return failed(TransportFailure::Unreadable);
      co_return failed(*reply->error);
    }
    if (reply->progress) {
      if (reply->result || reply->image) co_return failed(TransportFailure::Unreadable);
      // The counter grows by one per progress line (1, 2, 3…) whether or not a notification is
      // sent; one is sent only when both a token and a callback are set.
      progress += 1;
      if (request.progress_token && request.notify_progress) {
        request.notify_progress(*request.progress_token, progress, *reply->progress);
      }
      continue;
    }
    // The final reply must hold a result object, and its image text may not exceed
    // `kImageTextLimit`.
    if (!reply->result || !reply->result->is_object()) co_return failed(TransportFailure::Unreadable);
    if (reply->image && reply->image->size() > kImageTextLimit) co_return failed(TransportFailure::Unreadable);
    co_return CallOutcome{true, std::move(*reply->result), std::move(reply->image), {}};
  }
}

}  // namespace kestrovia::mcp
