/*
 * Session helpers built on Bus that portal clients share. create_session sends CreateSession
 * through Bus::request with a session token chosen beforehand, and takes the session path from the
 * results or derives it from that token. Options wraps a GVariantBuilder that is ended at most
 * once. OpenSession holds a session handle with its bus and sends Session.Close when it is
 * destroyed or reassigned. RestoreToken guards the token and hooks with a mutex but calls the
 * hooks outside it, and started_streams reads the streams a Start answered.
 */
#include "platform/wayland/portal_session.h"

#include <utility>

#include "core/log.h"

namespace kestrovia::platform::portal {

Answer<std::shared_ptr<Bus>> session_bus() {
  std::string why;
  auto bus = Bus::connect(&why);
  if (!bus) return std::unexpected(fmt::format("The session bus cannot be reached: {}", why));
  return bus;
}

std::optional<std::uint32_t> uint_property(Bus& bus, const char* interface, const char* name) {
  auto v = bus.property(interface, name);
  // A property of any other type gives none, just like a missing one.
  if (!v || !g_variant_is_of_type(v->get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(v->get());
}

std::optional<std::string> string_result(GVariant* results, const char* key) {
  const char* value = nullptr;
  // A value that is missing or not a string gives none. "&s" borrows, so the value is copied
  // before `results` can go.
  if (!g_variant_lookup(results, key, "&s", &value) || !value) return std::nullopt;
  return std::string(value);
}

Options::Options() {
  g_variant_builder_init(&builder_, G_VARIANT_TYPE_VARDICT);
}

Options::Options(const std::string& handle_token) : Options() {
  add("handle_token", g_variant_new_string(handle_token.c_str()));
}

Options::~Options() {
  // After end(), the builder's contents have already been handed out, so it is cleared only when
  // end() was never called.
  if (!ended_) g_variant_builder_clear(&builder_);
}

Options& Options::add(const char* key, GVariant* value) {
  // The builder takes the floating `value`, so callers pass a fresh value and keep no reference.
  g_variant_builder_add(&builder_, "{sv}", key, value);
  return *this;
}

GVariant* Options::end() {
  ended_ = true;
  return g_variant_builder_end(&builder_);
}

Answer<std::string> create_session(Bus& bus, const char* interface, std::string_view token_prefix,
                                   std::chrono::milliseconds bound) {
  // The session token is chosen up front so the session path can be derived if the portal's answer
  // carries no usable handle.
  const std::string session_token = Bus::new_token(token_prefix);
  auto created = bus.request(
      interface, "CreateSession",
      [&](const std::string& token) {
        Options options(token);
        options.add("session_handle_token", g_variant_new_string(session_token.c_str()));
        return g_variant_new("(@a{sv})", options.end());
      },
      bound);
  if (!created) return std::unexpected(created.error());
  // Older portals answer the handle as a string, newer ones as an object path.
  const char* handle = nullptr;
  // A string is tried first and then an object path. If neither is an object path, the path is
  // derived, e.g. "/org/freedesktop/portal/desktop/session/1_42/kestrovia_keys_1234_3".
  if (!g_variant_lookup(created->get(), "session_handle", "&s", &handle)) {
    g_variant_lookup(created->get(), "session_handle", "&o", &handle);
  }
  return handle && g_variant_is_object_path(handle) ? std::string(handle) : bus.session_path(session_token);
}

OpenSession::OpenSession(std::shared_ptr<Bus> bus, std::string handle, std::chrono::milliseconds close_bound)
    : bus_(std::move(bus)), handle_(std::move(handle)), close_bound_(close_bound) {}

OpenSession::~OpenSession() {
  close();
}

OpenSession::OpenSession(OpenSession&& other) noexcept
    : bus_(std::move(other.bus_)), handle_(std::exchange(other.handle_, {})), close_bound_(other.close_bound_) {}

OpenSession& OpenSession::operator=(OpenSession&& other) noexcept {
  if (this != &other) {
    // The current session is closed before the other's is taken.
    close();
    bus_ = std::move(other.bus_);
    handle_ = std::exchange(other.handle_, {});
    close_bound_ = other.close_bound_;
  }
  return *this;
}

void OpenSession::close() {
  if (bus_ && !handle_.empty()) {
    // The call waits at most `close_bound`. Errors are ignored, and the session is forgotten
    // either way.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_->connection(), kPortalName, handle_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(close_bound_.count()), nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
  forget();
}

void OpenSession::forget() {
  handle_.clear();
  bus_.reset();
}

void RestoreToken::set_hooks(Tokens tokens) {
  std::lock_guard lock(mutex_);
  tokens_ = std::move(tokens);
}

std::optional<std::string> RestoreToken::load() {
  Tokens tokens;
  {
    std::lock_guard lock(mutex_);
    // With no load hook, the token kept in memory is used.
    if (!tokens_.load) return token_;
    tokens = tokens_;
  }
  // Hooks run outside the lock, so they may block or call back into this object.
  return tokens.load();
}

void RestoreToken::keep_from(GVariant* start_results) {
  auto kept = string_result(start_results, "restore_token");
  if (!kept) return;
  Tokens tokens;
  {
    std::lock_guard lock(mutex_);
    token_ = *kept;
    tokens = tokens_;
  }
  if (tokens.save) tokens.save(*kept);
}

void RestoreToken::forget() {
  Tokens tokens;
  {
    std::lock_guard lock(mutex_);
    token_.reset();
    tokens = tokens_;
  }
  // The save hook is given an empty string when the token is dropped.
  if (tokens.save) tokens.save("");
}

std::vector<StartedStream> started_streams(GVariant* start_results) {
  std::vector<StartedStream> out;
  // If "streams" is missing or of another type, the result is empty.
  GVariant* list = g_variant_lookup_value(start_results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
  if (!list) return out;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  guint32 node = 0;
  GVariant* props = nullptr;
  while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &props)) {
    StartedStream s;
    s.node = node;
    // Missing keys keep StartedStream's defaults: source type 1, and position and size 0.
    g_variant_lookup(props, "source_type", "u", &s.source_type);
    g_variant_lookup(props, "position", "(ii)", &s.x, &s.y);
    g_variant_lookup(props, "size", "(ii)", &s.width, &s.height);
    out.push_back(s);
    g_variant_unref(props);
  }
  g_variant_unref(list);
  return out;
}

}  // namespace kestrovia::platform::portal
