#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/wire.h"
#include "core/json.h"
#include "mcp/options.h"
#include "support/test_app.h"

namespace kestrovia::testing {

// One connection the fake application accepted, for a handler to speak on.
class FakeConnection {
 public:
  explicit FakeConnection(int fd) : fd_(fd) {}
  // One line without its line feed; nothing at the end of the stream or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void write(std::string_view text);
  // Whether the peer closed its end within `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout);
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buffer_;
};

// What the fake application saw on one connection.
struct SeenConnection {
  std::string hello_line;
  std::optional<common::Hello> hello;
  std::string job_line;
  std::optional<common::Job> job;
};

// A stand-in for the application's assistant socket: accepts connections in a thread, answers each hello
// with an acceptance (unless `reply_to_hello` says otherwise), keeps presence connections open, and hands
// each job to the handler `answer_jobs` names, which writes the answer lines.
class FakeApp {
 public:
  using JobHandler = std::function<void(FakeConnection&, const common::Job&)>;

  explicit FakeApp(std::string socket_path, mode_t folder_mode = 0700);
  ~FakeApp();

  // Answers every job with a result line holding `result`.
  static JobHandler answer(Json result, std::optional<std::string> image = std::nullopt);

  // Each connection's thread takes the handler and the hello reply set when it starts, under the lock: the
  // test may set them again while earlier connections are still being served.
  void answer_jobs(JobHandler handler);
  // The hello reply line to write instead of the acceptance (with its line feed).
  void reply_to_hello(std::optional<std::string> line);

  std::vector<SeenConnection> seen();
  int presence_hellos();
  int job_connections();
  // Waits until `count` job connections have ended.
  bool wait_jobs_done(int count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Closes every presence connection it holds, as the application does when the bridge stops.
  void drop_presence();

 private:
  void accept_loop();
  void serve(int fd);

  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
  JobHandler on_job_;
  std::optional<std::string> hello_reply_;
  std::vector<SeenConnection> seen_;
  std::vector<int> presence_fds_;
  int jobs_done_ = 0;
  std::atomic<bool> stopping_{false};
};

// A folder laid out as an installation: a copy of kestrovia-mcp, the metadata file naming `identifier`,
// and XDG_DATA_HOME, HOME and TMPDIR inside it. `options` describes it for the server in-process, with a
// desktop session whose display is ":99" and whose runtime folder is run/ inside it.
class McpInstall {
 public:
  explicit McpInstall(std::string identifier = "com.kestrovia.test");

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path program_dir() const { return root() / "bin"; }
  std::string socket_path() const;
  mcp::Options options() const;
  // Copies the built kestrovia-mcp into bin/.
  std::filesystem::path copy_program() const;
  // A stand-in `kestrovia` script in bin/ that writes its arguments to `args_file` and exits.
  void stand_in_app(const std::filesystem::path& args_file) const;
  // A stand-in that writes "cwd=" with its working folder, then its environment, one NAME=value a line.
  void stand_in_app_telling_env(const std::filesystem::path& out_file) const;

 private:
  TempDir dir_;
  std::string identifier_;
};

// The server in-process on a pair of sockets, driven line by line as an MCP client.
class McpSession {
 public:
  explicit McpSession(const mcp::Options& options);
  ~McpSession();

  void send(const Json& message);
  void send_raw(std::string_view text);
  // The next line the server wrote, parsed; nothing after `timeout`.
  std::optional<Json> next(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The answer to request `id`, skipping notifications (kept in `notifications`).
  std::optional<Json> answer(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  Json request(int id, const std::string& method, Json params = Json::object());
  // initialize + notifications/initialized.
  Json initialize(const std::string& version = "2025-11-25", const std::string& client = "test-client");
  // tools/call; the answer's result.
  Json call(int id, const std::string& tool, std::optional<Json> arguments = Json::object(), Json meta = nullptr);
  // Ends the input and waits for the server to return; what it wrote on its error stream.
  std::string close_input();

  std::vector<Json> notifications;

 private:
  int client_in_ = -1;   // the server's output, read here
  int client_out_ = -1;  // the server's input, written here
  int err_read_ = -1;
  std::thread thread_;
  std::string buffer_;
  bool closed_ = false;
};

// The text of a tool result's first content item.
std::string result_text(const Json& result);

}  // namespace kestrovia::testing
