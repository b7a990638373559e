#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "common/wire.h"
#include "mcp/async.h"
#include "mcp/options.h"

// Finding the application's assistant socket and, for a tool call, a connection to it, starting the
// application in the background when nothing listens.
namespace kestrovia::mcp {

// The failures the server's own transport produces; each reaches the assistant as a failure kind and text.
enum class TransportFailure {
  NotStarted,
  StoppedAnswering,
  TooLarge,
  NotEncodable,
  Unreadable,
  Updated,
  NeverListened,
  NoDesktop
};

common::Failure transport_failure(TransportFailure failure);

struct AppEndpoint {
  std::string socket_path;
  std::string bundle_id;
  // Reading the metadata, starting the application and the connection retries of one call all end here.
  Clock::time_point deadline;
};

// The bundle identifier in the metadata file beside the program: 1 to 200 bytes of ASCII letters, digits,
// "." and "-", beginning with a letter or digit, white space around it trimmed.
std::expected<std::string, std::string> read_bundle_id(const std::filesystem::path& metadata_file);

// The socket's folder is the user's own: a real folder (not a link) owned by this user with no access for
// anyone else. Only then can nobody else have put a listener there.
bool private_socket_folder(const std::string& socket_path);

std::expected<AppEndpoint, TransportFailure> app_socket_path(const Options& options);

// One connection attempt: the folder check, the connection, and the peer's user checked to be ours.
awaitable<bool> try_connect(Socket& socket, const std::string& socket_path);

// How the application is started: as the desktop starts it, never as a copy of this process.
struct Launch {
  EnvMap env;       // the whole environment it gets
  std::string cwd;  // its working folder: the home folder
};

// The launch for the person's desktop session: the session's environment (`Environment::session`), where
// that lacks them the client's `kClientVariables`, the runtime folder /run/user/<uid> when nothing names
// one, and the three variables that place the assistant socket (HOME, XDG_DATA_HOME, TMPDIR) as this server
// read them, so the copy it starts listens where the server looks. `NoDesktop` when no display is found:
// a copy without one would run without windows and never carry a tool out. Asks the session until
// `deadline` at the latest.
std::expected<Launch, TransportFailure> plan_launch(const Environment& env, Clock::time_point deadline);

// Starts `program` with "--background" in a session of its own, detached from this process, its standard
// streams on /dev/null, with the launch's environment and working folder. True once the program has been
// executed.
bool start_detached(const std::filesystem::path& program, const Launch& launch);

// A connection to the application, starting it when the first attempt fails.
awaitable<std::expected<std::unique_ptr<Socket>, TransportFailure>> connect_app(const AppEndpoint& endpoint,
                                                                                const Options& options);

}  // namespace kestrovia::mcp
