/*
 * Runs a JSON-RPC server over standard input and output that answers Model Context Protocol
 * requests for the tool table and one guide resource. read_loop splits the input into lines, and
 * on_line checks each message before passing it to on_notification or on_request. Each tool call
 * runs as a coroutine that races its CancelSignal and is kept in in_flight_ under the dumped
 * request id. Every reply goes through send_line into outbox_, and one write_loop at a time drains
 * it in order. All coroutines run on the single io_context that serve runs on one thread.
 */
#include "mcp/server.h"

#include <unistd.h>
#include <array>
#include <cerrno>
#include <deque>
#include <map>

#include <fmt/format.h>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/write.hpp>

#include "common/tools.h"
#include "core/json.h"
#include "mcp/app_client.h"
#include "mcp/conform.h"
#include "mcp/texts.h"

namespace kestrovia::mcp {

namespace {

using SortedJson = nlohmann::json;  // members in the byte order of their names

// Protocol versions accepted from the client's initialize; any other version asked for is answered
// with kProtocolVersion.
constexpr std::array<std::string_view, 5> kSupportedVersions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                                "2026-07-28"};
// Methods that must carry an id. Sent without one, they get an Invalid Request error rather than
// being taken as notifications.
constexpr std::array<std::string_view, 7> kRequestMethods = {
    "initialize", "ping", "tools/list", "tools/call", "resources/list", "resources/read", "resources/templates/list"};

constexpr const char* kGuideUri = "kestrovia://guide";
// Text of the tool answer when the application's result does not conform to the tool's output
// schema.
constexpr const char* kUnknownForm =
    "Kestrovia answered in a form this connection does not know: Kestrovia and the assistant's Kestrovia connection "
    "are from different versions. Ask the person to restart this assistant so it reconnects to the Kestrovia they "
    "have now.";

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
// Used by read_resource for any uri other than kGuideUri.
constexpr int kResourceNotFound = -32002;

// Copies a value into SortedJson, rebuilding objects and arrays element by element so that dumps
// list members by name. Null, and any kind not listed, becomes null.
SortedJson sorted(const Json& value) {
  if (value.is_object()) {
    SortedJson out = SortedJson::object();
    for (const auto& [k, v] : value.items()) out[k] = sorted(v);
    return out;
  }
  if (value.is_array()) {
    SortedJson out = SortedJson::array();
    for (const Json& v : value) out.push_back(sorted(v));
    return out;
  }
  switch (value.type()) {
    case Json::value_t::string: return value.get_ref<const std::string&>();
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case Json::value_t::number_float: return value.get<double>();
    default: return nullptr;
  }
}

// A schema text of the table as a value with sorted members; nothing when it does not parse as an object.
std::optional<SortedJson> schema_value(std::string_view text) {
  // The false argument makes parse return a discarded value instead of throwing on bad text.
  SortedJson value = SortedJson::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

template <size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The client description in `value`, when it reads as one: a name and a version, with an optional title.
std::optional<common::ClientInfo> client_description(const Json* value) {
  // A missing or non-string name or version gives nothing. A title that is not a string is
  // ignored.
  if (!value || !value->is_object()) return std::nullopt;
  auto name = value->find("name");
  auto version = value->find("version");
  if (name == value->end() || !name->is_string() || version == value->end() || !version->is_string()) {
    return std::nullopt;
  }
  common::ClientInfo info;
  info.client = name->get<std::string>();
  info.client_version = version->get<std::string>();
  if (auto title = value->find("title"); title != value->end() && title->is_string()) {
    info.client_title = title->get<std::string>();
  }
  return info;
}

// The cancellation of one request; firing it before anyone waits still counts.
class CancelSignal {
 public:
  explicit CancelSignal(asio::io_context& io) : timer_(io) {}
  void fire() {
    // fired_ is set before the timer is cancelled, so a wait() that starts afterwards returns at
    // once instead of waiting.
    fired_ = true;
    timer_.cancel();
  }
  awaitable<void> wait() {
    // The deadline is the latest time point, so in practice only fire() cancelling the timer ends
    // this wait.
    if (!fired_) co_await wait_until(timer_, Clock::time_point::max());
  }

 private:
  asio::steady_timer timer_;
  bool fired_ = false;
};

// Standard input or output: asynchronous on a pipe, socket or terminal; plain blocking calls on a regular
// file, which the event loop cannot watch and which never blocks for long.
class Stream {
 public:
  Stream(asio::io_context& io, int fd) : descriptor_(io), fd_(fd) {
    std::error_code ec;
    // Assigning fails for descriptors the reactor cannot watch, such as regular files; reads and
    // writes then take the blocking path.
    descriptor_.assign(fd, ec);
    async_ = !ec;
  }
  ~Stream() {
    // release hands the descriptor back without closing it, so the standard streams stay open
    // after the Stream is destroyed.
    if (async_) descriptor_.release();
  }

  awaitable<std::size_t> read_some(char* data, std::size_t size, std::error_code& ec) {
    if (async_) {
      co_return co_await descriptor_.async_read_some(asio::buffer(data, size),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    }
    ssize_t n;
    // Reads interrupted by a signal are retried.
    while ((n = ::read(fd_, data, size)) < 0 && errno == EINTR) {
    }
    if (n < 0) ec = std::error_code(errno, std::system_category());
    // A zero-byte read is reported as eof, which is what the asynchronous path reports at end of
    // input.
    if (n == 0) ec = asio::error::eof;
    co_return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  awaitable<bool> write(const std::string& text) {
    if (async_) {
      std::error_code ec;
      co_await asio::async_write(descriptor_, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    }
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A zero-byte write counts as failure, so the loop cannot spin without making progress.
      if (n <= 0) co_return false;
      done += static_cast<std::size_t>(n);
    }
    co_return true;
  }

 private:
  asio::posix::stream_descriptor descriptor_;
  int fd_;
  bool async_ = false;
};

class Server {
 public:
  Server(asio::io_context& io, int in_fd, int out_fd, int err_fd, const Options& options)
      : io_(io), in_(io, in_fd), out_(io, out_fd), err_fd_(err_fd) {
    context_.options = options;
  }

  void start() {
    // The completion handler discards any exception, so a read loop that throws ends without a
    // report.
    asio::co_spawn(io_, read_loop(), [](std::exception_ptr) {});
  }

 private:
  // ---- output ----

  void send(const SortedJson& message) {
    // This writes compact output with non-ASCII text left as is. Invalid UTF-8 is replaced instead
    // of throwing, so any message can still be sent.
    send_line(message.dump(-1, ' ', false, SortedJson::error_handler_t::replace));
  }

  // start_answer marks the answer to initialize, so that a failed write of it is reported on the
  // error stream.
  void send_line(std::string line, bool start_answer = false) {
    line += '\n';
    outbox_.push_back({std::move(line), start_answer});
    // writing_ lets only one write_loop run at a time, which keeps lines in queue order. Lines
    // queued while it awaits a write are picked up by that same loop.
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(io_, write_loop(), [](std::exception_ptr) {});
    }
  }

  awaitable<void> write_loop() {
    while (!outbox_.empty()) {
      Outgoing next = std::move(outbox_.front());
      outbox_.pop_front();
      // A client that went away takes the rest of the answers with it; reading goes on until its end.
      if (!output_broken_ && !co_await out_.write(next.line)) {
        output_broken_ = true;
        if (next.start_answer) report_start_failure("the answer to initialize could not be written");
      }
    }
    // writing_ is cleared only when the queue is empty, so the next send_line starts a fresh loop.
    writing_ = false;
  }

  static SortedJson to_id(const Json& id) { return sorted(id); }

  void respond(const Json& id, SortedJson result) {
    SortedJson m = {{"jsonrpc", "2.0"}, {"id", to_id(id)}, {"result", std::move(result)}};
    send(m);
  }

  void respond_error(const Json& id, int code, const std::string& message) {
    SortedJson m = {{"jsonrpc", "2.0"}, {"id", to_id(id)}, {"error", {{"code", code}, {"message", message}}}};
    send(m);
  }

  // ---- input ----

  awaitable<void> read_loop() {
    std::array<char, 65536> chunk;
    std::string line;
    // True while the rest of an oversized line is being skipped. Its error reply goes out only
    // when the line's feed arrives.
    bool discarding = false;
    for (;;) {
      std::error_code ec;
      std::size_t n = co_await in_.read_some(chunk.data(), chunk.size(), ec);
      if (ec || n == 0) break;
      std::string_view data(chunk.data(), n);
      while (!data.empty()) {
        // With no line feed in the chunk, part is the whole remaining data and joins the line
        // being built.
        auto nl = data.find('\n');
        std::string_view part = data.substr(0, nl);
        if (!discarding) {
          // The limit counts bytes without the line feed: a line of exactly kMaxMessageBytes bytes
          // is kept, and one byte more starts discarding.
          if (line.size() + part.size() > kMaxMessageBytes) {
            discarding = true;
            line.clear();
          } else {
            line.append(part);
          }
        }
        // The line continues into the next chunk.
        if (nl == std::string_view::npos) break;
        data.remove_prefix(nl + 1);
        if (discarding) {
          discarding = false;
          // The reply has a null id because the oversized message was never parsed.
          respond_error(nullptr, kInvalidRequest,
                        fmt::format("Invalid Request: a message may hold at most {} bytes", kMaxMessageBytes));
        } else {
          on_line(line);
        }
        line.clear();
      }
    }
    // A last line without a line feed is still handled at end of input, unless it was being
    // discarded.
    if (!line.empty() && !discarding) on_line(line);
    // A read error ends the session just as end of input does.
    input_ended();
  }

  // The one line this program writes on its error stream, once.
  void report_start_failure(std::string_view reason) {
    // This allows at most one line on the error stream for the whole run.
    if (start_failure_reported_) return;
    start_failure_reported_ = true;
    std::string text = fmt::format("kestrovia-mcp: {}\n", reason);
    // The result is ignored, since nothing more can be done if the error stream fails as well.
    [[maybe_unused]] auto n = ::write(err_fd_, text.data(), text.size());
  }

  void input_ended() {
    if (!initialized_) report_start_failure("the client closed its input before initializing the session");
    // Nobody is left to read the answers of calls still running: drop them with their connections.
    for (auto& [key, cancel] : in_flight_) cancel->fire();
    context_.presence.connection.reset();
  }

  void on_line(std::string_view text) {
    // A carriage return before the line feed is dropped, so CRLF input is accepted.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Blank lines, and lines of only spaces and tabs, are skipped without a reply.
    if (text.find_first_not_of(" \t") == std::string_view::npos) return;
    auto parsed = core::read_json(text);
    if (!parsed) {
      // The reader's own reason, without the library's prefix ("[json.exception.parse_error.101] ").
      std::string_view reason = parsed.error();
      // Only the library's bracketed prefix is cut; other reasons are passed on whole.
      if (reason.starts_with("[json.exception")) reason.remove_prefix(std::min(reason.size(), reason.find("] ") + 2));
      respond_error(nullptr, kParseError, fmt::format("Parse error: {}", reason));
      return;
    }
    Json& message = *parsed;
    if (message.is_array()) {
      respond_error(nullptr, kInvalidRequest, "Invalid Request: batches are not supported");
      return;
    }
    if (!message.is_object()) {
      respond_error(nullptr, kInvalidRequest, "Invalid Request: a message must be a JSON object");
      return;
    }
    auto version = message.find("jsonrpc");
    auto method = message.find("method");
    auto id = message.find("id");
    bool has_id = id != message.end();
    // A present id of another type, such as null, a float or an object, counts as present but
    // unusable, and replies then carry a null id.
    bool id_ok = has_id && (id->is_string() || id->is_number_integer());
    Json reply_id = id_ok ? *id : Json(nullptr);
    // When the id is usable, even a wrong jsonrpc version gets an error that names the request.
    if (version == message.end() || *version != "2.0") {
      respond_error(reply_id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
      return;
    }
    if (method == message.end()) {
      // A response from the client: this server sends no requests, so there is nothing it answers.
      if (message.contains("result") || message.contains("error")) return;
      respond_error(reply_id, kInvalidRequest, "Invalid Request: no method");
      return;
    }
    if (!method->is_string()) {
      respond_error(reply_id, kInvalidRequest, "Invalid Request: method must be a string");
      return;
    }
    const std::string& name = method->get_ref<const std::string&>();
    Json params = Json::object();
    if (auto p = message.find("params"); p != message.end()) {
      if (!p->is_object()) {
        // A notification with bad params gets no reply, because a reply needs an id.
        if (has_id) respond_error(reply_id, kInvalidParams, "Invalid params: params must be an object");
        return;
      }
      params = *p;
    }
    if (!has_id) {
      if (one_of(kRequestMethods, name)) {
        respond_error(nullptr, kInvalidRequest, fmt::format("Invalid Request: {} needs an id", name));
      } else {
        on_notification(name, params);
      }
      return;
    }
    // For example, "id": 1.5 or "id": null reaches this point and is answered with a null id.
    if (!id_ok) {
      respond_error(nullptr, kInvalidRequest, "Invalid Request: id must be a string or an integer");
      return;
    }
    on_request(reply_id, name, params);
  }

  void on_notification(const std::string& name, const Json& params) {
    if (name == "notifications/cancelled") {
      auto request = params.find("requestId");
      if (request == params.end()) return;
      // The lookup uses the dumped id, so "requestId": 7 matches a call whose id was 7 but not one
      // whose id was "7". Unknown ids are ignored.
      if (auto it = in_flight_.find(request->dump()); it != in_flight_.end()) it->second->fire();
    }
    // notifications/initialized and every other notification need nothing from this server.
  }

  void on_request(const Json& id, const std::string& method, const Json& params) {
    // Only initialize and ping work before the session is initialized. initialize may be sent
    // again, and it then replaces peer_.
    if (method == "initialize") return initialize(id, params);
    if (method == "ping") return respond(id, SortedJson::object());
    if (!initialized_) {
      return respond_error(id, kInvalidRequest, "Invalid Request: the session has not been initialized");
    }
    if (method == "tools/list") {
      // tools/list runs as a coroutine because it first waits for the presence step.
      asio::co_spawn(io_, list_tools(id, params), [](std::exception_ptr) {});
      return;
    }
    if (method == "tools/call") return call_tool(id, params);
    // The guide is the only resource listed.
    if (method == "resources/list") return respond(id, {{"resources", SortedJson::array({guide_resource()})}});
    if (method == "resources/templates/list") return respond(id, {{"resourceTemplates", SortedJson::array()}});
    if (method == "resources/read") return read_resource(id, params);
    respond_error(id, kMethodNotFound, fmt::format("Method not found: {}", method));
  }

  void initialize(const Json& id, const Json& params) {
    std::string version = kProtocolVersion;
    if (auto asked = params.find("protocolVersion"); asked != params.end() && asked->is_string()) {
      // A missing, non-string or unsupported version falls back to kProtocolVersion rather than
      // failing.
      if (one_of(kSupportedVersions, asked->get_ref<const std::string&>())) version = asked->get<std::string>();
    }
    auto info = params.find("clientInfo");
    // peer_ is replaced even when clientInfo is missing or malformed, and is then left empty.
    peer_ = client_description(info == params.end() ? nullptr : &*info);
    // This is set before the answer is queued, so later requests are served even if writing the
    // answer fails.
    initialized_ = true;
    SortedJson answer = {{"jsonrpc", "2.0"},
                         {"id", to_id(id)},
                         {"result",
                          {{"protocolVersion", version},
                           {"capabilities", {{"tools", SortedJson::object()}, {"resources", SortedJson::object()}}},
                           {"serverInfo", {{"name", "kestrovia"}, {"version", "0.1.0"}}},
                           {"instructions", std::string(kInstructions)}}}};
    send_line(answer.dump(-1, ' ', false, SortedJson::error_handler_t::replace), true);
  }

  // The assistant's description for one request: its own in _meta, else the one it gave at initialize.
  common::ClientInfo client_info(const Json& params) const {
    std::optional<common::ClientInfo> described;
    if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
      auto it = meta->find("io.modelcontextprotocol/clientInfo");
      // Client information in _meta that is present but malformed falls back to peer_.
      described = client_description(it == meta->end() ? nullptr : &*it);
    }
    // With neither source, a default ClientInfo is used. The session is filled in every time.
    common::ClientInfo info = described ? *described : peer_.value_or(common::ClientInfo{});
    info.session = process_session_id();
    return info;
  }

  awaitable<void> list_tools(Json id, Json params) {
    {
      // The lock keeps presence steps from overlapping across concurrent tools/list requests. It
      // is released at the end of this block, before the list is built.
      auto guard = co_await context_.presence_lock.lock();
      // The presence step's result is not used here.
      co_await presence_run(context_, client_info(params));
    }
    SortedJson tools = SortedJson::array();
    // Schema texts are parsed again for every request, and one bad schema fails the whole list.
    for (const common::ToolSpec& tool : common::tool_table()) {
      auto input = schema_value(tool.input_schema);
      if (!input) {
        respond_error(id, kInternalError, "Invalid tool input schema");
        co_return;
      }
      auto output = schema_value(tool.output_schema);
      if (!output) {
        respond_error(id, kInternalError, "Invalid tool output schema");
        co_return;
      }
      auto hints = common::tool_hints(tool);
      tools.push_back({{"name", tool.name},
                       {"title", tool.title},
                       {"description", tool.description},
                       {"inputSchema", std::move(*input)},
                       {"outputSchema", std::move(*output)},
                       {"annotations",
                        {{"readOnlyHint", hints.read_only},
                         {"destructiveHint", hints.destructive},
                         {"idempotentHint", hints.idempotent},
                         {"openWorldHint", hints.open_world}}}});
    }
    respond(id, {{"tools", std::move(tools)}});
  }

  static SortedJson guide_resource() {
    return {{"uri", kGuideUri},
            {"name", "guide"},
            {"title", "How to use Kestrovia"},
            {"description",
             "How a recording is put together, the units each tool uses, and what Kestrovia never does. Read it "
             "before recording or editing."},
            {"mimeType", "text/markdown"},
            {"size", kGuideText.size()}};
  }

  void read_resource(const Json& id, const Json& params) {
    auto uri = params.find("uri");
    if (uri == params.end() || *uri != kGuideUri) {
      return respond_error(id, kResourceNotFound, "Unknown Kestrovia resource");
    }
    respond(id, {{"contents",
                  SortedJson::array(
                      {{{"uri", kGuideUri}, {"mimeType", "text/markdown"}, {"text", std::string(kGuideText)}}})}});
  }

  void call_tool(const Json& id, const Json& params) {
    auto name = params.find("name");
    const common::ToolSpec* tool =
        name != params.end() && name->is_string() ? common::find_tool(name->get_ref<const std::string&>()) : nullptr;
    if (!tool) return respond_error(id, kInvalidParams, "Unknown Kestrovia tool");
    auto request = std::make_shared<CallRequest>();
    request->tool = tool;
    // Missing or null arguments leave the request's default arguments in place.
    if (auto args = params.find("arguments"); args != params.end() && !args->is_null()) {
      if (!args->is_object()) return respond_error(id, kInvalidParams, "Invalid params: arguments must be an object");
      request->arguments = *args;
    }
    // The job carries a number of this process's own: the assistant's request id may be any length, and the
    // application takes ids of 1 to 80 bytes only.
    request->call_id = std::to_string(++job_counter_);
    if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
      if (auto token = meta->find("progressToken");
          token != meta->end() && (token->is_string() || token->is_number())) {
        request->progress_token = *token;
      }
    }
    request->client = client_info(params);
    // The callback captures this; the Server lives on serve's stack until io.run returns.
    request->notify_progress = [this](const Json& token, double progress, const std::string& message) {
      send({{"jsonrpc", "2.0"},
            {"method", "notifications/progress"},
            {"params", {{"progressToken", sorted(token)}, {"progress", progress}, {"message", message}}}});
    };
    auto cancel = std::make_shared<CancelSignal>(io_);
    std::string key = id.dump();
    // A second call with the same id replaces the entry. The erase in run_call compares pointers,
    // so the earlier call cannot remove the later call's entry.
    in_flight_[key] = cancel;
    asio::co_spawn(io_, run_call(id, key, request, cancel), [](std::exception_ptr) {});
  }

  awaitable<void> run_call(Json id, std::string key, std::shared_ptr<CallRequest> request,
                           std::shared_ptr<CancelSignal> cancel) {
    using namespace asio::experimental::awaitable_operators;
    // Both operations are raced and the first to finish cancels the other. Index 0 of the
    // resulting variant holds the call's outcome.
    auto outcome = co_await (call_app_tool(context_, *request) || cancel->wait());
    // The entry is removed whichever side won, so a late cancel notification finds nothing.
    if (auto it = in_flight_.find(key); it != in_flight_.end() && it->second == cancel) in_flight_.erase(it);
    // A cancelled request is not answered: its client has stopped waiting for it.
    if (outcome.index() != 0) co_return;
    respond(id, tool_result(*request->tool, std::get<0>(outcome)));
  }

  static SortedJson error_result(const std::string& text) {
    return {{"content", SortedJson::array({{{"type", "text"}, {"text", text}}})}, {"isError", true}};
  }

  static SortedJson tool_result(const common::ToolSpec& tool, const CallOutcome& outcome) {
    if (!outcome.answered) {
      std::string message = outcome.failure.message;
      // A message of only whitespace is replaced by the kind's default text. For example, "  \n"
      // becomes failure_default_text(kind).
      if (message.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
        message = std::string(common::failure_default_text(outcome.failure.kind));
      }
      return error_result(fmt::format("{} (code: {})", message, common::failure_code(outcome.failure.kind)));
    }
    // The output schema is parsed again for each answer. If it does not parse, the answer is
    // reported in the unknown form.
    auto schema = core::parse_json(tool.output_schema);
    std::optional<Json> conformed = schema ? conform_to_schema(*schema, outcome.result) : std::nullopt;
    if (!conformed) return error_result(fmt::format("{} (code: failed)", kUnknownForm));
    // The text content and structuredContent hold the same sorted value.
    SortedJson value = sorted(*conformed);
    SortedJson content = SortedJson::array(
        {{{"type", "text"}, {"text", value.dump(-1, ' ', false, SortedJson::error_handler_t::replace)}}});
    // When the outcome carries an image, it is added after the text as a JPEG.
    if (outcome.image) content.push_back({{"type", "image"}, {"data", *outcome.image}, {"mimeType", "image/jpeg"}});
    return {{"content", std::move(content)}, {"structuredContent", std::move(value)}, {"isError", false}};
  }

  asio::io_context& io_;
  Stream in_;
  Stream out_;
  int err_fd_;
  ClientContext context_;
  struct Outgoing {
    std::string line;
    bool start_answer = false;  // the answer to initialize
  };
  // Lines waiting for write_loop, oldest first.
  std::deque<Outgoing> outbox_;
  bool start_failure_reported_ = false;
  bool writing_ = false;
  bool output_broken_ = false;
  bool initialized_ = false;
  std::optional<common::ClientInfo> peer_;
  // Keyed by id.dump(), the same text on_notification makes from requestId.
  std::map<std::string, std::shared_ptr<CancelSignal>> in_flight_;
  std::uint64_t job_counter_ = 0;
};

}  // namespace

int serve(int in_fd, int out_fd, int err_fd, const Options& options) {
  // A concurrency hint of one matches the single thread that calls run.
  asio::io_context io(1);
  Server server(io, in_fd, out_fd, err_fd, options);
  server.start();
  // run returns once no work is left: input has ended and every spawned coroutine has finished.
  io.run();
  // The status is 0 whatever happened to the session.
  return 0;
}

}  // namespace kestrovia::mcp
