/*
 * Runs a whole application inside a test: a fresh temporary home with the XDG variables pointed
 * inside it, a virtual desktop and keychain, the main loop on its own thread, and a record of
 * every event the host emits. Page commands, shell operations and fetches are handed to the host
 * with a responder that fulfils a shared promise, while the test thread waits on the future up to
 * kCallTimeout and adds a gtest failure with an empty result if nothing comes. Destruction asks
 * the host to exit, joins the loop, then restores the environment.
 */
#include "support/test_app.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "core/log.h"
#include "platform/virtual/virtual_keychain.h"
#include "page_api/windows.h"

namespace kestrovia::testing {

namespace {
// Only a command that hangs reaches it: some commands do long work before they answer (a transcription,
// an export), which a busy machine stretches many times over.
constexpr auto kCallTimeout = std::chrono::seconds(180);

// A page's answer usually comes within microseconds; looking for it a moment before sleeping spares the
// wake-up of a sleeping thread, which costs more than a short command on a busy machine.
template <class T>
bool wait_answer(std::future<T>& future) {
  // Polls without blocking for 50 microseconds, then falls back to a blocking wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  while (std::chrono::steady_clock::now() < until) {
    if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
    std::this_thread::yield();
  }
  return future.wait_for(kCallTimeout) == std::future_status::ready;
}
}  // namespace

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    // Two draws of random_device make 64 bits shown as 16 hex digits; the loop retries only when
    // the name already exists.
    path_ = base / fmt::format("kestrovia-test-{:016x}", (static_cast<std::uint64_t>(rd()) << 32) | rd());
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

ScopedHome::ScopedHome(const std::filesystem::path& home) {
  const std::vector<std::pair<std::string, std::filesystem::path>> vars = {
      {"HOME", home},
      {"XDG_DATA_HOME", home / ".local/share"},
      {"XDG_CACHE_HOME", home / ".cache"},
      {"XDG_CONFIG_HOME", home / ".config"},
      {"XDG_STATE_HOME", home / ".local/state"},
      {"XDG_RUNTIME_DIR", home / "run"},
  };
  // Only the runtime folder is created; the other XDG folders are left for the application to
  // make.
  std::filesystem::create_directories(home / "run");
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    // Previous values are saved so the destructor can put them back, or unset names that were
    // unset.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }
  // Outside services are loopback ones in tests: an update check never reaches the product's service.
  if (!std::getenv("KESTROVIA_WEB_SERVICE")) {
    saved_.emplace_back("KESTROVIA_WEB_SERVICE", std::nullopt);
    setenv("KESTROVIA_WEB_SERVICE", "http://127.0.0.1:9", 1);
  }
}

ScopedHome::~ScopedHome() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

// A plain string error is returned as is, an object's "message" field next, anything else as its
// JSON text.
std::string CallResult::error_text() const {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object() && value.contains("message")) return value["message"].get<std::string>();
  return value.dump();
}

TestApp::TestApp() : TestApp(Options{}) {}

TestApp::TestApp(Options options) {
  // Set before the application is built so that it resolves every folder inside the temporary
  // home.
  env_ = std::make_unique<ScopedHome>(home_.path());
  desktop_ = options.desktop ? options.desktop : std::make_shared<platform::VirtualDesktop>();
  shell::Application::Options o;
  o.args = options.args;
  o.platform = desktop_->bundle(desktop_);
  // Without a keychain in the options a virtual one is used, so tests never touch a real secret
  // store.
  o.platform->keychain = options.keychain ? options.keychain : std::make_shared<platform::VirtualKeychain>();
  o.log_to_stdout = false;
  o.timings = options.timings;
  if (options.platform_setup) options.platform_setup(*o.platform);
  o.ipc_path = options.ipc_path;
  // A failed build throws with the build's message rather than leaving a half-made TestApp.
  auto built = shell::Application::build(std::move(o));
  if (!built) throw std::runtime_error("TestApp: " + built.error().message);
  app_ = std::move(*built);
  // Registered before the loop starts so no event is missed; the listener may run on any thread,
  // hence the mutex, and waiters are woken after the lock is dropped.
  app_->host().add_event_listener([this](const std::string& label, const std::string& name, const Json& payload) {
    {
      std::lock_guard lock(events_mutex_);
      events_.push_back({label, name, payload});
    }
    events_changed_.notify_all();
  });
  loop_ = std::thread([this] { app_->run(); });
  // The setup hook is the first task of the loop; wait until it has run.
  on_main([] {});
}

TestApp::~TestApp() {
  // Order: the loop is asked to end and joined, the application freed, the log file closed, and
  // only then the environment restored.
  app_->host().request_exit(0);
  loop_.join();
  app_.reset();
  core::Log::close_file();
  env_.reset();
}

