#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "host/headless/headless_host.h"
#include "platform/virtual/virtual_desktop.h"
#include "shell/application.h"

namespace kestrovia::testing {

// A folder removed when the test ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file's whole content; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// Points HOME and the XDG folders at `home` for as long as it lives.
class ScopedHome {
 public:
  explicit ScopedHome(const std::filesystem::path& home);
  ~ScopedHome();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What a page receives for one call.
struct CallResult {
  bool ok = false;
  Json value;                        // the answer, or the error value
  std::optional<std::string> bytes;  // a binary answer

  // The error as a text (refusals) or its message (application errors).
  std::string error_text() const;
};

struct ReceivedEvent {
  std::string label;
  std::string name;
  Json payload;
};

// The whole application, in process, on a temporary HOME with the headless host and a scripted
// virtual desktop. The event loop runs on a thread of its own, which is the application's main thread.
class TestApp {
 public:
  struct Options {
    std::vector<std::string> args = {"--background"};
    std::shared_ptr<platform::VirtualDesktop> desktop;             // default: one 1920 x 1080 display
    std::optional<std::filesystem::path> ipc_path = std::nullopt;  // also listen on this IPC socket
    // The settings store's keychain; default: an empty virtual one, so no test reaches the user's keyring.
    std::shared_ptr<platform::Keychain> keychain = nullptr;
    // The shell's delays; tests of what happens after them shorten them.
    page_api::ShellTimings timings = {};
    // Changes the platform bundle before the application is built (facilities of a test's own).
    std::function<void(platform::Platform&)> platform_setup = nullptr;
  };

  TestApp();
  explicit TestApp(Options options);
  ~TestApp();

  CallResult call(const std::string& label, const std::string& command, const Json& args = Json::object());
  CallResult call_raw(const std::string& label, const std::string& command, const std::string& body,
                      const host::Headers& headers = {});
  // Any payload with headers: a raw-body command handed a JSON value, as a page passing null sends it.
  CallResult call_payload(const std::string& label, const std::string& command, host::Payload payload,
                          const host::Headers& headers = {});
  CallResult shell(const std::string& label, const std::string& op, const Json& args = Json::object());
  // A request of the window's web view; a streamed body is read to its end into `body` (for small files).
  host::HttpResponse fetch(const std::string& label, const std::string& url);
  host::HttpResponse fetch(const std::string& label, const std::string& url, const std::string& method,
                           const host::Headers& headers);
  // The same, with a streamed body left in `stream` for the caller to read piece by piece.
  host::HttpResponse fetch_stream(const std::string& label, const std::string& url, const std::string& method = "GET",
                                  const host::Headers& headers = {});

  // Opens a window the way the application does, under any label.
  CallResult open(const std::string& kind, const std::string& label, std::optional<std::string> query = std::nullopt);
  std::optional<host::WindowInfo> window(const std::string& label);
  Json windows();

  // The user presses (or releases) a global shortcut's keys; answers whether a shortcut heard them, once
  // its handler has run.
  bool press_shortcut(const std::string& accelerator, bool pressed = true);

  std::vector<ReceivedEvent> events();
  std::vector<ReceivedEvent> events(const std::string& label);
  // Waits until `label` has received `name` at least `count` times; false when the time runs out.
  bool wait_for_event(const std::string& label, const std::string& name, std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  platform::VirtualDesktop& desktop() { return *desktop_; }
  shell::Application& application() { return *app_; }
  host::HostCore& host() { return app_->host(); }
  const std::filesystem::path& home() const { return home_.path(); }

  // Runs fn on the application's main thread and waits for it.
  void on_main(const std::function<void()>& fn);

 private:
  CallResult wait(std::shared_ptr<std::promise<host::Answer>> promise);

  TempDir home_;
  std::unique_ptr<ScopedHome> env_;
  std::shared_ptr<platform::VirtualDesktop> desktop_;
  std::unique_ptr<shell::Application> app_;
  std::thread loop_;
  std::mutex events_mutex_;
  std::vector<ReceivedEvent> events_;
  std::condition_variable events_changed_;
};

}  // namespace kestrovia::testing
