#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/app_error.h"
#include "core/json_decode.h"
#include "core/state_registry.h"
#include "host/app.h"
#include "host/page_call.h"

// The shape of a page command: its name, its mode, its parameters in order and its handler. Decoding
// and every refusal text live here, once; handlers receive typed values.
namespace kestrovia::page_api {

using host::App;

enum class CommandMode { Sync, Async };

// What a decoder has in hand while it reads one call.
struct CallContext {
  App& app;
  host::PageCall& call;
  std::string_view command;
};

std::string argument_refusal(std::string_view key, std::string_view command, std::string_view detail);

// ---- parameters ---------------------------------------------------------------------------------

struct ParamInfo {
  enum class Kind { Arg, OptionalArg, State, Window, App, Raw, Responder } kind;
  std::string key;  // payload key for Arg and OptionalArg, the type name for State
};

// A required payload argument.
template <class T>
struct Arg {
  using value_type = T;
  const char* key;
  ParamInfo info() const { return {ParamInfo::Kind::Arg, key}; }
  std::expected<T, Json> decode(CallContext& ctx) const {
    const auto* json = std::get_if<Json>(&ctx.call.payload);
    if (!json) {
      return std::unexpected(Json(argument_refusal(
          key, ctx.command,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", ctx.command, key))));
    }
    auto it = json->is_object() ? json->find(key) : json->end();
    if (!json->is_object() || it == json->end()) {
      return std::unexpected(Json(argument_refusal(
          key, ctx.command, fmt::format("command {} missing required key {}", ctx.command, key))));
    }
    auto value = core::decode_json<T>(*it);
    if (!value) return std::unexpected(Json(argument_refusal(key, ctx.command, value.error())));
    return std::move(*value);
  }
  static T&& pass(T& v) { return std::move(v); }
};

// An optional payload argument: absent and null both mean not given.
template <class T>
struct OptionalArg {
  using value_type = std::optional<T>;
  const char* key;
  ParamInfo info() const { return {ParamInfo::Kind::OptionalArg, key}; }
  std::expected<std::optional<T>, Json> decode(CallContext& ctx) const {
    const auto* json = std::get_if<Json>(&ctx.call.payload);
    if (!json) {
      return std::unexpected(Json(argument_refusal(
          key, ctx.command,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", ctx.command, key))));
    }
    if (!json->is_object()) return std::optional<T>();
    auto it = json->find(key);
    if (it == json->end() || it->is_null()) return std::optional<T>();
    auto value = core::decode_json<T>(*it);
    if (!value) return std::unexpected(Json(argument_refusal(key, ctx.command, value.error())));
    return std::optional<T>(std::move(*value));
  }
  static std::optional<T>&& pass(std::optional<T>& v) { return std::move(v); }
};

// A managed state object, lent from the registry.
template <class T>
struct State {
  using value_type = std::shared_ptr<T>;
  ParamInfo info() const { return {ParamInfo::Kind::State, core::demangled_type_name(typeid(T))}; }
  std::expected<std::shared_ptr<T>, Json> decode(CallContext& ctx) const {
    auto state = ctx.app.states.template try_get<T>();
    if (!state) {
      return std::unexpected(Json(fmt::format("command {} needs the state {}, which is not registered", ctx.command,
                                              core::demangled_type_name(typeid(T)))));
    }
    return state;
  }
  static T& pass(std::shared_ptr<T>& v) { return *v; }
};

// The window whose page made the call.
struct CallingWindow {
  std::string label;
};

struct Window {
  using value_type = CallingWindow;
  ParamInfo info() const { return {ParamInfo::Kind::Window, {}}; }
  std::expected<CallingWindow, Json> decode(CallContext& ctx) const {
    if (!ctx.call.label) return std::unexpected(Json("current webview is not the webview of a window"));
    return CallingWindow{*ctx.call.label};
  }
  static CallingWindow& pass(CallingWindow& v) { return v; }
};

struct AppHandle {
  using value_type = App*;
  ParamInfo info() const { return {ParamInfo::Kind::App, {}}; }
  std::expected<App*, Json> decode(CallContext& ctx) const { return &ctx.app; }
  static App& pass(App*& v) { return *v; }
};

// The call's body and headers, untouched, for commands that take a raw body.
struct RawRequest {
  host::Payload body;
  host::Headers headers;
  const std::string* header(std::string_view name) const { return host::find_header(headers, name); }
  // A header as the raw-body commands read their arguments: a value holding any byte other than visible
  // ASCII or tab counts as absent; an empty value is present.
  std::optional<std::string_view> visible_header(std::string_view name) const {
    return host::find_visible_header(headers, name);
  }
  const host::Bytes* bytes() const { return std::get_if<host::Bytes>(&body); }
};

struct Raw {
  using value_type = RawRequest;
  ParamInfo info() const { return {ParamInfo::Kind::Raw, {}}; }
  std::expected<RawRequest, Json> decode(CallContext& ctx) const {
    return RawRequest{std::move(ctx.call.payload), std::move(ctx.call.headers)};
  }
  static RawRequest&& pass(RawRequest& v) { return std::move(v); }
};

// The call's responder, for handlers that answer later themselves (they return Deferred).
struct Respond {
  using value_type = host::Responder;
  ParamInfo info() const { return {ParamInfo::Kind::Responder, {}}; }
  std::expected<host::Responder, Json> decode(CallContext& ctx) const { return ctx.call.responder; }
  static host::Responder& pass(host::Responder& v) { return v; }
};

// Returned by a handler that has taken the responder and answers on its own.
struct Deferred {};

// ---- answers ------------------------------------------------------------------------------------

inline void send_answer(const host::Responder&, Deferred) {}
inline void send_answer(const host::Responder& r, host::Answer a) { r(std::move(a)); }
inline void send_answer(const host::Responder& r, Json v) { r.ok(std::move(v)); }
inline void send_answer(const host::Responder& r, core::Result<Json> v) {
  if (v) r.ok(std::move(*v)); else r.err(v.error().to_json());
}
inline void send_answer(const host::Responder& r, core::Result<host::Reply> v) {
  if (v) r(host::Answer(std::move(*v))); else r.err(v.error().to_json());
}
inline void send_answer(const host::Responder& r, core::VoidResult v) {
  if (v) r.ok(nullptr); else r.err(v.error().to_json());
}

// ---- entries ------------------------------------------------------------------------------------

struct CommandEntry {
  std::string name;
  CommandMode mode = CommandMode::Sync;
  std::vector<ParamInfo> params;
  // Decodes the parameters in order, runs the handler and answers, on the calling thread.
  std::function<void(App&, host::PageCall&)> run;
};

namespace detail {

template <class F, class Tuple, size_t... I>
void run_command(App& app, host::PageCall& call, std::string_view name, const F& handler, const Tuple& params,
                 std::index_sequence<I...>) {
  [[maybe_unused]] CallContext ctx{app, call, name};  // unused by a command without parameters
  std::optional<Json> refusal;
  std::tuple<std::optional<typename std::tuple_element_t<I, Tuple>::value_type>...> values;
  // Left to right; the first refusal stops the decoding and the handler never runs.
  (
      [&] {
        if (refusal) return;
        auto r = std::get<I>(params).decode(ctx);
        if (r) {
          std::get<I>(values).emplace(std::move(*r));
        } else {
          refusal = std::move(r.error());
        }
      }(),
      ...);
  if (refusal) {
    call.responder.err(std::move(*refusal));
    return;
  }
  using R = std::invoke_result_t<const F&, decltype(std::tuple_element_t<I, Tuple>::pass(*std::get<I>(values)))...>;
  if constexpr (std::is_void_v<R>) {
    handler(std::tuple_element_t<I, Tuple>::pass(*std::get<I>(values))...);
    call.responder.ok(nullptr);
  } else {
    send_answer(call.responder, handler(std::tuple_element_t<I, Tuple>::pass(*std::get<I>(values))...));
  }
}

}  // namespace detail

template <class F, class... P>
CommandEntry command(std::string name, CommandMode mode, F handler, P... params) {
  CommandEntry entry;
  entry.name = name;
  entry.mode = mode;
  entry.params = {params.info()...};
  entry.run = [name, handler = std::move(handler), params = std::make_tuple(params...)](App& app, host::PageCall& call) {
    detail::run_command(app, call, name, handler, params, std::index_sequence_for<P...>{});
  };
  return entry;
}

template <class F, class... P>
CommandEntry sync_command(std::string name, F handler, P... params) {
  return command(std::move(name), CommandMode::Sync, std::move(handler), params...);
}

template <class F, class... P>
CommandEntry async_command(std::string name, F handler, P... params) {
  return command(std::move(name), CommandMode::Async, std::move(handler), params...);
}

// The commands the pages can call, matched by exact name.
class CommandTable {
 public:
  // A second entry of one name is a programming error and aborts.
  void add(CommandEntry entry);
  const CommandEntry* find(std::string_view name) const;
  size_t size() const { return entries_.size(); }
  std::vector<std::string> names() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, CommandEntry, Hash, std::equal_to<>> entries_;
};

}  // namespace kestrovia::page_api