// Blocks without a time-out; fn is captured by reference, which holds because this waits for it to
// run.
void TestApp::on_main(const std::function<void()>& fn) {
  std::promise<void> done;
  app_->host().main_thread().post([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

CallResult TestApp::wait(std::shared_ptr<std::promise<host::Answer>> promise) {
  auto future = promise->get_future();
  if (!wait_answer(future)) {
    ADD_FAILURE() << "no answer within the time-out";
    return {};
  }
  host::Answer answer = future.get();
  CallResult r;
  // A failed answer gives ok false with the error as value.
  if (!answer) {
    r.value = answer.error();
    return r;
  }
  r.ok = true;
  // A byte answer fills bytes; any other answer is JSON.
  if (auto* bytes = std::get_if<host::Bytes>(&answer->value)) {
    r.bytes = *bytes;
  } else {
    r.value = std::get<Json>(answer->value);
  }
  return r;
}

CallResult TestApp::call(const std::string& label, const std::string& command, const Json& args) {
  auto promise = std::make_shared<std::promise<host::Answer>>();
  host::PageCall c;
  c.command = command;
  c.payload = args;
  // The responder shares the promise, so an answer after the time-out still reaches a live
  // promise.
  c.responder = host::Responder([promise](host::Answer a) { promise->set_value(std::move(a)); });
  app_->host().page_call(label, std::move(c));
  return wait(promise);
}

CallResult TestApp::call_raw(const std::string& label, const std::string& command, const std::string& body,
                             const host::Headers& headers) {
  return call_payload(label, command, host::Bytes(body), headers);
}

CallResult TestApp::call_payload(const std::string& label, const std::string& command, host::Payload payload,
                                 const host::Headers& headers) {
  auto promise = std::make_shared<std::promise<host::Answer>>();
  host::PageCall c;
  c.command = command;
  c.payload = std::move(payload);
  c.headers = headers;
  c.responder = host::Responder([promise](host::Answer a) { promise->set_value(std::move(a)); });
  app_->host().page_call(label, std::move(c));
  return wait(promise);
}

CallResult TestApp::shell(const std::string& label, const std::string& op, const Json& args) {
  auto promise = std::make_shared<std::promise<host::Answer>>();
  app_->host().shell_operation(label, op, args,
                               host::Responder([promise](host::Answer a) { promise->set_value(std::move(a)); }));
  return wait(promise);
}

host::HttpResponse TestApp::fetch(const std::string& label, const std::string& url) {
  return fetch(label, url, "GET", {});
}

host::HttpResponse TestApp::fetch(const std::string& label, const std::string& url, const std::string& method,
                                  const host::Headers& headers) {
  // The streamed body is read in full; a break is reported as a test failure, but the response is
  // still returned.
  auto response = fetch_stream(label, url, method, headers);
  if (auto read = host::collect_body(response); !read) {
    ADD_FAILURE() << "the streamed body of " << url << " broke off: " << read.error().message;
  }
  return response;
}

host::HttpResponse TestApp::fetch_stream(const std::string& label, const std::string& url, const std::string& method,
                                         const host::Headers& headers) {
  // Shared with the responder: an answer that comes after the time-out must not reach a dead promise.
  auto promise = std::make_shared<std::promise<host::HttpResponse>>();
  auto future = promise->get_future();
  host::HttpRequest request;
  request.url = url;
  request.method = method;
  request.headers = headers;
  request.label = label;
  app_->host().fetch(std::move(request), [promise](host::HttpResponse r) { promise->set_value(std::move(r)); });
  if (future.wait_for(kCallTimeout) != std::future_status::ready) {
    ADD_FAILURE() << "no answer to " << url << " within the time-out";
    // Status 0 marks a request that got no answer.
    return host::HttpResponse{0, {}, {}};
  }
  return future.get();
}

CallResult TestApp::open(const std::string& kind, const std::string& label, std::optional<std::string> query) {
  // The kind text is turned into the enum by its name; an unknown name fails the test.
  auto k = core::enum_from_name<page_api::WindowKind>(kind);
  if (!k) {
    ADD_FAILURE() << "no window kind " << kind;
    return {};
  }
  auto opened = page_api::open_window(app_->app(), *k, label, query);
  CallResult r;
  r.ok = opened.has_value();
  // Success gives the opened value as JSON, failure the error's JSON form.
  r.value = opened ? Json(*opened) : opened.error().to_json();
  return r;
}

std::optional<host::WindowInfo> TestApp::window(const std::string& label) { return app_->host().window(label); }

Json TestApp::windows() { return app_->host().windows_json(); }

bool TestApp::press_shortcut(const std::string& accelerator, bool pressed) {
  return app_->host().press_shortcut(accelerator, pressed);
}

std::vector<ReceivedEvent> TestApp::events() {
  std::lock_guard lock(events_mutex_);
  return events_;
}

bool TestApp::wait_for_event(const std::string& label, const std::string& name, std::size_t count,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(events_mutex_);
  // Counts every matching event since the app started, not since the call, so `count` must include
  // earlier ones.
  return events_changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](const ReceivedEvent& e) {
             return e.label == label && e.name == name;
           })) >= count;
  });
}

// Keeps the order events arrived in, filtered to one window label.
std::vector<ReceivedEvent> TestApp::events(const std::string& label) {
  std::lock_guard lock(events_mutex_);
  std::vector<ReceivedEvent> out;
  for (const auto& e : events_) {
    if (e.label == label) out.push_back(e);
  }
  return out;
}

}  // namespace kestrovia::testing
