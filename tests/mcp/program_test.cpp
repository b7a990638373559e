/*
 * Runs the built kestrovia-mcp as a separate process, through a shell or through the Node MCP SDK
 * client, and checks its two output streams and what a fake or real application receives.
 * run_shell reads standard output fully from a pipe and sends standard error to a file that is
 * read after pclose, so the two streams never mix. The SDK tests first check for node and the
 * client's packages, and skip when either is missing. run_sdk_session then runs session.mjs with
 * the install's folders and parses the one JSON document it prints. The last test spawns the real
 * application on a private X server and session bus, and waits for its socket before the session
 * starts.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "linux/desktop_services.h"
#include "mcp/mcp_fixture.h"

extern char** environ;

namespace kestrovia {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::McpInstall;

// Outcome of one shell run. status stays -1 when popen itself failed; otherwise it holds pclose's
// wait status, so 0 means the command exited with 0.
struct ShellRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a shell command; its standard output, and its standard error through a file.
ShellRun run_shell(const std::string& command, const std::filesystem::path& err_file) {
  ShellRun run;
  // Only standard output comes through the pipe. The redirection truncates err_file on each run,
  // so callers can reuse one path for several runs.
  FILE* pipe = ::popen(fmt::format("{} 2>'{}'", command, err_file.string()).c_str(), "r");
  if (!pipe) return run;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) run.out.append(chunk, n);
  run.status = ::pclose(pipe);
  // Read only after pclose, once the command has finished writing.
  run.err = testing::read_text(err_file);
  return run;
}

TEST(McpProgram, InputClosedAtOnceIsReportedOnStandardErrorOnly) {
  McpInstall install;
  auto program = install.copy_program();
  // Both with no arguments and with extra ones, empty input without initialize means exit status 0
  // and nothing on standard output. A line on standard error must begin with the program's name.
  for (const char* args : {"", " --extra arguments"}) {
    ShellRun run = run_shell(fmt::format("'{}'{} </dev/null", program.string(), args), install.root() / "err");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    // rfind from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(run.err.rfind("kestrovia-mcp: ", 0), 0u) << run.err;
  }
  // Initialised, then the input ends: nothing on standard error.
  ShellRun run = run_shell(
      fmt::format(
          "printf '%s\\n' '{}' | '{}'",
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"sh","version":"1"}}})",
          program.string()),
      install.root() / "err");
  // Once initialize has been answered, an end of input is no longer reported: status 0 and an
  // empty error stream.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Standard output holds exactly one answer line, so it parses as a single JSON value.
  auto answer = core::parse_json(run.out);
  ASSERT_TRUE(answer) << run.out;
  EXPECT_EQ((*answer)["result"]["protocolVersion"], "2025-11-25");
}

// Two separate runs of the program. Each run must use one session identifier on both its presence
// connection and its job connection, and the two runs must use different identifiers.
TEST(McpProgram, EachProcessSendsOneSessionOnAllItsConnections) {
  McpInstall install;
  auto program = install.copy_program();
  FakeApp app(install.socket_path());
  app.answer_jobs(FakeApp::answer({{"displays", Json::array()}, {"windows", Json::array()}}));
  std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"sh","version":"1"}}})";
  std::string call = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_targets"}})";
  for (int run = 0; run < 2; ++run) {
    // The input stays open until the answer has come: its end would drop the call.
    std::string command = fmt::format("{{ printf '%s\\n%s\\n' '{}' '{}'; sleep 1; }} | XDG_DATA_HOME='{}' '{}'", init,
                                      call, (install.root() / "data").string(), program.string());
    ShellRun out = run_shell(command, install.root() / "err");
    EXPECT_NE(out.out.find(R"("isError":false)"), std::string::npos) << out.out << out.err;
  }
  // Counts hellos by session identifier across every connection the fake application accepted,
  // whether presence or job.
  std::map<std::string, int> sessions;
  for (const auto& seen : app.seen()) {
    ASSERT_TRUE(seen.hello && seen.hello->hello.session);
    ++sessions[*seen.hello->hello.session];
  }
  // Two processes, each with its presence connection and one job connection under one session.
  ASSERT_EQ(sessions.size(), 2u);
  // Two counts, each equal to 2: one presence hello plus one job hello for each process's session.
  for (const auto& [session, count] : sessions) EXPECT_EQ(count, 2) << session;
}

// The official MCP SDK client, installed with npm on first use; skipped with the reason when it cannot be.
std::optional<std::string> sdk_client_missing() {
  // Returns the reason to skip, or nothing when the client can run. node is checked first because
  // npm ci needs it.
  if (std::system("command -v node >/dev/null 2>&1") != 0) return "node is not installed (scripts/install-deps.sh)";
  std::string dir = KESTROVIA_MCP_CLIENT_DIR;
  // flock serialises the check and install across test processes running at once. npm ci runs only
  // when the SDK's package.json is absent, so later runs reuse the installed node_modules.
  std::string setup = fmt::format(
      "cd '{}' && flock /tmp/kestrovia-mcp-npm.lock sh -c "
      "'test -f node_modules/@modelcontextprotocol/sdk/package.json || npm ci --no-audit --no-fund --silent' "
      ">/dev/null 2>&1",
      dir);
  if (std::system(setup.c_str()) != 0) return "npm ci could not install the MCP SDK client in tests/mcp/client";
  return std::nullopt;
}

// Passes the program, home and temporary folder to session.mjs in KMCP_ variables. When
// with_data_home is false, an empty string takes the place of the KMCP_DATA assignment.
Json run_sdk_session(const McpInstall& install, const std::filesystem::path& program, bool with_data_home) {
  std::string command =
      fmt::format("cd '{}' && KMCP_COMMAND='{}' KMCP_HOME='{}' {} KMCP_TMP='{}' node session.mjs",
                  KESTROVIA_MCP_CLIENT_DIR, program.string(), install.root().string(),
                  with_data_home ? fmt::format("KMCP_DATA='{}'", (install.root() / "data").string()) : "",
                  (install.root() / "tmp").string());
  ShellRun run = run_shell(command, install.root() / "node-err");
  // The script's whole standard output must be one JSON document. When it does not parse, the test
  // is marked failed and an empty object is returned, so the caller's member checks fail rather
  // than the test stopping here.
  auto out = core::parse_json(run.out);
  EXPECT_TRUE(out) << run.out << run.err;
  return out ? *out : Json::object();
}

TEST(McpSdkClient, ASessionAgainstAFakeApplication) {
  if (auto missing = sdk_client_missing()) GTEST_SKIP() << *missing;
  McpInstall install;
  auto program = install.copy_program();
  FakeApp app(install.socket_path());
  // Gives each tool the script calls a canned result, keyed on the job's tool name.
  app.answer_jobs([](testing::FakeConnection& c, const common::Job& job) {
    Json result;
    if (job.tool == "kestrovia_status") {
      result = {{"version", "0.2.0"},
                {"enabled", true},
                {"screenRecording", true},
                {"problems", Json::array()},
                {"follow_system_accent", false},
                {"include_own_windows", false}};
    } else if (job.tool == "list_targets") {
      result = {{"displays", Json::array({{{"id", 7},
                                           {"name", "Main"},
                                           {"width", 1920},
                                           {"height", 1080},
                                           {"main", true},
                                           {"x", 0},
                                           {"y", 0},
                                           {"pointWidth", 1920},
                                           {"pointHeight", 1080}}})},
                {"windows", Json::array()}};
    } else if (job.tool == "capture_screenshot") {
      result = {
          {"id", "shot-1"},
          {"files", Json::array({{{"path", "/tmp/a.png"}, {"width", 1920}, {"height", 1080}, {"styled", false}}})}};
      // Writes the result together with an image string, then returns so the shared write at the
      // end does not send a second line.
      c.write(*common::encode_result(job.id, "/9j/4AAQ", result));
      return;
    } else if (job.tool == "start_recording") {
      result = {{"id", "rec-1"}, {"state", "recording"}, {"camera", false}};
    } else if (job.tool == "stop_recording") {
      // Echoes the id the script passed to stop_recording, or an empty string when the job's
      // arguments have none.
      result = {{"id", job.args.value("id", "")},
                {"path", "/tmp/rec-1.mp4"},
                {"durationMs", 1200},
                {"width", 1920},
                {"height", 1080}};
    }
    // A tool not matched above gets the default-constructed Json as its result.
    c.write(*common::encode_result(job.id, std::nullopt, result));
  });
  Json out = run_sdk_session(install, program, true);
  ASSERT_FALSE(out.contains("error")) << out.dump(2);
  EXPECT_EQ(out["server"]["name"], "kestrovia");
  // The instructions size and the tool count must match what server_test.cpp expects from
  // initialize and tools/list.
  EXPECT_EQ(out["instructionsBytes"], 891);
  ASSERT_EQ(out["tools"].size(), 41u);
  EXPECT_EQ(out["tools"][0], "kestrovia_status");
  EXPECT_EQ(out["annotated"], true);
  EXPECT_EQ(out["resources"], Json::array({"kestrovia://guide"}));
  EXPECT_EQ(out["guideBytes"], out["guideSize"]);
  Json calls = out["calls"];
  EXPECT_EQ(calls["kestrovia_status"]["isError"], false) << calls.dump(2);
  EXPECT_EQ(calls["kestrovia_status"]["structured"]["version"], "0.2.0");
  EXPECT_EQ(calls["capture_screenshot"]["kinds"], Json::array({"text", "image"}));
  EXPECT_EQ(calls["start_recording"]["structured"]["id"], "rec-1");
  EXPECT_EQ(calls["stop_recording"]["structured"]["durationMs"], 1200);
  // An unknown tool name comes back as a protocol error with the invalid-params code, not as a
  // tool result with isError.
  EXPECT_EQ(calls["no_such_tool"]["code"], -32602) << calls["no_such_tool"].dump();
  EXPECT_EQ(out["stderr"], "");
  // The screenshot's target came from list_targets, as the application gave it.
  auto seen = app.seen();
  auto shot =
      std::find_if(seen.begin(), seen.end(), [](auto& s) { return s.job && s.job->tool == "capture_screenshot"; });
  ASSERT_NE(shot, seen.end());
  // 7 is the display id the handler's list_targets answer gave, so the script took its screenshot
  // target from that answer.
  EXPECT_EQ(shot->job->args["target"]["id"], 7);
  // The client name in the job connection's hello is the one the SDK script declared in its
  // initialize.
  EXPECT_EQ(shot->hello->hello.client, "kestrovia-sdk-test");
}

// Against the real application, started as an assistant would find it: kestrovia beside kestrovia-mcp.
TEST(McpSdkClient, ASessionAgainstTheRealApplication) {
  if (auto missing = sdk_client_missing()) GTEST_SKIP() << *missing;
  // The worker page that carries the tools out runs in the window host, on a private X server.
  linux_test::Xvfb xvfb(1920, 1080);
  // Skipped rather than failed when the machine cannot provide an X server.
  if (!xvfb.ok()) GTEST_SKIP() << "no private X server: " << xvfb.why_not();
  // A session bus of the test's own, ended with whatever it started: without one the window host would
  // start a bus of its own that outlives the test.
  linux_test::SessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << "no D-Bus daemon for the test: " << bus.log();
  // Uses the real identifier, so the metadata and the socket path are the ones the real
  // application uses.
  McpInstall install(core::kIdentifier);
  auto program = install.copy_program();
  // The application sits beside the copied server in bin/, under the name kestrovia.
  std::filesystem::create_symlink(KESTROVIA_BINARY, install.program_dir() / "kestrovia");
  auto root = install.root();
  // The runtime folder is restricted to its owner, as XDG_RUNTIME_DIR must be.
  std::filesystem::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  // The person turned AI Assistants on and allowed this client in an earlier run.
  auto store = root / "data" / core::kIdentifier / "store";
  std::filesystem::create_directories(store);
  // Pre-seeds the settings store: assistants are turned on and the client kestrovia-sdk-test is
  // already allowed, so the jobs are not refused for consent.
  std::ofstream(store / "index.json") << R"({"inline":{"kestrovia_ai_enabled":true,"kestrovia_ai_clients":)"
                                         R"([{"id":"kestrovia-sdk-test","name":"kestrovia-sdk-test"}]},"spilled":{}})";
  // Only these variables reach the application. Every XDG folder, HOME and TMPDIR point inside the
  // install, and PATH is narrowed to the system folders.
  std::vector<std::string> env_text = {"DISPLAY=" + xvfb.display(),
                                       "GDK_BACKEND=x11",
                                       "NO_AT_BRIDGE=1",
                                       "GTK_A11Y=none",
                                       "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                                       "HOME=" + root.string(),
                                       "XDG_DATA_HOME=" + (root / "data").string(),
                                       "XDG_CACHE_HOME=" + (root / "cache").string(),
                                       "XDG_STATE_HOME=" + (root / "state").string(),
                                       "XDG_CONFIG_HOME=" + (root / "config").string(),
                                       "XDG_RUNTIME_DIR=" + (root / "run").string(),
                                       "TMPDIR=" + (root / "tmp").string(),
                                       "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  // envp and argv point into the strings' own buffers, so env_text and args_text must stay alive
  // until posix_spawn has returned.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = KESTROVIA_BINARY;
  std::vector<std::string> args_text = {exe, "--background"};
  std::vector<char*> argv;
  for (auto& a : args_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const auto log = root / "app.log";
  // Standard output opens app.log and standard error is then duplicated from it, so both streams
  // land in the one file the failure message prints.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The application goes with its web processes.
  struct Stop {
    pid_t pid;
    // Runs on every exit from the test, including an assertion that returns early. SIGSTOP first
    // keeps the application from starting new children while its descendants are killed; SIGKILL
    // then ends it and waitpid reaps it.
    ~Stop() {
      ::kill(pid, SIGSTOP);
      testing::kill_descendants(pid);
      ::kill(pid, SIGKILL);
      int status;
      ::waitpid(pid, &status, 0);
    }
  } stop{pid};
  // The socket is there once the application has set its bridge up; a generous bound for a busy machine,
  // and no waiting on for an application that has ended.
  std::string socket = install.socket_path();
  // Polls every 20 ms until the socket exists, 60 seconds have passed, or the application is no
  // longer running.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline &&
         testing::process_running(pid))
    std::this_thread::sleep_for(20ms);
  // Checked again because the loop may have ended on the deadline or on the application exiting.
  if (!std::filesystem::exists(socket)) {
    FAIL() << "the application does not listen on its assistant socket; its output:\n" << testing::read_text(log);
  }
  Json out = run_sdk_session(install, program, true);
  ASSERT_FALSE(out.contains("error")) << out.dump(2);
  ASSERT_EQ(out["tools"].size(), 41u);
  Json calls = out["calls"];
  // Each of these calls must come back from the real application as a successful tool result.
  for (const char* tool :
       {"kestrovia_status", "list_targets", "capture_screenshot", "start_recording", "stop_recording"}) {
    EXPECT_EQ(calls[tool]["isError"], false) << tool << ": " << calls[tool].dump();
  }
}

}  // namespace
}  // namespace kestrovia
