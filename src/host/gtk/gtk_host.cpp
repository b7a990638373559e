#include "host/gtk/gtk_host.h"
#include "host/gtk/user_files_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "core/base64.h"
#include "core/log.h"
#include "host/gtk/body_reader.h"
#include "host/gtk/body_stream.h"
#include "host/gtk/loopback_proxy.h"
#include "host/gtk/status_indicator.h"
#include "host/status_item.h"
#include "platform/compositing.h"

#include <sys/random.h>

// Last: Xlib's macros would take names of the headers above.
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#undef None
#undef Status
#undef Success
#undef Always

namespace kestrovia::host {

namespace {

constexpr const char* kTarget = "kestrovia_lib::gtk";
constexpr const char* kAppScheme = "kestrovia";
constexpr const char* kHandler = "kestrovia";
constexpr std::string_view kOverlayTitle = "Kestrovia Overlay";
// Where a page posts the bytes of a raw-body call, and the headers that name its command and its answer's kind
// ("ok": a JSON value, "bytes": raw bytes, "err": a JSON error value).
constexpr std::string_view kRawCallPath = "/.kestrovia/call";
constexpr const char* kRawCommandHeader = "x-kestrovia-command";
constexpr const char* kRawAnswerHeader = "x-kestrovia-answer";
// The length of a raw call's body, as the bridge sends it: the room its reading makes at once.
constexpr const char* kRawLengthHeader = "x-kestrovia-length";
// The view's call key, which the bridge in the view's top frame sends with every call by either route (a
// message's "key", a raw call's header): only a frame of the application's own origin can reach that bridge.
constexpr const char* kRawKeyHeader = "x-kestrovia-key";
constexpr std::string_view kKeyPlaceholder = "__KESTROVIA_CALL_KEY__";

// A page's view asks for no size of its own. WebKit offers the size of the page's content as the view's
// natural size, and GTK grows a window it may not resize to that size: a page taller than its window would
// change the window's size. The host alone sizes windows (by the view's size request).
struct PageView {
  WebKitWebView parent_instance;
};
struct PageViewClass {
  WebKitWebViewClass parent_class;
};
G_DEFINE_TYPE(PageView, page_view, WEBKIT_TYPE_WEB_VIEW)

// WebKit still measures (it keeps its own state up to date doing so); only its natural size is dropped.
void natural_width(GtkWidget* widget, gint* minimum, gint* natural) {
  GTK_WIDGET_CLASS(page_view_parent_class)->get_preferred_width(widget, minimum, natural);
  *natural = *minimum;
}
void natural_height(GtkWidget* widget, gint* minimum, gint* natural) {
  GTK_WIDGET_CLASS(page_view_parent_class)->get_preferred_height(widget, minimum, natural);
  *natural = *minimum;
}

void page_view_class_init(PageViewClass* type) {
  auto* widget = GTK_WIDGET_CLASS(type);
  widget->get_preferred_width = natural_width;
  widget->get_preferred_height = natural_height;
}
void page_view_init(PageView*) {}

// The page side of the command channel, put into every page before its own scripts. Calls go out through
// the script message handler; answers and events come back through script evaluation.
constexpr const char* kBridge = R"JS((() => {
  if (window.__kestrovia) return;
  const key = "__KESTROVIA_CALL_KEY__";
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const post = (message) =>
    new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      try {
        window.webkit.messageHandlers.kestrovia.postMessage(JSON.stringify({ ...message, id, key }));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  const toBase64 = (bytes) => {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };
  const fromBase64 = (text) => {
    const raw = atob(text);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out.buffer;
  };
  // A raw body goes as it is, the request's body of a POST to the page's own origin; headers that a request
  // cannot carry (characters beyond Latin-1) send it the slow way, base64 in a message.
  const send = window.fetch.bind(window);
  const postRaw = async (cmd, body, headers) => {
    const bytes = body instanceof ArrayBuffer || ArrayBuffer.isView(body) ? body : new Uint8Array(body);
    let sent;
    try {
      sent = new Headers(headers);
      sent.set("x-kestrovia-command", cmd);
      sent.set("x-kestrovia-key", key);
      sent.set("x-kestrovia-length", String(bytes.byteLength));
    } catch {
      const view = ArrayBuffer.isView(bytes)
        ? new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength)
        : new Uint8Array(bytes);
      return post({ cmd, body: toBase64(view), headers });
    }
    let response;
    try {
      const url = new URL("/.kestrovia/call", location.href);
      response = await send(url, { method: "POST", headers: sent, body: bytes, cache: "no-store" });
    } catch (error) {
      throw String(error);
    }
    const kind = response.headers.get("x-kestrovia-answer");
    if (!kind) throw `${cmd}: the call was not answered (${response.status})`;
    if (kind === "bytes") return response.arrayBuffer();
    const value = await response.json();
    if (kind === "ok") return value;
    throw value;
  };
  const bridge = {
    invoke: (cmd, args = {}) => post({ cmd, args }),
    invokeRaw: (cmd, body, headers = {}) => postRaw(cmd, body, headers),
    shell: (op, args = {}) => post({ shell: op, args }),
    // What the page draws, as [x, y, width, height] boxes; the host keeps it and answers nothing.
    drawn: (boxes) => {
      try {
        window.webkit.messageHandlers.kestrovia.postMessage(JSON.stringify({ drawn: boxes, key }));
      } catch (error) {
        console.warn(error);
      }
    },
    listen: (name, fn) => {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name)?.delete(fn);
    },
    answer: (id, answer) => {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if ("err" in answer) call.reject(answer.err);
      else if ("bytes" in answer) call.resolve(fromBase64(answer.bytes));
      else call.resolve(answer.ok);
    },
    event: (name, payload) => {
      for (const fn of listeners.get(name) ?? []) {
        try {
          fn(payload);
        } catch (error) {
          console.error(error);
        }
      }
    },
  };
  Object.defineProperty(window, "__kestrovia", { value: Object.freeze(bridge) });
})();)JS";

std::string js_json(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

bool is_local(const std::string& uri, const std::string& origin) {
  auto url = parse_url(uri);
  return url && url->origin() == origin;
}

// 128 random bits as hex; empty when the system gives none (no call then matches).
std::string new_call_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Compared in the same time whatever the first differing byte.
bool same_key(std::string_view given, std::string_view key) {
  if (key.empty() || given.size() != key.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ key[i]);
  return diff == 0;
}

// "CmdOrCtrl+Shift+N" in GTK's terms; false when the text does not parse.
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods) {
  key = 0;
  mods = GdkModifierType(0);
  std::vector<std::string> parts;
  std::string part;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "+" as the key itself: "CmdOrCtrl++".
    if (text[i] == '+' && !part.empty()) {
      parts.push_back(part);
      part.clear();
    } else {
      part += text[i];
    }
  }
  if (!part.empty()) parts.push_back(part);
  if (parts.empty()) return false;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = parts[i];
    for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "cmd" || m == "command" || m == "ctrl" || m == "control") {
      mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    } else if (m == "shift") {
      mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    } else if (m == "alt" || m == "option") {
      mods = GdkModifierType(mods | GDK_MOD1_MASK);
    } else if (m == "super" || m == "meta") {
      mods = GdkModifierType(mods | GDK_SUPER_MASK);
    } else {
      return false;
    }
  }
  const std::string& k = parts.back();
  if (k.size() == 1) {
    key = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(k[0]))));
  } else {
    static const std::map<std::string, std::string> kNames = {
        {"Enter", "Return"},   {"Return", "Return"},       {"Escape", "Escape"},
        {"Esc", "Escape"},     {"Backspace", "BackSpace"}, {"Delete", "Delete"},
        {"Tab", "Tab"},        {"Space", "space"},         {"Up", "Up"},
        {"Down", "Down"},      {"Left", "Left"},           {"Right", "Right"},
        {"Plus", "plus"},      {"Home", "Home"},           {"End", "End"},
        {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"}};
    auto it = kNames.find(k);
    key = gdk_keyval_from_name(it != kNames.end() ? it->second.c_str() : k.c_str());
  }
  return key != 0 && key != GDK_KEY_VoidSymbol;
}

// The layers that lie over a whole display or over another application's window: the window manager must
// neither frame nor move them, so they bypass it (override-redirect) and the X server sees them as they are.
bool bypasses_window_manager(std::string_view kind) {
  return kind == "ink" || kind == "region" || kind == "picker" || kind == "outline" || kind == "countdown";
}

// A page reports at most this many boxes; more than that is a fault of the page, and the host ignores the report.
constexpr std::size_t kMaxDrawnBoxes = 65536;

}  // namespace

// ---- the on-screen side -------------------------------------------------------------------------

struct GtkHost::Impl {
  struct View {
    GtkHost::Impl* impl = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    GtkWidget* header = nullptr;
    GtkWidget* menu_button = nullptr;
    WebKitWebView* web = nullptr;
    GtkAccelGroup* accels = nullptr;
    bool panel = false;
    bool regular = false;
    bool ignore_mouse = false;
    bool crash_reloaded = false;
    std::string kind;
    bool bypass = false;       // override-redirect: no frame of the window manager's
    bool transparent = false;  // only what the page draws is meant to show
    bool takes_keys = false;   // a bypassing layer that holds the keyboard while it is shown
    // What the page draws, in the window's coordinates, once it has said so.
    std::optional<std::vector<GdkRectangle>> drawn;
    GdkSeatCapabilities grabbed = GDK_SEAT_CAPABILITY_NONE;
    guint grab_retry = 0;
    int grab_attempts = 0;
    std::optional<Position> last_position;
    std::optional<Size> last_size;
    std::string call_key;  // what the bridge of this view's top frame sends with its calls
  };

  explicit Impl(GtkHost& h) : host(h) {}

  GtkHost& host;
  WebKitWebContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::atomic<bool> wake_pending{false};
  std::map<std::string, std::unique_ptr<View>, std::less<>> views;  // main thread only
  std::function<void(const PageLoadEvent&)> page_loads;             // main thread only
  std::vector<MenuItem> menus;                                      // main thread only
  std::vector<std::shared_ptr<gtk::StatusIndicator>> indicators;    // main thread only
  std::unique_ptr<gtk::LoopbackProxy> proxy;
  WebKitWebView* warm = nullptr;  // starts the web process early; every page shares it
  int event_listener = 0;
  bool composited = false;      // a compositing manager runs (main thread; also in platform::Compositing)
  View* grab_holder = nullptr;  // the view whose grab of the seat is active
  gulong composited_handler = 0;
  bool stacking_watched = false;
  guint restack_pending = 0;
  guint places_pending = 0;
  std::set<::Window> tops;   // the root's children that held the shown windows when last looked at
  std::set<::Window> moved;  // of those, and of the windows themselves, what moved or was framed since
  // Reads the bodies of raw-body calls off the main thread (see raw_call).
  gtk::BodyReader body_reader{[this](std::function<void()> task) { return host.core_.main_thread().post(std::move(task)); }};
  std::chrono::steady_clock::time_point raise_window_start{};
  int raises = 0;
  // The desktop's startup ids handed in for a window to come, each with the timer that finishes it when no
  // window takes it in time (main thread only).
  std::map<std::string, guint> startup_ids;

