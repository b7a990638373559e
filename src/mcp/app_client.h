#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/tools.h"
#include "common/wire.h"
#include "core/json.h"
#include "mcp/app_locator.h"
#include "mcp/async.h"
#include "mcp/options.h"

// Carrying one tool call to the application over a connection of its own, and the presence connection
// that tells the application an assistant is attached.
namespace kestrovia::mcp {

// One text per process, the same on all its connections: the process id and the nanoseconds since 1970.
const std::string& process_session_id();

// The held presence connection, reached only under the presence lock.
struct PresenceState {
  std::optional<common::ClientInfo> client;
  std::unique_ptr<Socket> connection;
};

// What every request of the server shares.
struct ClientContext {
  Options options;
  AsyncMutex presence_lock;
  PresenceState presence;
};

// Checks the held presence connection and, when it is gone or was opened for another client, tries once
// to open a new one within the presence time-out. Never starts the application and never fails.
awaitable<void> presence_run(ClientContext& context, const common::ClientInfo& client);

struct CallRequest {
  const common::ToolSpec* tool = nullptr;
  std::string call_id;  // the job's id on the socket: the call's number in this process
  Json arguments = Json::object();
  std::optional<Json> progress_token;
  common::ClientInfo client;
  // Sends one progress notification to the assistant.
  std::function<void(const Json& token, double progress, const std::string& message)> notify_progress;
};

struct CallOutcome {
  bool answered = false;
  Json result;                       // when answered: the application's result object
  std::optional<std::string> image;  // when answered: base64 JPEG text
  common::Failure failure;           // when not answered
};

awaitable<CallOutcome> call_app_tool(ClientContext& context, CallRequest& request);

// The hello reply's verdict: accepted, or the failure that ends the call.
std::optional<common::Failure> check_hello_reply(const common::HelloReply& reply);

}  // namespace kestrovia::mcp
