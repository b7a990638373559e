#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The application's one HTTP client. Every request has a connection time-out and an idle time-out, follows
// no redirect unless the caller asks, can be aborted from another thread and can cap the body it accepts.
// Bodies stream through the caller's sink, so a large download never sits in memory. Requests block the
// calling thread: callers run them on the runtime's blocking pool.
namespace kestrovia::core::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header of that name (ASCII case ignored), or none.
const std::string* find_header(const Headers& headers, std::string_view name);

// The standard reason phrase of a status ("Not Found"), or an empty text for an unknown one.
std::string_view reason_phrase(long status);

// Set from any thread; a request waiting on it ends with Aborted at once, whether data flows or not.
class Abort {
 public:
  bool load(std::memory_order order = std::memory_order_seq_cst) const noexcept { return set_.load(order); }
  // Storing true wakes every request that waits on this abort.
  void store(bool value, std::memory_order order = std::memory_order_seq_cst);

  // For the client: `wake` runs when the abort is set (at once when it is set already) until `forget`,
  // which returns only after a running `wake` has finished.
  std::uint64_t on_set(std::function<void()> wake);
  void forget(std::uint64_t id);

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers_;
};
using AbortFlag = std::shared_ptr<Abort>;
inline AbortFlag make_abort_flag() {
  return std::make_shared<Abort>();
}

struct Options {
  std::chrono::milliseconds connect_timeout{15000};
  // A transfer that receives and sends nothing for this long, counted from its last byte, fails. It is
  // checked about once a second while the transfer is idle.
  std::chrono::milliseconds idle_timeout{30000};
  // The whole request, when set.
  std::optional<std::chrono::milliseconds> total_timeout;
  bool follow_redirects = false;
  long max_redirects = 5;
  // A body longer than this fails with TooLarge as soon as it passes the cap.
  std::optional<std::uint64_t> max_body;
  // A PEM file of certificate authorities trusted in place of the system's (tests trust their own).
  std::optional<std::filesystem::path> ca_file;
  // When set, ends every request of this client as the request's own abort does (a service that stops).
  AbortFlag abort;
};

// A body sent from memory or streamed from a file (its whole length, or `length` bytes from `offset`).
struct FileBody {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
};
// A body made piece by piece while it is sent, of exactly `length` bytes. `read` fills at most `size`
// bytes of `buffer` and answers how many it wrote, or a text that fails the request as a Network error.
struct StreamBody {
  std::uint64_t length = 0;
  std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t size)> read;
};
using Body = std::variant<std::monostate, std::string, FileBody, StreamBody>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  Body body;
  AbortFlag abort;
  // Sent only to the origin (scheme, host and port) of `url`: a followed redirect to another origin goes
  // without them. Redirects of such a request repeat its method and body.
  Headers own_origin_headers = {};
};

// "scheme://host:port" of an absolute http or https URL (host in lower case, the scheme's default port
// filled in), or none when it does not parse.
std::optional<std::string> origin_of(std::string_view url);

struct ResponseHead {
  long status = 0;
  std::string reason;  // as the server sent it, else the standard phrase
  Headers headers;     // of the final response

  // "404 Not Found".
  std::string status_text() const;
};

enum class ErrorKind {
  Invalid,   // the request could not be made (a bad URL or header, a body file that cannot be read)
  Network,   // connection, TLS or protocol failure
  Timeout,   // connection or idle time-out, or the whole request took too long
  TooLarge,  // the body passed max_body
  Aborted,   // the abort flag was set
  Sink,      // the caller's sink refused the data
};

struct Error {
  ErrorKind kind = ErrorKind::Network;
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// What a streamed request hands its caller: the head once (after redirects, when followed), then each
// piece of the body. Returning false from either ends the request with Sink; `why` is used as its message.
struct Sink {
  std::function<bool(const ResponseHead&)> on_head;
  std::function<bool(std::string_view chunk)> on_data;
  std::string why;  // set by the sink before it refuses
};

struct Response {
  ResponseHead head;
  std::string body;
};

class Client {
 public:
  explicit Client(Options options = {});

  // The whole body in memory (capped by max_body when set).
  Result<Response> send(const Request& request) const;
  // The body through the sink. Any status counts as an answer: callers judge it in on_head.
  Result<ResponseHead> stream(const Request& request, Sink& sink) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

}  // namespace kestrovia::core::http