  View* find(std::string_view label) {
    auto it = views.find(label);
    return it == views.end() ? nullptr : it->second.get();
  }
  View* find(WebKitWebView* web) {
    for (auto& [_, v] : views)
      if (v->web == web) return v.get();
    return nullptr;
  }

  // ---- the main loop ----
  static gboolean on_wake(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->wake_pending = false;
    if (!self->host.core_.main_thread().run_queued() && self->loop) g_main_loop_quit(self->loop);
    return G_SOURCE_REMOVE;
  }
  void wake() {
    if (!wake_pending.exchange(true)) g_idle_add_full(G_PRIORITY_DEFAULT, on_wake, this, nullptr);
  }

  // ---- schemes ----
  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (is_raw_call(request, self->host.local_origin())) return self->raw_call(request);
    HttpRequest r;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    r.method = method ? method : "GET";
    r.url = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(
          headers,
          [](const char* name, const char* value, gpointer out) {
            static_cast<Headers*>(out)->emplace_back(name, value);
          },
          &r.headers);
    }
    if (View* view = self->find(webkit_uri_scheme_request_get_web_view(request))) r.label = view->label;
    g_object_ref(request);
    self->host.core_.fetch(std::move(r), [self, request](HttpResponse response) {
      auto shared = std::make_shared<HttpResponse>(std::move(response));
      // The answer may come from the blocking pool; the web view takes it on the main thread.
      if (!self->host.core_.main_thread().post([request, shared] {
            finish(request, std::move(*shared));
            g_object_unref(request);
          })) {
        core::log_warn(kTarget, "a request of a web view was dropped at shutdown");
      }
    });
  }

  static void finish(WebKitURISchemeRequest* request, HttpResponse response) {
    GInputStream* stream = nullptr;
    gint64 length = 0;
    if (response.stream) {
      length = static_cast<gint64>(response.stream->size());
      stream = gtk::body_stream_new(std::move(response.stream));
    } else {
      length = static_cast<gint64>(response.body.size());
      auto* copy = new std::string(std::move(response.body));
      GBytes* bytes = g_bytes_new_with_free_func(
          copy->data(), copy->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
      stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
    }
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
      std::string lower = name;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "content-type") webkit_uri_scheme_response_set_content_type(answer, value.c_str());
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
  }

  // ---- who may call ----
  // One rule for both routes of a page call: the view shows a page of the application's origin, and the frame
  // that made the call is of that origin too. A frame of another origin inside the page (a sandboxed frame, a
  // data: frame, another site's) can reach neither the bridge of the top frame nor the view's key it sends; a
  // request's Origin, where the route has one, must name the application as well.
  struct Refusal {
    std::string message;
    bool from_frame = false;  // the page is the application's, the calling frame is not
  };

  std::optional<Refusal> call_refusal(View& view, std::string_view key, const std::string* origin) {
    auto not_allowed = [](std::string_view who) {
      return fmt::format("the page at {} may not call the application's commands", who);
    };
    const char* uri = webkit_web_view_get_uri(view.web);
    if (origin && *origin != host.local_origin()) return Refusal{not_allowed(*origin), true};
    if (!uri || !is_local(uri, host.local_origin())) {
      auto url = parse_url(uri ? uri : "");
      return Refusal{not_allowed(url ? url->origin() : std::string(uri ? uri : "")), false};
    }
    if (!same_key(key, view.call_key)) return Refusal{not_allowed("a frame of another origin"), true};
    return std::nullopt;
  }

  // ---- raw-body page calls ----
  // A raw-body call comes as a POST of its bytes to the page's own origin (kRawCallPath), its command and
  // headers in the request's headers; the answer is the response's body, its kind in kRawAnswerHeader. The
  // calling window is the one whose web view made the request, as for the script messages.
  static bool is_raw_call(WebKitURISchemeRequest* request, const std::string& origin) {
    auto url = parse_url(webkit_uri_scheme_request_get_uri(request));
    return url && url->origin() == origin && url->path == kRawCallPath;
  }

  void raw_call(WebKitURISchemeRequest* request) {
    g_object_ref(request);
    // The responder answers once: the request is finished, and let go of, exactly once.
    auto finish_call = [this, request](const std::string& kind, std::string body) {
      HttpResponse response;
      response.headers = {{"Content-Type", kind == "bytes" ? "application/octet-stream" : "application/json"},
                          {kRawAnswerHeader, kind},
                          {"Cache-Control", "no-store"}};
      response.body = std::move(body);
      auto shared = std::make_shared<HttpResponse>(std::move(response));
      // The answer may come from any thread; the web view takes it on the main thread.
      if (!host.core_.main_thread().post([request, shared] {
            finish(request, std::move(*shared));
            g_object_unref(request);
          })) {
        core::log_warn(kTarget, "a page call's answer was dropped at shutdown");
      }
    };
    Responder respond([finish_call](Answer answer) {
      if (!answer) return finish_call("err", js_json(answer.error()));
      if (auto* bytes = std::get_if<Bytes>(&answer->value)) return finish_call("bytes", std::move(*bytes));
      finish_call("ok", js_json(std::get<Json>(answer->value)));
    });

    View* view = find(webkit_uri_scheme_request_get_web_view(request));
    if (!view) return respond.err(Json("a page call needs a window"));
    Headers headers;
    if (SoupMessageHeaders* sent = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(
          sent,
          [](const char* name, const char* value, gpointer out) {
            static_cast<Headers*>(out)->emplace_back(name, value);
          },
          &headers);
    }
    // The engine names the origin of a request from another one (a frame of another origin), whose custom
    // headers also need a preflight that is never granted; the key holds for a request without an Origin.
    auto key = find_visible_header(headers, kRawKeyHeader);
    if (auto refused = call_refusal(*view, key ? *key : std::string_view(), find_header(headers, "Origin"))) {
      if (refused->from_frame) core::log_warn(kTarget, "{}: a raw call of another origin was refused", view->label);
      return respond.err(Json(refused->message));
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::string_view(method) != "POST") return respond.err(Json("a raw-body call is a POST"));
    auto command = find_visible_header(headers, kRawCommandHeader);
    if (!command || command->empty()) return respond.err(Json("a page call needs a command"));
    std::size_t expected = 0;
    if (auto length = find_visible_header(headers, kRawLengthHeader)) {
      std::from_chars(length->data(), length->data() + length->size(), expected);
    }
    PageCall call;
    call.command = std::string(*command);
    // The command reads its own "x-" headers; what the web engine adds (origin, content type) is not the page's.
    for (auto& [name, value] : headers) {
      if (name.size() > 2 && (name[0] == 'x' || name[0] == 'X') && name[1] == '-' &&
          g_ascii_strcasecmp(name.c_str(), kRawCommandHeader) != 0 &&
          g_ascii_strcasecmp(name.c_str(), kRawKeyHeader) != 0 &&
          g_ascii_strcasecmp(name.c_str(), kRawLengthHeader) != 0)
        call.headers.emplace_back(std::move(name), std::move(value));
    }
    call.responder = respond;
    // The body is read on the reader's thread (a drawn frame is megabytes) and the call made back here, in the
    // order the calls came.
    auto pending = std::make_shared<PageCall>(std::move(call));
    body_reader.read(webkit_uri_scheme_request_get_http_body(request), expected,
                     [this, label = view->label, pending](std::optional<Bytes> body) {
                       if (!body) return pending->responder.err(Json("the body of a raw call could not be read"));
                       pending->payload = std::move(*body);
                       host.core_.page_call(label, std::move(*pending));
                     });
  }

  // ---- page calls ----
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* view = static_cast<View*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string raw(text ? text : "");
    g_free(text);
    view->impl->page_message(*view, raw);
  }

  void page_message(View& view, const std::string& raw) {
    auto parsed = core::parse_json(raw);
    if (!parsed) return;
    Json message = std::move(*parsed);
    if (!message.is_object()) return;
    auto key_member = message.find("key");
    const std::string key =
        key_member != message.end() && key_member->is_string() ? key_member->get<std::string>() : "";
    auto refused = call_refusal(view, key, nullptr);
    // A frame of another origin hears nothing back: answers go to the top frame's bridge, where the call's
    // number may belong to a call of the page's own.
    if (refused && refused->from_frame) {
      core::log_warn(kTarget, "{}: a call from a frame of another origin was refused", view.label);
      return;
    }
    if (message.contains("drawn") && !message.contains("id")) {
      if (!refused) drawn_by_page(view, message["drawn"]);
      return;
    }
    if (!message.contains("id") || !message["id"].is_number_integer()) return;
    std::int64_t id = message["id"].get<std::int64_t>();
    std::string label = view.label;
    Responder respond([this, label, id](Answer answer) {
      Json out;
      if (!answer) {
        out = Json{{"err", answer.error()}};
      } else if (auto* bytes = std::get_if<Bytes>(&answer->value)) {
        out = Json{{"bytes", core::base64_encode(*bytes)}};
      } else {
        out = Json{{"ok", std::get<Json>(answer->value)}};
      }
      std::string script = fmt::format("window.__kestrovia && window.__kestrovia.answer({}, {});", id, js_json(out));
      host.core_.main_thread().post([this, label, script = std::move(script)] { run_script(label, script); });
    });
    // The web view's own address decides, not only the record: a page of another origin is refused.
    if (refused) {
      respond.err(Json(refused->message));
      return;
    }
    Json args = message.contains("args") ? message["args"] : Json::object();
    if (auto shell = message.find("shell"); shell != message.end() && shell->is_string()) {
      host.core_.shell_operation(label, shell->get<std::string>(), args, respond);
      return;
    }
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return respond.err(Json("a page call needs a command"));
    PageCall call;
    call.command = cmd->get<std::string>();
    call.responder = respond;
    if (auto body = message.find("body"); body != message.end()) {
      auto bytes = body->is_string() ? core::base64_decode(body->get<std::string>()) : std::nullopt;
      if (!bytes) return respond.err(Json("the body of a raw call is not base64"));
      call.payload = std::move(*bytes);
      if (auto headers = message.find("headers"); headers != message.end() && headers->is_object()) {
        for (const auto& [name, v] : headers->items())
          if (v.is_string()) call.headers.emplace_back(name, v.get<std::string>());
      }
    } else {
      call.payload = std::move(args);
    }
    host.core_.page_call(label, std::move(call));
  }

  void run_script(const std::string& label, const std::string& script) {
    View* view = find(label);
    if (!view) return;
    webkit_web_view_evaluate_javascript(view->web, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // ---- navigation and loads ----
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* view = static_cast<View*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_local(uri, view->impl->host.local_origin()) || uri == "about:blank")) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    view->impl->open_outside(view->label, uri);
    return TRUE;
  }

  // Leaving the application's origin: the system browser takes the address, when the opener may open it.
  void open_outside(const std::string& label, const std::string& uri) {
    ShellPolicy policy = host.core_.shell_policy();
    const auto& system = host.core_.platform().system;
    if (!policy.url_allowed || !policy.url_allowed(uri) || !system) {
      core::log_warn(kTarget, "{}: navigation to {} refused", label, uri);
      return;
    }
    if (auto opened = system->open_url(uri); !opened) {
      core::log_warn(kTarget, "{}: {} could not be opened: {}", label, uri, opened.error().message);
    }
  }

  static void on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(web);
    std::string url = uri ? uri : "";
    auto& host = view->impl->host;
    if (event == WEBKIT_LOAD_COMMITTED)
      host.core_.update_record(view->label, [&](WindowInfo& info) { info.url = url; });
    if (auto& handler = view->impl->page_loads)
      handler(PageLoadEvent{view->label, url, event == WEBKIT_LOAD_COMMITTED});
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data) {
    auto* view = static_cast<View*>(data);
    core::log_warn(kTarget, "{}: {} did not load: {}", view->label, uri ? uri : "", error ? error->message : "");
    return FALSE;
  }

  static void on_crashed(WebKitWebView* web, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* view = static_cast<View*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                           : "was ended";
    core::log_error(kTarget, "{}: the page's web process {}", view->label, why);
    if (view->crash_reloaded) return;
    view->crash_reloaded = true;
    webkit_web_view_reload(web);
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* view = static_cast<View*>(data);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    view->impl->open_outside(view->label, webkit_uri_request_get_uri(request));
    return nullptr;
  }

  // ---- window events ----
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<View*>(data);
    std::string label = view->label;
    GtkHost* host = &view->impl->host;
    // The close request runs as a task of its own, so a handler that prevents it runs outside GTK's signal.
    host->core_.main_thread().post([host, label] { (void)host->close(label); });
    return TRUE;
  }

  static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* view = static_cast<View*>(data);
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    view->impl->user_geometry(*view, Position{double(x), double(y)}, std::nullopt);
    view->impl->panels_changed(*view);
    return FALSE;
  }

  static void on_view_allocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
    auto* view = static_cast<View*>(data);
    view->impl->user_geometry(*view, std::nullopt, Size{double(allocation->width), double(allocation->height)});
  }

  // What the window manager and the user did to a window: the record follows, and the application hears
  // of it unless the record already holds it (the application's own moves come back this way too).
  void user_geometry(View& view, std::optional<Position> where, std::optional<Size> size) {
    bool moved = false, resized = false;
    bool shown = gtk_widget_get_visible(view.window);
    bool found = host.core_.update_record(view.label, [&](WindowInfo& info) {
      if (where && info.visible && (!info.position || *info.position != *where)) {
        info.position = where;
        moved = true;
      }
      if (size && size->width > 1 && info.size != *size && shown) {
        info.size = *size;
        resized = true;
      }
    });
    if (!found) return;
    if (moved) host.core_.window_event(WindowEvent{WindowEvent::Kind::Moved, view.label});
    if (resized) host.core_.window_event(WindowEvent{WindowEvent::Kind::Resized, view.label});
  }

  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    auto* view = static_cast<View*>(data);
    auto& host = view->impl->host;
    bool in = event->in != 0;
    if (!host.core_.set_focused(view->label, in)) return FALSE;
    WindowEvent e{WindowEvent::Kind::Focused, view->label};
    e.focused = in;
    host.core_.window_event(std::move(e));
    return FALSE;
  }

  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* view = static_cast<View*>(data);
    auto& host = view->impl->host;
    bool iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    host.core_.update_record(view->label, [iconified](WindowInfo& info) { info.minimized = iconified; });
    return FALSE;
  }

  static void on_realize(GtkWidget*, gpointer data) {
    auto* view = static_cast<View*>(data);
    GdkWindow* gdk = gtk_widget_get_window(view->window);
    if (gdk && GDK_IS_X11_WINDOW(gdk)) {
      // The id the X server lists the window under, which the capture side and the pickers see.
      view->impl->host.set_x_window_id(view->label, GDK_WINDOW_XID(gdk));
    }
    // GDK keeps only the last of the pointer's moves that wait to be handled; where a person draws (the
    // studio's stage and picture editor, the drawing layer), that cuts the corners off a quick stroke
    // whenever the page is busy: every move is handed on there.
    if (gdk && (view->kind == "studio" || view->kind == "ink")) {
      gdk_window_set_event_compression(gdk, FALSE);
      if (GdkWindow* page = gtk_widget_get_window(GTK_WIDGET(view->web))) gdk_window_set_event_compression(page, FALSE);
    }
    view->impl->apply_shapes(*view);
  }

  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<View*>(data);
    view->impl->update_grab(*view);
    view->impl->panels_changed(*view);
    return FALSE;
  }

  static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<View*>(data);
    view->impl->update_grab(*view);
    view->impl->panels_changed(*view);
    return FALSE;
  }

  // The boxes a page says it draws: [[x, y, width, height], ...] in its window's coordinates.
  void drawn_by_page(View& view, const Json& boxes) {
    if (!boxes.is_array() || boxes.size() > kMaxDrawnBoxes) return;
    std::vector<GdkRectangle> out;
    out.reserve(boxes.size());
    for (const auto& box : boxes) {
      if (!box.is_array() || box.size() != 4) return;
      double v[4];
      for (int i = 0; i < 4; ++i) {
        if (!box[i].is_number()) return;
        v[i] = box[i].get<double>();
        if (!std::isfinite(v[i]) || std::abs(v[i]) > 1e6) return;
      }
      // Whole pixels that cover the box.
      int x0 = int(std::floor(v[0])), y0 = int(std::floor(v[1]));
      int x1 = int(std::ceil(v[0] + v[2])), y1 = int(std::ceil(v[1] + v[3]));
      if (x1 > x0 && y1 > y0) out.push_back(GdkRectangle{x0, y0, x1 - x0, y1 - y0});
    }
    view.drawn = std::move(out);
    apply_shapes(view);
  }

  // What of a window the X server shows and what of it takes the mouse (the X shape extension).
  // Without a compositing manager the clear parts of a window would reach the screen as black, so a window
  // meant to show only what its page draws is cut to that: nothing of a layer until its page has said what
  // it draws, the whole of any other window. Clicks pass through to what lies below a window that ignores
  // the mouse: an empty input shape on the window the X server sees on top, which for a bypassing layer is
  // this one, and for a managed window is what the window manager's frame passes the clicks to.
  void apply_shapes(View& view) {
    GdkWindow* gdk = gtk_widget_get_window(view.window);
    if (!gdk) return;
    // Set on the X window directly: GDK would also drop the events of a pointer grab that fall outside
    // the shape, which a drawing layer cut to its strokes needs to draw new ones.
    if (GDK_IS_X11_WINDOW(gdk)) {
      Display* x = GDK_WINDOW_XDISPLAY(gdk);
      if (view.transparent && !composited && (view.drawn || view.bypass)) {
        std::vector<XRectangle> boxes;
        if (view.drawn) {
          for (const auto& box : *view.drawn) {
            boxes.push_back(XRectangle{short(std::clamp(box.x, -32768, 32767)), short(std::clamp(box.y, -32768, 32767)),
                                       static_cast<unsigned short>(std::clamp(box.width, 0, 65535)),
                                       static_cast<unsigned short>(std::clamp(box.height, 0, 65535))});
          }
        }
        XShapeCombineRectangles(x, GDK_WINDOW_XID(gdk), ShapeBounding, 0, 0, boxes.data(), int(boxes.size()), ShapeSet,
                                Unsorted);
      } else {
        XShapeCombineMask(x, GDK_WINDOW_XID(gdk), ShapeBounding, 0, 0, 0, ShapeSet);
      }
    }
    // Through GTK, which otherwise puts its own (none) back whenever it lays the window out again.
    if (view.ignore_mouse) {
      cairo_region_t* empty = cairo_region_create();
      gtk_widget_input_shape_combine_region(view.window, empty);
      cairo_region_destroy(empty);
    } else if (view.kind == "ink" && composited) {
      cairo_region_t* region = outside_panels(view);
      gtk_widget_input_shape_combine_region(view.window, region);
      cairo_region_destroy(region);
    } else {
      gtk_widget_input_shape_combine_region(view.window, nullptr);
    }
    update_grab(view);
  }

  // A drawing layer blended by a compositor takes the mouse over its whole display and lies above every
  // window (keep_layers_on_top): it leaves out the application's floating panels (the recording controls,
  // the camera), so that they keep their clicks while the pen is out, as the grab lets them without one.
  cairo_region_t* outside_panels(View& layer) {
    GdkWindow* gdk = gtk_widget_get_window(layer.window);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gdk, &ox, &oy);
    const cairo_rectangle_int_t whole{0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk)};
    cairo_region_t* region = cairo_region_create_rectangle(&whole);
    for (auto& [_, v] : views) {
      if (!v->panel || v->bypass || !gtk_widget_get_mapped(v->window)) continue;
      GdkWindow* panel = gtk_widget_get_window(v->window);
      if (!panel) continue;
      GdkRectangle frame{};
      gdk_window_get_frame_extents(panel, &frame);
      const cairo_rectangle_int_t box{frame.x - ox, frame.y - oy, frame.width, frame.height};
      cairo_region_subtract_rectangle(region, &box);
    }
    return region;
  }

  // A panel shown, hidden or moved: the drawing layers leave out where it now is.
  void panels_changed(View& view) {
    if (!view.panel || view.bypass) return;
    for (auto& [_, v] : views)
      if (v->kind == "ink" && composited && gtk_widget_get_realized(v->window)) apply_shapes(*v);
  }

  // A bypassing layer gets neither the keyboard nor, outside what it shows, the mouse from the window
  // manager. The one that takes the keyboard (the picker of the display the user works on: Escape) holds
  // it while shown. A layer that takes the mouse over its whole display (the area and window pickers, a
  // drawing layer while drawing is armed) but is cut to what it draws, for want of a compositor, holds the
  // pointer; a drawing layer lets the application's own windows (the recording controls) keep their clicks.
  void update_grab(View& view) {
    bool shown = gtk_widget_get_mapped(view.window);
    bool cut = view.transparent && !composited;
    bool pointer = shown && view.bypass && cut && !view.ignore_mouse && (view.kind == "ink" || view.takes_keys);
    bool keyboard = shown && view.takes_keys;
    auto wanted = GdkSeatCapabilities((pointer ? GDK_SEAT_CAPABILITY_ALL_POINTING : 0) |
                                      (keyboard ? GDK_SEAT_CAPABILITY_KEYBOARD : 0));
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view.window));
    if (grab_holder == &view && view.grabbed == wanted) return;
    if (grab_holder == &view) {
      if (view.grabbed & GDK_SEAT_CAPABILITY_KEYBOARD) send_focus(view, false);
      gdk_seat_ungrab(seat);
      grab_holder = nullptr;
      view.grabbed = GDK_SEAT_CAPABILITY_NONE;
    }
    if (wanted == GDK_SEAT_CAPABILITY_NONE) {
      cancel_grab_retry(view);
      return;
    }
    // A picker's page hears every move and click, wherever the pointer is: the grab is the page's own view's
    // (which has a window of its own) without owner events. With them, the pointer over the application's
    // other windows (an area dragged across the home window) would be theirs, and over what the cut leaves
    // to other programs GDK would report it to the toplevel, where it stops short of the page. A drawing
    // layer's grab is its page's view's too, but with owner events: the recording controls keep their clicks,
    // and the moves and the release outside the strokes drawn so far (all the window has, cut to them) still
    // reach the page.
    const bool whole = pointer && view.kind != "ink";
    GdkWindow* gdk = pointer ? gtk_widget_get_window(GTK_WIDGET(view.web)) : gtk_widget_get_window(view.window);
    GdkGrabStatus status =
        gdk ? gdk_seat_grab(seat, gdk, wanted, whole ? FALSE : TRUE, nullptr, nullptr, nullptr, nullptr)
            : GDK_GRAB_NOT_VIEWABLE;
    if (status == GDK_GRAB_SUCCESS) {
      grab_holder = &view;
      view.grabbed = wanted;
      cancel_grab_retry(view);
      // The keys come through the grab, not the window manager's focus: the page is told it has the focus.
      if (keyboard) send_focus(view, true);
      return;
    }
    // Another client may hold the seat a moment longer (a button still down): try again a little later.
    if (!view.grab_retry && view.grab_attempts++ < 100) {
      view.grab_retry = g_timeout_add(100, on_grab_retry, &view);
    }
  }

  void send_focus(View& view, bool in) {
    GdkWindow* gdk = gtk_widget_get_window(view.window);
    if (!gdk) return;
    GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
    event->focus_change.window = GDK_WINDOW(g_object_ref(gdk));
    event->focus_change.send_event = TRUE;
    event->focus_change.in = in;
    if (in) gtk_widget_grab_focus(GTK_WIDGET(view.web));
    gtk_widget_send_focus_change(view.window, event);
    gdk_event_free(event);
  }

  static gboolean on_grab_retry(gpointer data) {
    auto* view = static_cast<View*>(data);
    view->grab_retry = 0;
    view->impl->update_grab(*view);
    return G_SOURCE_REMOVE;
  }

  void cancel_grab_retry(View& view) {
    if (view.grab_retry) g_source_remove(view.grab_retry);
    view.grab_retry = 0;
    view.grab_attempts = 0;
  }

  // Translucent windows only while a compositor blends them; without one the screen's own visual, and the
  // window cut to what it draws.
  GdkVisual* visual_for(View& view) {
    GdkScreen* screen = gtk_widget_get_screen(view.window);
    GdkVisual* rgba = composited ? gdk_screen_get_rgba_visual(screen) : nullptr;
    return rgba ? rgba : gdk_screen_get_system_visual(screen);
  }

  // The compositor started or stopped: each window that shows only what its page draws changes form.
  // A window's visual is fixed while it exists on the X server, so one that needs another is made anew.
  void reform(View& view) {
    GdkVisual* want = visual_for(view);
    if (gtk_widget_get_visual(view.window) != want) {
      bool shown = gtk_widget_get_visible(view.window);
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(view.window), &x, &y);
      if (grab_holder == &view) {
        gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(view.window)));
        grab_holder = nullptr;
        view.grabbed = GDK_SEAT_CAPABILITY_NONE;
      }
      bool realized = gtk_widget_get_realized(view.window);
      if (realized) {
        gtk_widget_hide(view.window);
        gtk_widget_unrealize(view.window);
      }
      gtk_widget_set_visual(view.window, want);
      if (realized) {
        gtk_widget_realize(view.window);
        gtk_window_move(GTK_WINDOW(view.window), x, y);
        if (shown) gtk_widget_show(view.window);
      }
    }
    apply_shapes(view);
  }

  // ---- the bypassing layers stay on top ----
  // No window manager stacks an override-redirect window: a window it raises (one clicked through a layer)
  // would cover the layers. The root window's children are watched, and the layers raised again whenever a
  // window not of the application's own has come above one of them.
  void watch_stacking() {
    GdkWindow* root = gdk_get_default_root_window();
    if (!root || !GDK_IS_X11_WINDOW(root)) return;
    gdk_window_set_events(root, GdkEventMask(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
    gdk_window_add_filter(root, on_root_event, this);
    stacking_watched = true;
  }

  void unwatch_stacking() {
    if (!stacking_watched) return;
    gdk_window_remove_filter(gdk_get_default_root_window(), on_root_event, this);
    stacking_watched = false;
  }

  static GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* event = static_cast<XEvent*>(native);
    if ((event->type == ConfigureNotify || event->type == MapNotify) && !self->restack_pending) {
      self->restack_pending = g_idle_add(on_restack, self);
    }
    if (self->moves_own(*event)) {
      self->moved.insert(event->type == ConfigureNotify ? event->xconfigure.window : event->xreparent.window);
      if (!self->places_pending) self->places_pending = g_idle_add(on_places, self);
    }
    return GDK_FILTER_CONTINUE;
  }

  // ---- the records follow the frames ----
  // A window manager places a window by moving the frame it put the window in, and the window hears of
  // that only when the manager sends it word (a synthetic configure event), which not every manager does:
  // openbox frames a new window at the screen's corner and moves the frame where the window asked to be,
  // with no word when that is where the window was meant to be. A configure event the window had while
  // its frame still lay at the corner left the record there. So a window of ours taken into a frame, or
  // the frame that holds one moving, has its record read again from where the server has the window.
  bool moves_own(const XEvent& event) const {
    if (event.type == ConfigureNotify) return tops.contains(event.xconfigure.window);
    if (event.type != ReparentNotify) return false;
    return std::any_of(views.begin(), views.end(), [&](const auto& entry) {
      GdkWindow* gdk = gtk_widget_get_window(entry.second->window);
      return gdk && GDK_IS_X11_WINDOW(gdk) && GDK_WINDOW_XID(gdk) == event.xreparent.window;
    });
  }

  static gboolean on_places(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->places_pending = 0;
    self->follow_places();
    return G_SOURCE_REMOVE;
  }

  void follow_places() {
    GdkDisplay* display = gdk_display_get_default();
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const std::set<::Window> touched = std::exchange(moved, {});
    tops.clear();
    std::vector<std::pair<std::string, Position>> places;
    gdk_x11_display_error_trap_push(display);
    for (auto& [label, v] : views) {
      GdkWindow* gdk = gtk_widget_get_window(v->window);
      if (!gdk || !GDK_IS_X11_WINDOW(gdk) || !gtk_widget_get_mapped(v->window)) continue;
      const ::Window own = GDK_WINDOW_XID(gdk);
      ::Window top = own;
      for (;;) {
        ::Window root = 0, parent = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(x, top, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        if (parent == root || parent == 0) break;
        top = parent;
      }
      tops.insert(top);
      if (!touched.contains(top) && !touched.contains(own)) continue;
      int px = 0, py = 0;
      gtk_window_get_position(GTK_WINDOW(v->window), &px, &py);
      places.emplace_back(label, Position{double(px), double(py)});
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    // The application hears of each move, and may close windows as it does.
    for (const auto& [label, where] : places) {
      if (View* v = find(label)) {
        user_geometry(*v, where, std::nullopt);
        if ((v = find(label))) panels_changed(*v);
      }
    }
  }

  static gboolean on_restack(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->restack_pending = 0;
    self->keep_layers_on_top();
    return G_SOURCE_REMOVE;
  }

  void keep_layers_on_top() {
    std::vector<::Window> layers;
    std::set<::Window> own;
    for (auto& [_, v] : views) {
      GdkWindow* gdk = gtk_widget_get_window(v->window);
      if (!gdk || !GDK_IS_X11_WINDOW(gdk)) continue;
      own.insert(GDK_WINDOW_XID(gdk));
      if (v->bypass && gtk_widget_get_mapped(v->window)) layers.push_back(GDK_WINDOW_XID(gdk));
    }
    if (layers.empty()) return;
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    ::Window root = GDK_WINDOW_XID(gdk_get_default_root_window());
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    ::Window root_return = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    bool covered = false;
    if (XQueryTree(x, root, &root_return, &parent, &children, &count) && children) {
      std::size_t lowest = count;
      for (std::size_t i = 0; i < count; ++i)
        if (std::find(layers.begin(), layers.end(), children[i]) != layers.end()) {
          lowest = i;
          break;
        }
      for (std::size_t i = lowest + 1; i < count && !covered; ++i) {
        if (own.contains(children[i])) continue;
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(x, children[i], &attributes) || attributes.map_state != IsViewable ||
            attributes.c_class == InputOnly) {
          continue;
        }
        // A frame of the window manager's around one of the application's own windows is its own too.
        if (!frames_own(x, children[i], own)) covered = true;
      }
      XFree(children);
    }
    // Another client that keeps itself on top the same way must not start an endless exchange of raises.
    auto now = std::chrono::steady_clock::now();
    if (now - raise_window_start > std::chrono::seconds(1)) {
      raise_window_start = now;
      raises = 0;
    }
    if (covered && raises++ < 20) {
      for (::Window layer : layers) XRaiseWindow(x, layer);
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  }

  static bool frames_own(Display* x, ::Window top, const std::set<::Window>& own) {
    ::Window root_return = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x, top, &root_return, &parent, &children, &count) || !children) return false;
    bool found = false;
    for (unsigned int i = 0; i < count && !found; ++i) found = own.contains(children[i]);
    // Some managers put the client one level deeper, inside a window of the frame.
    for (unsigned int i = 0; i < count && !found; ++i) {
      ::Window r = 0, p = 0;
      ::Window* inner = nullptr;
      unsigned int n = 0;
      if (XQueryTree(x, children[i], &r, &p, &inner, &n) && inner) {
        for (unsigned int j = 0; j < n && !found; ++j) found = own.contains(inner[j]);
        XFree(inner);
      }
    }
    XFree(children);
    return found;
  }

  static void on_composited_changed(GdkScreen* screen, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->composited = gdk_screen_is_composited(screen);
    platform::Compositing::set_active(self->composited);
    core::log_info(kTarget, "compositing manager {}", self->composited ? "running" : "gone");
    for (auto& [_, v] : self->views)
      if (v->transparent) self->reform(*v);
  }

  // ---- building a window ----
  void create(const WindowInfo& info) {
    const WindowOptions& o = info.options;
    auto view = std::make_unique<View>();
    View* v = view.get();
    v->impl = this;
    v->label = info.label;
    v->panel = info.native.window_class == "NonActivatingPanel";
    v->regular = !v->panel && o.title != kOverlayTitle;
    v->kind = o.kind;
    v->bypass = bypasses_window_manager(o.kind);
    v->transparent = o.transparent;
    // The window manager gives a bypassing layer no focus: the one that is to take the keyboard holds it.
    v->takes_keys = v->bypass && o.focused;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge, and so the key, goes into the top frame only.
    v->call_key = new_call_key();
    std::string bridge_text = kBridge;
    bridge_text.replace(bridge_text.find(kKeyPlaceholder), kKeyPlaceholder.size(), v->call_key);
    WebKitUserScript* bridge = webkit_user_script_new(bridge_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    if (!o.init_script.empty()) {
      WebKitUserScript* init = webkit_user_script_new(o.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, init);
      webkit_user_script_unref(init);
    }
    g_signal_connect(content, (std::string("script-message-received::") + kHandler).c_str(), G_CALLBACK(on_message), v);
    webkit_user_content_manager_register_script_message_handler(content, kHandler);

    // The settings are the view's from its construction: a page of the shared process whose drawing mode
    // changes after it was made never repaints what the wheel scrolls.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // A developer's look into the pages: what they write to their console goes to standard output.
    static const bool page_console = std::getenv("KESTROVIA_PAGE_CONSOLE") != nullptr;
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, page_console);
    // Composited with GL, a page that starts hidden waits about a second for its first paint after it is
    // shown (measured under Xvfb); drawn without it, it paints at once. Drawn without it, though, each frame
    // is painted over the last one in the buffer it reuses instead of replacing it: a translucent part that
    // is repainted grows darker, and what moved away stays. Where a compositing manager blends a window's
    // translucent parts, the area picker, whose dimming is repainted with every move of the pointer, is
    // composited for that.
    const bool blended_repaints = o.transparent && composited && o.kind == "region";
    webkit_settings_set_hardware_acceleration_policy(settings, blended_repaints
                                                                   ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    if (!o.background_throttling) webkit_settings_set_enable_page_cache(settings, FALSE);
    v->web = WEBKIT_WEB_VIEW(g_object_new(page_view_get_type(), "related-view", warm, "user-content-manager", content,
                                          "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);

    // A popup is override-redirect: no frame to take the clicks meant for what lies below, no placing.
    v->window = gtk_window_new(v->bypass ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(v->window);
    gtk_window_set_title(w, o.title.c_str());
    // GTK gives a window it may not resize the size its content asks for, at least its own minimum. Without
    // a frame of GTK's the size is held by geometry hints instead, which then bound the page alone.
    gtk_window_set_resizable(w, o.resizable || !o.decorated || !v->regular);
    gtk_window_set_keep_above(w, o.always_on_top || info.native.level > 0);
    if (o.visible_on_all_workspaces) gtk_window_stick(w);
    // The teleprompter does not come to the front with the keyboard, but its script editor takes typing
    // once clicked.
    gtk_window_set_accept_focus(w, o.focused || o.kind == "teleprompter");
    gtk_window_set_focus_on_map(w, o.focused);
    if (v->panel) {
      gtk_window_set_type_hint(w, v->bypass ? GDK_WINDOW_TYPE_HINT_NOTIFICATION : GDK_WINDOW_TYPE_HINT_UTILITY);
      gtk_window_set_skip_pager_hint(w, TRUE);
    }
    gtk_window_set_skip_taskbar_hint(w, !v->regular || !host.core_.dock_visible());
    if (o.transparent) {
      gtk_widget_set_visual(v->window, visual_for(*v));
      gtk_widget_set_app_paintable(v->window, TRUE);
    }
    Rgba bg = o.transparent ? Rgba{0, 0, 0, 0} : info.webview_background;
    set_view_background(*v, bg);

    if (o.decorated && v->regular) {
      v->header = gtk_header_bar_new();
      GtkHeaderBar* bar = GTK_HEADER_BAR(v->header);
      gtk_header_bar_set_show_close_button(bar, TRUE);
      // The bar's title is also the window's name in the task bar and the window list (GTK copies it there),
      // so a window that shows no title in its bar hides it behind an empty label instead of clearing it.
      gtk_header_bar_set_title(bar, o.title.c_str());
      if (o.hidden_title) gtk_header_bar_set_custom_title(bar, gtk_label_new(nullptr));
      std::string layout = "menu:";
      if (o.minimizable) layout += "minimize,";
      if (o.maximizable && o.resizable) layout += "maximize,";
      layout += "close";
      gtk_header_bar_set_decoration_layout(bar, layout.c_str());
      v->menu_button = gtk_menu_button_new();
      gtk_button_set_image(GTK_BUTTON(v->menu_button),
                           gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
      gtk_widget_set_tooltip_text(v->menu_button, "Menu");
      gtk_header_bar_pack_end(bar, v->menu_button);
      gtk_window_set_titlebar(w, v->header);
      gtk_widget_show_all(v->header);
    } else {
      gtk_window_set_decorated(w, o.decorated);
    }
    v->accels = gtk_accel_group_new();
    gtk_window_add_accel_group(w, v->accels);
    build_menu(*v);

    gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->web));
    gtk_widget_show(GTK_WIDGET(v->web));
    // GTK sizes a window with a header bar by its content: the page gets the inner size asked for.
    gtk_widget_set_size_request(GTK_WIDGET(v->web), 1, 1);
    gtk_window_set_default_size(w, int(info.size.width), int(info.size.height));
    hold_size(*v, o, info.size);
    if (info.position) {
      gtk_window_move(w, int(info.position->x), int(info.position->y));
    } else {
      gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    }
    if (info.maximized && v->bypass) {
      // No window manager maximizes a popup: it covers the display it lies on itself.
      GdkDisplay* display = gtk_widget_get_display(v->window);
      GdkMonitor* monitor =
          info.position ? gdk_display_get_monitor_at_point(display, int(info.position->x), int(info.position->y))
                        : gdk_display_get_primary_monitor(display);
      if (!monitor) monitor = gdk_display_get_monitor(display, 0);
      if (monitor) {
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        gtk_window_move(w, area.x, area.y);
        gtk_window_set_default_size(w, area.width, area.height);
        gtk_window_resize(w, area.width, area.height);
      }
    } else if (info.maximized) {
      gtk_window_maximize(w);
    }

    g_signal_connect(v->window, "delete-event", G_CALLBACK(on_delete), v);
    g_signal_connect(v->window, "configure-event", G_CALLBACK(on_configure), v);
    g_signal_connect(v->window, "focus-in-event", G_CALLBACK(on_focus), v);
    g_signal_connect(v->window, "focus-out-event", G_CALLBACK(on_focus), v);
    g_signal_connect(v->window, "window-state-event", G_CALLBACK(on_state), v);
    g_signal_connect(v->window, "realize", G_CALLBACK(on_realize), v);
    g_signal_connect(v->window, "map-event", G_CALLBACK(on_map), v);
    g_signal_connect(v->window, "unmap-event", G_CALLBACK(on_unmap), v);
    g_signal_connect(v->web, "size-allocate", G_CALLBACK(on_view_allocate), v);
    g_signal_connect(v->web, "decide-policy", G_CALLBACK(on_decide_policy), v);
    g_signal_connect(v->web, "load-changed", G_CALLBACK(on_load_changed), v);
    g_signal_connect(v->web, "load-failed", G_CALLBACK(on_load_failed), v);
    g_signal_connect(v->web, "web-process-terminated", G_CALLBACK(on_crashed), v);
    g_signal_connect(v->web, "create", G_CALLBACK(on_create), v);

    views[info.label] = std::move(view);
    webkit_web_view_load_uri(v->web, info.url.c_str());
    if (info.visible) present(*v, o.focused);
  }

  // A window that may not be resized keeps its size: its minimum and maximum are that size.
  static void hold_size(View& v, const WindowOptions& o, Size size) {
    GdkGeometry hints{};
    int mask = 0;
    if (!o.resizable && !v.header) {
      hints.min_width = hints.max_width = std::max(1, int(size.width));
      hints.min_height = hints.max_height = std::max(1, int(size.height));
      mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
    } else if (!o.resizable) {
      gtk_widget_set_size_request(GTK_WIDGET(v.web), std::max(1, int(size.width)), std::max(1, int(size.height)));
    } else if (o.min_size) {
      hints.min_width = int(o.min_size->width);
      hints.min_height = int(o.min_size->height);
      mask = GDK_HINT_MIN_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(v.window), nullptr, &hints, GdkWindowHints(mask));
  }

  void present(View& v, bool focus) {
    if (focus) {
      if (auto activation = host.core_.take_activation()) return present_for(v, *activation);
    }
    gtk_widget_show(v.window);
    if (focus) gtk_window_present(GTK_WINDOW(v.window));
  }

  // A window the person asked for from outside the application (a desktop's shortcut, a grabbed key). A
  // plain present would carry the time of the last event this application received, which the window
  // manager's focus-stealing prevention rightly finds older than the focused window's: the window would
  // come up behind it. It carries the desktop's startup id instead (the manager reads its time, and the
  // desktop's launch feedback ends when the window maps), the key press's time, or else the X server's time
  // now.
  void present_for(View& v, const Activation& activation) {
    GtkWindow* w = GTK_WINDOW(v.window);
    gtk_widget_realize(v.window);
    GdkWindow* gdk_window = gtk_widget_get_window(v.window);
    const bool x11 = gdk_window && GDK_IS_X11_WINDOW(gdk_window);
    std::uint32_t time = activation.time ? activation.time : startup_id_time(activation.startup_id);
    if (!activation.startup_id.empty()) {
      if (auto it = startup_ids.find(activation.startup_id); it != startup_ids.end()) {
        g_source_remove(it->second);
        startup_ids.erase(it);
      }
      gtk_window_set_startup_id(w, activation.startup_id.c_str());
    } else if (time == 0 && x11) {
      time = gdk_x11_get_server_time(gdk_window);
    }
    if (time != 0 && x11) gdk_x11_window_set_user_time(gdk_window, time);
    gtk_widget_show(v.window);
    gtk_window_present_with_time(w, time != 0 ? time : GDK_CURRENT_TIME);
  }

  struct LapsingStartup {
    Impl* impl;
    std::string id;
  };

  void expect_startup(const Activation& activation) {
    if (activation.startup_id.empty()) return;
    if (!activation.opens_window) {
      gdk_notify_startup_complete_with_id(activation.startup_id.c_str());
      return;
    }
    if (auto it = startup_ids.find(activation.startup_id); it != startup_ids.end()) g_source_remove(it->second);
    const auto seconds = guint(HostCore::kActivationLifetime.count()) + 1;
    startup_ids[activation.startup_id] = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, seconds, on_startup_lapsed, new LapsingStartup{this, activation.startup_id},
        [](gpointer data) { delete static_cast<LapsingStartup*>(data); });
  }

  static gboolean on_startup_lapsed(gpointer data) {
    auto* lapsing = static_cast<LapsingStartup*>(data);
    lapsing->impl->startup_ids.erase(lapsing->id);
    gdk_notify_startup_complete_with_id(lapsing->id.c_str());
    return G_SOURCE_REMOVE;
  }

  // A window the core holds back (another of ours came forward while its page loaded): shown without the
  // keyboard, which it takes only once mapped (some managers give every new window that takes it the
  // keyboard), and the window that holds the keyboard brought back over it, as a manager (or none) maps a
  // new window on top.
  void show_behind(View& v) {
    GtkWindow* w = GTK_WINDOW(v.window);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    g_signal_connect(v.window, "map-event", G_CALLBACK(on_mapped_behind), &v);
    gtk_widget_show(v.window);
    for (auto& [label, other] : views) {
      if (other.get() == &v || !gtk_widget_get_visible(other->window)) continue;
      if (auto info = host.core_.window(label); info && info->focused) gtk_window_present(GTK_WINDOW(other->window));
    }
  }

  static gboolean on_mapped_behind(GtkWidget* widget, GdkEvent*, gpointer data) {
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_mapped_behind), data);
    gtk_window_set_accept_focus(GTK_WINDOW(widget), TRUE);
    gtk_window_set_focus_on_map(GTK_WINDOW(widget), TRUE);
    return FALSE;
  }

  // The label is a copy: the host's own teardown hands in the key of the entry erased below.
  void destroy_view(std::string label) {
    auto it = views.find(label);
    if (it == views.end()) return;
    std::unique_ptr<View> v = std::move(it->second);
    views.erase(it);
    host.set_x_window_id(label, 0);
    cancel_grab_retry(*v);
    if (grab_holder == v.get()) {
      gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(v->window)));
      grab_holder = nullptr;
    }
    g_signal_handlers_disconnect_by_data(v->window, v.get());
    g_signal_handlers_disconnect_by_data(v->web, v.get());
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(v->web), v.get());
    gtk_widget_destroy(v->window);
    g_object_unref(v->accels);
  }

  static void set_view_background(View& v, Rgba c) {
    GdkRGBA colour{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(v.web, &colour);
  }

  // ---- the application menu, in each regular window's header bar ----
  void build_menu(View& v) {
    if (!v.menu_button) return;
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), v.accels);
    for (const auto& top : menus) add_menu_item(v, GTK_MENU_SHELL(menu), top, true);
    gtk_widget_show_all(menu);
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(v.menu_button), menu);
    gtk_widget_set_visible(v.menu_button, !menus.empty());
  }

  void add_menu_item(View& v, GtkMenuShell* shell, const MenuItem& item, bool top) {
    if (item.kind == MenuItem::Kind::Separator) {
      gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
      return;
    }
    if (item.kind == MenuItem::Kind::Submenu) {
      // The application's own submenu ("Kestrovia") is flattened into the popup's top level.
      if (top && &item == &menus.front()) {
        for (const auto& child : item.children) add_menu_item(v, shell, child, false);
        if (menus.size() > 1) gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
        return;
      }
      GtkWidget* entry = gtk_menu_item_new_with_label(item.title.c_str());
      GtkWidget* sub = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(sub), v.accels);
      for (const auto& child : item.children) add_menu_item(v, GTK_MENU_SHELL(sub), child, false);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), sub);
      gtk_widget_set_sensitive(entry, item.enabled);
      gtk_menu_shell_append(shell, entry);
      return;
    }
    std::string title = item.title;
    std::optional<std::string> accelerator = item.accelerator;
    if (item.kind == MenuItem::Kind::Predefined) {
      static const std::map<std::string, std::pair<std::string, std::string>> kRoles = {
          {"undo", {"Undo", "CmdOrCtrl+Z"}},
          {"redo", {"Redo", "CmdOrCtrl+Shift+Z"}},
          {"cut", {"Cut", "CmdOrCtrl+X"}},
          {"copy", {"Copy", "CmdOrCtrl+C"}},
          {"paste", {"Paste", "CmdOrCtrl+V"}},
          {"select_all", {"Select All", "CmdOrCtrl+A"}},
          {"minimize", {"Minimize", "CmdOrCtrl+M"}},
          {"close_window", {"Close Window", "CmdOrCtrl+W"}},
          {"hide", {"Hide Kestrovia", "CmdOrCtrl+H"}},
          {"hide_others", {"Hide Others", ""}},
          {"show_all", {"Show All", ""}}};
      auto it = kRoles.find(item.role);
      if (it == kRoles.end()) return;
      if (title.empty()) title = it->second.first;
      if (!it->second.second.empty()) accelerator = it->second.second;
      // Editing keys stay with the page's own text fields.
      if (item.role == "undo" || item.role == "redo" || item.role == "cut" || item.role == "copy" ||
          item.role == "paste" || item.role == "select_all") {
        accelerator.reset();
      }
    }
    GtkWidget* entry = gtk_menu_item_new_with_label(title.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    auto* target = new std::pair<View*, MenuItem>(&v, item);
    g_signal_connect_data(entry, "activate", G_CALLBACK(on_menu_item), target, on_menu_item_gone, GConnectFlags(0));
    guint key = 0;
    GdkModifierType mods{};
    if (accelerator && parse_accelerator(*accelerator, key, mods)) {
      gtk_widget_add_accelerator(entry, "activate", v.accels, key, mods, GTK_ACCEL_VISIBLE);
    }
    gtk_menu_shell_append(shell, entry);
  }

  static void on_menu_item(GtkMenuItem*, gpointer data) {
    auto* t = static_cast<std::pair<View*, MenuItem>*>(data);
    t->first->impl->menu_chosen(*t->first, t->second);
  }
  static void on_menu_item_gone(gpointer data, GClosure*) { delete static_cast<std::pair<View*, MenuItem>*>(data); }

  void menu_chosen(View& v, const MenuItem& item) {
    if (item.kind != MenuItem::Kind::Predefined) {
      host.core_.choose_menu_item(item.id);
      return;
    }
    static const std::map<std::string, const char*> kEditing = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    if (auto it = kEditing.find(item.role); it != kEditing.end()) {
      webkit_web_view_execute_editing_command(v.web, it->second);
    } else if (item.role == "minimize") {
      (void)host.minimize(v.label);
    } else if (item.role == "close_window") {
      std::string label = v.label;
      host.core_.main_thread().post([h = &host, label] { (void)h->close(label); });
    } else if (item.role == "hide") {
      for (auto& [label, _] : views) (void)host.hide(label);
    }
  }

  void rebuild_menus() {
    for (auto& [_, v] : views) build_menu(*v);
  }

  // ---- dialogs and the clipboard ----
  bool shell_op(const std::string& label, const std::string& op, const Json& args, const Responder& respond) {
    if (op == "dialog.open" || op == "dialog.save") {
      file_dialog(label, op == "dialog.save", args, respond);
      return true;
    }
    if (op == "dialog.message") {
      message_dialog(label, args, respond);
      return true;
    }
    if (op == "clipboard.write_text") {
      auto text = args.is_object() ? args.find("text") : args.end();
      if (!args.is_object() || text == args.end() || !text->is_string()) {
        respond.err(Json("clipboard.write_text needs a text `text`"));
        return true;
      }
      std::string value = text->get<std::string>();
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), value.c_str(), int(value.size()));
      respond.ok(nullptr);
      return true;
    }
    if (op == "window.start_drag") {
      // The press that started the drag is the event GTK is handling now, or was a moment ago.
      View* v = find(label);
      GdkDisplay* display = gdk_display_get_default();
      GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!v || !pointer) {
        respond.err(Json("the window cannot be dragged now"));
        return true;
      }
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(v->window), GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
      respond.ok(nullptr);
      return true;
    }
    if (op == "clipboard.write_image") {
      clipboard_image(args, respond);
      return true;
    }
    return false;
  }

  GtkWindow* parent_of(const std::string& label) {
    View* v = find(label);
    return v ? GTK_WINDOW(v->window) : nullptr;
  }

  void file_dialog(const std::string& label, bool save, const Json& args, const Responder& respond) {
    auto get = [&](const char* key) -> Json { return args.is_object() && args.contains(key) ? args[key] : Json(); };
    bool directory = get("directory").is_boolean() && get("directory").get<bool>();
    bool multiple = get("multiple").is_boolean() && get("multiple").get<bool>();
    std::string title = get("title").is_string() ? get("title").get<std::string>()
                        : save                   ? "Save"
                        : directory              ? "Choose a Folder"
                                                 : "Open";
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), parent_of(label), action, save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple && !save);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (Json path = get("defaultPath"); path.is_string() && !path.get<std::string>().empty()) {
      std::string p = path.get<std::string>();
      if (save && !g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
        gchar* dir = g_path_get_dirname(p.c_str());
        gchar* base = g_path_get_basename(p.c_str());
        if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
        gtk_file_chooser_set_current_name(chooser, base);
        g_free(dir);
        g_free(base);
      } else if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
      }
    }
    if (Json filters = get("filters"); filters.is_array()) {
      for (const auto& f : filters) {
        if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
        for (const auto& e : f["extensions"])
          if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
      }
    }
    auto* state = new std::pair<Responder, bool>(respond, multiple && !save);
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog), state);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  static void on_file_dialog(GtkNativeDialog* d, gint response, gpointer data) {
    std::unique_ptr<std::pair<Responder, bool>> s(static_cast<std::pair<Responder, bool>*>(data));
    Json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
      Json list = Json::array();
      for (GSList* f = files; f; f = f->next) {
        list.push_back(std::string(static_cast<char*>(f->data)));
        g_free(f->data);
      }
      g_slist_free(files);
      if (s->second) {
        answer = list;
      } else if (!list.empty()) {
        answer = list.front();
      }
    }
    s->first.ok(std::move(answer));
    g_object_unref(d);
  }

  void message_dialog(const std::string& label, const Json& args, const Responder& respond) {
    auto text = [&](const char* key, const char* fallback) {
      return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>()
                                                                             : std::string(fallback);
    };
    std::string kind = text("kind", "info");
    GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                          : kind == "warning" ? GTK_MESSAGE_WARNING
                                              : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(label), GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE,
                                               "%s", text("title", "Kestrovia").c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text("message", "").c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), text("okLabel", "OK").c_str(), GTK_RESPONSE_OK);
    auto* state = new Responder(respond);
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_dialog), state);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_widget_show_all(dialog);
  }

  static void on_message_dialog(GtkDialog* d, gint response, gpointer data) {
    std::unique_ptr<Responder> r(static_cast<Responder*>(data));
    r->ok(Json(response == GTK_RESPONSE_OK));
    gtk_widget_destroy(GTK_WIDGET(d));
  }

  // The picture comes as the bytes of an encoded image (PNG, JPEG), base64 in `image`.
  void clipboard_image(const Json& args, const Responder& respond) {
    auto image = args.is_object() ? args.find("image") : args.end();
    auto bytes = args.is_object() && image != args.end() && image->is_string()
                     ? core::base64_decode(image->get<std::string>())
                     : std::nullopt;
    if (!bytes) return respond.err(Json("clipboard.write_image needs the picture's bytes in base64 `image`"));
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), &error) &&
              gdk_pixbuf_loader_close(loader, &error);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!pixbuf) {
      respond.err(Json(fmt::format("the picture could not be read: {}", error ? error->message : "unknown format")));
    } else {
      gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
      respond.ok(nullptr);
    }
    if (error) g_error_free(error);
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
};

