#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wayland/portal_request.h"

// The session work every portal client repeats: the session bus or the sentence of its absence, a call's
// options, CreateSession and the session's handle, the restore token kept between runs, the streams Start
// answers, and Session.Close when the session goes.
namespace kestrovia::platform::portal {

// The session bus, or the sentence of why it cannot be reached.
Answer<std::shared_ptr<Bus>> session_bus();

// A uint32 property of a portal interface; none when the interface or the property is missing.
std::optional<std::uint32_t> uint_property(Bus& bus, const char* interface, const char* name);

// A string of a request's results; none when it is missing.
std::optional<std::string> string_result(GVariant* results, const char* key);

// The options (a{sv}) of a portal call; a request's carry its handle token.
class Options {
 public:
  Options();
  explicit Options(const std::string& handle_token);
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  ~Options();

  Options& add(const char* key, GVariant* value);
  // The options as a floating a{sv} value (for "@a{sv}" in a call's parameters); once.
  GVariant* end();

 private:
  GVariantBuilder builder_;
  bool ended_ = false;
};

// Creates a session of `interface` through a request answered within `bound`; its object path, or the
// portal's error as Bus::request gives it.
Answer<std::string> create_session(Bus& bus, const char* interface, std::string_view token_prefix,
                                   std::chrono::milliseconds bound);

// A session the application opened, closed (Session.Close, waited for at most `close_bound`) when it goes.
class OpenSession {
 public:
  OpenSession() = default;
  OpenSession(std::shared_ptr<Bus> bus, std::string handle,
              std::chrono::milliseconds close_bound = std::chrono::seconds(2));
  ~OpenSession();
  OpenSession(OpenSession&& other) noexcept;
  OpenSession& operator=(OpenSession&& other) noexcept;
  OpenSession(const OpenSession&) = delete;
  OpenSession& operator=(const OpenSession&) = delete;

  const std::shared_ptr<Bus>& bus() const { return bus_; }
  const std::string& handle() const { return handle_; }
  // Closes the session now (nothing when it is closed already); the bus is let go.
  void close();
  // Lets the session go without closing it (the portal closed it on its own).
  void forget();

 private:
  std::shared_ptr<Bus> bus_;
  std::string handle_;
  std::chrono::milliseconds close_bound_{2000};
};

// Where a session's restore token is kept between runs; both may be empty (kept in memory only).
struct Tokens {
  std::function<std::optional<std::string>()> load;
  std::function<void(const std::string&)> save;
};

// The restore token of one kind of session. A token is good for one restore: the one a Start answers
// replaces it. Kept by the hooks when they are set, in memory too. Any thread.
class RestoreToken {
 public:
  void set_hooks(Tokens tokens);
  // The token to restore with: the hooks', else the one kept in memory.
  std::optional<std::string> load();
  // The token a Start answered, when it answered one.
  void keep_from(GVariant* start_results);
  // The kept approval no longer stands: dropped here and by the hooks.
  void forget();

 private:
  std::mutex mutex_;
  Tokens tokens_;
  std::optional<std::string> token_;
};

// One stream a Start answered: its PipeWire node, and where it is in the compositor's logical space.
struct StartedStream {
  std::uint32_t node = 0;
  std::uint32_t source_type = 1;  // 1 a monitor, 2 a window
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};
std::vector<StartedStream> started_streams(GVariant* start_results);

}  // namespace kestrovia::platform::portal