// ---- GtkHost ------------------------------------------------------------------------------------

namespace {

// A blank page of the default web context whose load starts the page process; every page shares that
// process. Made by warm_up() (or the host when nothing warmed up), owned by the host from then on.
WebKitWebView* new_warm_view() {
  WebKitWebContext* context = webkit_web_context_get_default();
  // Set before the process starts: it is the process's own setting.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_object_ref_sink(view);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_web_view_load_uri(view, "about:blank");
  return view;
}

WebKitWebView* warmed_view = nullptr;  // main thread only

// The overlays need what only X11 gives a window: a place of its own choosing, no frame, input shapes and
// the stacking order. In a Wayland session the windows therefore go through XWayland, the X server the
// application is started with; a GDK_BACKEND the person set still wins.
// The pages' media player picks its sound output itself, trying each kind it knows in turn. Opening a JACK
// client (directly, or through OpenAL's JACK backend) when no JACK server runs waits on JACK's shared lock
// file, and a lock left by a process that died holding it is never released: every later video would hang
// the web process that all pages share, so that no page paints again. Both are left out of that choice (a
// JACK desktop reaches it through its PulseAudio or PipeWire bridge, which comes first anyway). Set before
// the web process starts, which inherits it.
void keep_media_off_jack() {
  std::string ranks = "jackaudiosink:NONE,openalsink:NONE";
  if (const char* set = std::getenv("GST_PLUGIN_FEATURE_RANK"); set && *set) {
    if (std::string_view(set).find("jackaudiosink") != std::string_view::npos) return;
    ranks = std::string(set) + "," + ranks;
  }
  ::setenv("GST_PLUGIN_FEATURE_RANK", ranks.c_str(), 1);
}

bool init_gtk() {
  static const bool ok = [] {
    keep_media_off_jack();
    const char* backend = std::getenv("GDK_BACKEND");
    if (!backend || !*backend) gdk_set_allowed_backends("x11");
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return ok;
}

}  // namespace

bool GtkHost::warm_up() {
  g_set_prgname("kestrovia");
  if (!init_gtk()) return false;
  if (!warmed_view) warmed_view = new_warm_view();
  return true;
}

std::unique_ptr<GtkHost> GtkHost::create(platform::Platform platform, AppInfo info) {
  if (!init_gtk()) return nullptr;
  return std::unique_ptr<GtkHost>(new GtkHost(std::move(platform), std::move(info)));
}

GtkHost::GtkHost(platform::Platform platform, AppInfo info)
    : core_(*this, std::move(platform), std::move(info)), impl_(std::make_unique<Impl>(*this)) {
  core_.set_native_operation(
      [impl = impl_.get()](const std::string& label, const std::string& op, const Json& args,
                           const Responder& respond) { return impl->shell_op(label, op, args, respond); });
  g_set_prgname("kestrovia");
  g_set_application_name("Kestrovia");
  // Whether a compositing manager runs follows the owner of _NET_WM_CM_S<screen>, which GDK watches.
  if (GdkScreen* screen = gdk_screen_get_default()) {
    impl_->composited = gdk_screen_is_composited(screen);
    impl_->composited_handler =
        g_signal_connect(screen, "composited-changed", G_CALLBACK(Impl::on_composited_changed), impl_.get());
  }
  platform::Compositing::set_active(impl_->composited);
  impl_->watch_stacking();
  impl_->context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  for (const char* scheme : {kAppScheme, "asset", "media"}) {
    webkit_web_context_register_uri_scheme(impl_->context, scheme, Impl::on_scheme, impl_.get(), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  impl_->proxy = std::make_unique<gtk::LoopbackProxy>(
      [this](HttpRequest request, HttpResponder respond) { core_.fetch(std::move(request), std::move(respond)); },
      std::set<std::string>{"asset", "media"});
  if (auto port = impl_->proxy->start()) {
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(nullptr, nullptr);
    // The address carries this run's credential, which the network layer gives on every connection.
    webkit_network_proxy_settings_add_proxy_for_scheme(proxy, "http", impl_->proxy->proxy_url().c_str());
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(impl_->context),
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  } else {
    core::log_warn(kTarget, "media proxy: videos cannot play: {}", port.error().message);
  }
  // The web process starts while the application sets itself up, so the first window's page loads at once.
  impl_->warm = std::exchange(warmed_view, nullptr);
  if (!impl_->warm) impl_->warm = new_warm_view();
  // Events for a window reach its page as a call of the bridge; they are posted, so an event emitted on any
  // thread never waits for a page.
  impl_->event_listener =
      core_.add_event_listener([this](const std::string& label, const std::string& name, const Json& payload) {
        std::string script = fmt::format("window.__kestrovia && window.__kestrovia.event({}, {});", js_json(Json(name)),
                                         js_json(payload));
        core_.main_thread().post([this, label, script = std::move(script)] { impl_->run_script(label, script); });
      });
}

GtkHost::~GtkHost() {
  if (impl_->composited_handler) g_signal_handler_disconnect(gdk_screen_get_default(), impl_->composited_handler);
  impl_->unwatch_stacking();
  if (impl_->restack_pending) g_source_remove(impl_->restack_pending);
  if (impl_->places_pending) g_source_remove(impl_->places_pending);
  for (const auto& [_, timer] : impl_->startup_ids) g_source_remove(timer);
  impl_->startup_ids.clear();
  impl_->proxy->stop();
  if (impl_->warm) {
    gtk_widget_destroy(GTK_WIDGET(impl_->warm));
    g_object_unref(impl_->warm);
  }
  if (impl_->event_listener) core_.remove_event_listener(impl_->event_listener);
  while (!impl_->views.empty()) impl_->destroy_view(impl_->views.begin()->first);
  // The status items' models may outlive the host (their owners hold them); the indicators go with it.
  for (auto& item : core_.status_items()) item->set_observer(nullptr);
  impl_->indicators.clear();
}

std::uint64_t GtkHost::x_window_id(std::string_view label) const {
  std::lock_guard lock(ids_mutex_);
  auto it = x_ids_.find(label);
  return it == x_ids_.end() ? 0 : it->second;
}

void GtkHost::set_x_window_id(const std::string& label, std::uint64_t id) {
  std::function<void(const std::string&, std::uint64_t)> listener;
  {
    std::lock_guard lock(ids_mutex_);
    if (id)
      x_ids_[label] = id;
    else
      x_ids_.erase(label);
    listener = x_id_listener_;
  }
  if (id && listener) listener(label, id);
}

void GtkHost::set_x_window_listener(std::function<void(const std::string& label, std::uint64_t id)> listener) {
  std::lock_guard lock(ids_mutex_);
  x_id_listener_ = std::move(listener);
}

core::VoidResult GtkHost::mirrored(std::string_view label, const std::function<core::VoidResult()>& record,
                                   const std::function<void(Impl&, const std::string&)>& screen) {
  std::string name(label);
  auto done = core_.main_thread().run_sync([&]() -> core::VoidResult {
    auto r = record();
    if (r && impl_->find(name)) screen(*impl_, name);
    return r;
  });
  if (!done) return core::fail(core::AppError::shell("the event loop is not running"));
  return *done;
}

core::VoidResult GtkHost::build_window(const std::string& label, WindowOptions options) {
  auto done = core_.main_thread().run_sync([&]() -> core::VoidResult {
    auto built = core_.build_window(label, std::move(options));
    if (built) {
      if (auto info = window(label)) impl_->create(*info);
    }
    return built;
  });
  if (!done) return core::fail(core::AppError::shell("the event loop is not running"));
  return *done;
}

core::VoidResult GtkHost::navigate(std::string_view label, const std::string& url) {
  // A page of another origin never takes a window: the web view's policy hands it to the browser, and the
  // record keeps the page the window shows.
  bool local = is_local(url, local_origin());
  auto record = [&]() -> core::VoidResult {
    if (local) return core_.navigate(label, url);
    if (!window(label)) return core::fail(core::AppError::shell(fmt::format("window not found: {}", label)));
    return {};
  };
  return mirrored(label, record, [&url](Impl& impl, const std::string& name) {
    webkit_web_view_load_uri(impl.find(name)->web, url.c_str());
  });
}

core::VoidResult GtkHost::set_position(std::string_view label, Position where) {
  return mirrored(
      label, [&] { return core_.set_position(label, where); },
      [where](Impl& impl, const std::string& name) {
        gtk_window_move(GTK_WINDOW(impl.find(name)->window), int(where.x), int(where.y));
      });
}

core::VoidResult GtkHost::set_size(std::string_view label, Size size) {
  return mirrored(
      label, [&] { return core_.set_size(label, size); },
      [this, size](Impl& impl, const std::string& name) {
        auto* v = impl.find(name);
        if (auto info = window(name)) Impl::hold_size(*v, info->options, size);
        // A size asked for as the window is being shown must not lose to the size it was built with.
        gtk_window_set_default_size(GTK_WINDOW(v->window), int(size.width), int(size.height));
        gtk_window_resize(GTK_WINDOW(v->window), int(size.width), int(size.height));
      });
}

core::VoidResult GtkHost::show(std::string_view label) {
  return mirrored(
      label, [&] { return core_.show(label); },
      [this](Impl& impl, const std::string& name) {
        auto info = window(name);
        const bool takes_focus = info && info->options.focused;
        if (takes_focus && !info->focused) {
          impl.show_behind(*impl.find(name));
        } else {
          impl.present(*impl.find(name), takes_focus);
        }
      });
}

core::VoidResult GtkHost::hide(std::string_view label) {
  return mirrored(
      label, [&] { return core_.hide(label); },
      [](Impl& impl, const std::string& name) { gtk_widget_hide(impl.find(name)->window); });
}

core::VoidResult GtkHost::set_focus(std::string_view label) {
  return mirrored(
      label, [&] { return core_.set_focus(label); },
      [](Impl& impl, const std::string& name) { impl.present(*impl.find(name), true); });
}

void GtkHost::expect_activation(Activation activation) {
  if (activation.opens_window) core_.expect_activation(activation);
  if (activation.startup_id.empty()) return;
  core_.main_thread().post([this, activation = std::move(activation)] { impl_->expect_startup(activation); });
}

core::VoidResult GtkHost::minimize(std::string_view label) {
  return mirrored(
      label, [&] { return core_.minimize(label); },
      [](Impl& impl, const std::string& name) { gtk_window_iconify(GTK_WINDOW(impl.find(name)->window)); });
}

core::VoidResult GtkHost::unminimize(std::string_view label) {
  return mirrored(
      label, [&] { return core_.unminimize(label); },
      [](Impl& impl, const std::string& name) { gtk_window_deiconify(GTK_WINDOW(impl.find(name)->window)); });
}

core::VoidResult GtkHost::set_ignore_mouse(std::string_view label, bool ignore) {
  return mirrored(
      label, [&] { return core_.set_ignore_mouse(label, ignore); },
      [ignore](Impl& impl, const std::string& name) {
        auto* v = impl.find(name);
        v->ignore_mouse = ignore;
        impl.apply_shapes(*v);
      });
}

core::VoidResult GtkHost::destroy(std::string_view label) {
  std::string name(label);
  auto done = core_.main_thread().run_sync([&]() -> core::VoidResult {
    if (!window(name)) return core::fail(core::AppError::shell(fmt::format("window not found: {}", name)));
    // The window leaves the screen before the application hears that it has gone.
    impl_->destroy_view(name);
    return core_.destroy(name);
  });
  if (!done) return core::fail(core::AppError::shell("the event loop is not running"));
  return *done;
}

core::VoidResult GtkHost::set_level(std::string_view label, int level) {
  return mirrored(
      label, [&] { return core_.set_level(label, level); },
      [level](Impl& impl, const std::string& name) {
        gtk_window_set_keep_above(GTK_WINDOW(impl.find(name)->window), level > 0);
      });
}

core::VoidResult GtkHost::set_collection_behavior(std::string_view label, std::uint64_t behavior) {
  return mirrored(
      label, [&] { return core_.set_collection_behavior(label, behavior); },
      [behavior](Impl& impl, const std::string& name) {
        auto* w = GTK_WINDOW(impl.find(name)->window);
        if (behavior & 1)
          gtk_window_stick(w);
        else
          gtk_window_unstick(w);
      });
}

core::VoidResult GtkHost::hide_window_buttons(std::string_view label) {
  return mirrored(
      label, [&] { return core_.hide_window_buttons(label); },
      [](Impl& impl, const std::string& name) {
        if (auto* header = impl.find(name)->header) gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), FALSE);
      });
}

core::VoidResult GtkHost::make_key_and_front(std::string_view label) {
  return mirrored(
      label, [&] { return core_.make_key_and_front(label); },
      [](Impl& impl, const std::string& name) { impl.present(*impl.find(name), true); });
}

core::VoidResult GtkHost::set_theme(std::string_view label, std::optional<Theme> theme) {
  return mirrored(
      label, [&] { return core_.set_theme(label, theme); },
      [this](Impl&, const std::string& name) {
        // GTK holds one preference for the whole application; the regular windows share one theme anyway.
        auto shown = window_theme(name);
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                     shown && *shown == Theme::Dark ? TRUE : FALSE, nullptr);
      });
}

core::VoidResult GtkHost::set_background(std::string_view label, Rgba colour) {
  return core_.set_background(label, colour);
}

core::VoidResult GtkHost::set_webview_background(std::string_view label, Rgba colour) {
  return mirrored(
      label, [&] { return core_.set_webview_background(label, colour); },
      [colour](Impl& impl, const std::string& name) { Impl::set_view_background(*impl.find(name), colour); });
}

core::VoidResult GtkHost::eval_script(std::string_view label, const std::string& script) {
  auto done = core_.eval_script(label, script);
  if (!done) return done;
  core_.main_thread().post([this, name = std::string(label), script] { impl_->run_script(name, script); });
  return {};
}

core::VoidResult GtkHost::set_app_menu(std::vector<MenuItem> menus) {
  auto copy = menus;
  auto done = core_.set_app_menu(std::move(menus));
  if (!done) return done;
  core_.main_thread().run_sync([&] {
    impl_->menus = std::move(copy);
    impl_->rebuild_menus();
  });
  return {};
}

core::VoidResult GtkHost::set_dock_visible(bool visible) {
  auto done = core_.set_dock_visible(visible);
  if (!done) return done;
  // The taskbar lists the regular windows while the application shows its icon.
  core_.main_thread().run_sync([&] {
    for (auto& [_, v] : impl_->views)
      if (v->regular) gtk_window_set_skip_taskbar_hint(GTK_WINDOW(v->window), !visible);
  });
  return {};
}

core::Result<std::shared_ptr<StatusItem>> GtkHost::create_status_item(const std::string& id) {
  auto item = core_.create_status_item(id);
  if (!item) return item;
  // The model stays the record the IPC socket reads; the indicator mirrors each of its changes.
  core_.main_thread().run_sync([&] {
    auto indicator = std::make_shared<gtk::StatusIndicator>(
        id, [this](const std::string& chosen) { (void)core_.choose_status_menu_item(chosen); });
    impl_->indicators.push_back(indicator);
    (*item)->set_observer([indicator](const StatusItemView& view) { indicator->show(view); });
    indicator->show((*item)->view());
  });
  return item;
}

void GtkHost::set_page_load_handler(std::function<void(const PageLoadEvent&)> handler) {
  // Loads are reported by the web views themselves, not by the records.
  impl_->page_loads = std::move(handler);
}

int GtkHost::run(std::function<void(RunEvent&)> on_run_event) {
  core_.set_run_event_handler(std::move(on_run_event));
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  core_.main_thread().attach([impl = impl_.get()] { impl->wake(); });
  g_main_loop_run(impl_->loop);
  core_.main_thread().detach();
  while (!impl_->views.empty()) impl_->destroy_view(impl_->views.begin()->first);
  // Whatever GTK and WebKit still have queued (a pending wake included) runs before the loop goes.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_loop_unref(impl_->loop);
  impl_->loop = nullptr;
  return core_.exit_code();
}

// ---- files on the user's behalf -----------------------------------------------------------------

void GtkHost::open_panel(std::string_view label, OpenPanelRequest request, OpenPanelAnswer done) {
  auto answer = std::make_shared<OpenPanelAnswer>(std::move(done));
  bool posted = core_.main_thread().post([this, name = std::string(label), request = std::move(request), answer] {
    Impl::View* v = impl_->find(name);
    gtk::show_open_panel(v ? GTK_WINDOW(v->window) : nullptr, request, std::move(*answer));
  });
  if (!posted) (*answer)({});
}

void GtkHost::save_panel(std::string_view label, std::string suggested_name, SavePanelAnswer done) {
  auto answer = std::make_shared<SavePanelAnswer>(std::move(done));
  bool posted =
      core_.main_thread().post([this, name = std::string(label), suggested = std::move(suggested_name), answer] {
        Impl::View* v = impl_->find(name);
        gtk::show_save_panel(v ? GTK_WINDOW(v->window) : nullptr, suggested, std::move(*answer));
      });
  if (!posted) (*answer)(std::nullopt);
}

void GtkHost::share_picker(std::string_view label, std::string, std::optional<PageRect> anchor,
                           std::vector<ShareItem> items, SharePickerAnswer done) {
  auto answer = std::make_shared<SharePickerAnswer>(std::move(done));
  bool posted = core_.main_thread().post([this, name = std::string(label), anchor, items = std::move(items), answer] {
    Impl::View* v = impl_->find(name);
    gtk::show_share_menu(v ? GTK_WIDGET(v->web) : nullptr, anchor, items, std::move(*answer));
  });
  if (!posted) (*answer)(std::nullopt);
}

void GtkHost::clipboard_write_file(std::string path, std::optional<std::string> png, ClipboardAnswer done) {
  auto answer = std::make_shared<ClipboardAnswer>(std::move(done));
  bool posted = core_.main_thread().post(
      [path = std::move(path), png = std::move(png), answer] { (*answer)(gtk::clipboard_set_file(path, png)); });
  if (!posted) (*answer)(false);
}

}  // namespace kestrovia::host
