/*
 * Keeps an in-memory model of an application shell for a headless host. Windows are records keyed
 * by label that hold position, size, focus and native style values rather than real windows;
 * menus, status items, global shortcuts, scripted file panels and a clipboard sit alongside them.
 * Changes run on the main loop main_, either through run_sync (directly or via on_main), where the
 * caller waits, or through post for events; records are read and written under mutex_, while
 * shortcuts and the pending activation have their own mutexes. Window-event, page-load, listener
 * and menu handlers are copied under the lock and called only after it is released. Pages reach
 * the application through page_call, fetch and shell_operation, which check the page's origin and
 * the shell policy before queuing work, and run() drives the loop until request_exit stops it and
 * returns the exit code.
 */
#include "host/host_core.h"

#include <algorithm>
#include <cmath>

#include "core/base64.h"
#include "core/file_url.h"
#include "core/log.h"
#include "host/status_item.h"

namespace kestrovia::host {

namespace {

// A window whose options title equals this text is built by create_native_window as a
// non-activating panel, and window_json then reports "panel" as true.
constexpr std::string_view kPanelTitle = "Kestrovia Panel";

// The error returned for any label that names no record.
core::AppError no_window(std::string_view label) {
  return core::AppError::shell(fmt::format("window not found: {}", label));
}

// Returned whenever run_sync reports that the main loop could not run the task.
core::AppError loop_ended() { return core::AppError::shell("the event loop is not running"); }

// Writes the four channels as stored, with no scaling or conversion.
std::string rgba_text(const Rgba& c) { return fmt::format("rgba({}, {}, {}, {})", c.r, c.g, c.b, c.a); }

// An absent theme becomes JSON null, so "no override" stays distinct from an explicit light theme.
Json theme_json(const std::optional<Theme>& t) {
  if (!t) return nullptr;
  return *t == Theme::Dark ? "dark" : "light";
}

// Recursive, with each submenu serialising its children in order. kKinds is indexed by the Kind
// enum's value, so the enum must keep the order item, predefined, separator, submenu. Only items
// and submenus carry "enabled", and only items carry "accelerator" (null when unset); an empty id,
// title or role is left out rather than written as an empty string.
Json menu_item_json(const MenuItem& m) {
  static constexpr const char* kKinds[] = {"item", "predefined", "separator", "submenu"};
  Json out = {{"kind", kKinds[static_cast<int>(m.kind)]}};
  if (!m.id.empty()) out["id"] = m.id;
  if (!m.title.empty()) out["title"] = m.title;
  if (!m.role.empty()) out["role"] = m.role;
  if (m.kind == MenuItem::Kind::Item || m.kind == MenuItem::Kind::Submenu) out["enabled"] = m.enabled;
  if (m.kind == MenuItem::Kind::Item) out["accelerator"] = m.accelerator ? Json(*m.accelerator) : Json(nullptr);
  if (m.kind == MenuItem::Kind::Submenu) {
    out["items"] = Json::array();
    for (const auto& c : m.children) out["items"].push_back(menu_item_json(c));
  }
  return out;
}

// JSON null when the option is unset, otherwise an object with x and y.
Json position_json(const std::optional<Position>& p) {
  if (!p) return nullptr;
  return Json{{"x", p->x}, {"y", p->y}};
}

}  // namespace

// Window operations started by pages, user moves and resizes, or close requests are routed back
// through front_ rather than handled here directly.
HostCore::HostCore(Host& front, platform::Platform platform, AppInfo info)
    : front_(front), platform_(std::move(platform)), info_(std::move(info)) {}

HostCore::~HostCore() {
  // The key grabs' backend may outlive the host: none of its keys may reach this host's main thread after it.
  if (!platform_.global_shortcuts) return;
  // Accelerators are stored in their text form, so each is parsed again to get the keys the
  // backend grabbed.
  std::lock_guard lock(shortcuts_mutex_);
  for (const auto& [text, _] : shortcuts_) {
    if (auto keys = platform::parse_accelerator(text)) platform_.global_shortcuts->release(*keys);
  }
}

// ---- windows ------------------------------------------------------------------------------------

std::optional<std::pair<Position, Size>> HostCore::main_work_area() {
  // Only the first monitor counts as the main one. Its work area is divided by its scale, so at
  // scale 2 a work area 2880 pixels wide becomes 1440. A scale of zero or less is treated as 1.
  if (!platform_.screen) return std::nullopt;
  auto monitors = platform_.screen->monitors();
  if (monitors.empty()) return std::nullopt;
  const auto& m = monitors.front();
  double s = m.scale > 0 ? m.scale : 1.0;
  return std::pair{Position{m.work_x / s, m.work_y / s}, Size{m.work_width / s, m.work_height / s}};
}

// Example: a work area at (0, 25) sized 1440×875 and a window of 800×600 gives x = floor(320) =
// 320 and y = floor(25 + 137.5) = 162. A window larger than the area gets a position left of or
// above the origin. Without a screen backend or monitors the result is empty, and the window keeps
// no position.
std::optional<Position> HostCore::centred(Size size) {
  auto area = main_work_area();
  if (!area) return std::nullopt;
  auto [origin, work] = *area;
  return Position{std::floor(origin.x + (work.width - size.width) / 2), std::floor(origin.y + (work.height - size.height) / 2)};
}

core::VoidResult HostCore::build_window(const std::string& label, WindowOptions options) {
  // The whole build runs as one task on the main loop while the caller waits for its result.
  auto done = main_.run_sync([&]() -> core::VoidResult {
    Record record;
    record.info.label = label;
    record.info.url = local_origin() + "/" + options.page;
    record.info.size = options.inner_size;
    // Maximised wins over an explicit position, which wins over centring. Maximised needs a known
    // work area; without one the window keeps the requested size, gets no position, and maximized
    // stays false.
    if (options.maximized) {
      if (auto area = main_work_area()) {
        record.info.position = area->first;
        record.info.size = area->second;
        record.info.maximized = true;
      }
    } else if (options.position) {
      record.info.position = options.position;
    } else if (options.centered) {
      record.info.position = centred(options.inner_size);
    }
    record.info.visible = options.visible;
    record.shown = options.visible;
    record.info.background = options.background;
    // Both colours start from the same option and can later be changed separately with
    // set_background and set_webview_background.
    record.info.webview_background = options.background;
    // create_native_window reads only the options, so it runs before the lock is taken.
    record.info.native = create_native_window(options);
    record.info.options = std::move(options);
    // The duplicate check happens under the lock right before insertion, so two builds of the same
    // label cannot both succeed. On failure the record built so far is simply dropped.
    std::lock_guard lock(mutex_);
    if (windows_.contains(label)) {
      return core::fail(core::AppError::shell(fmt::format("a window with label `{}` already exists", label)));
    }
    // next_order_ also supplies the focus stamps in show, set_focus and make_key_and_front, so
    // creation numbers and focus numbers can be compared.
    record.order = next_order_++;
    // The URL is copied here because the record is moved into the map on the next line.
    std::string url = record.info.url;
    windows_.emplace(label, std::move(record));
    // Posted rather than called, so the load events run after this task finishes, once the window
    // is registered and the caller has its result.
    main_.post([this, label, url] { page_loaded(label, url); });
    return {};
  });
  if (!done) return core::fail(loop_ended());
  return *done;
}

// Builds the style bits only from the options. Example: a decorated window that is neither
// resizable nor minimizable starts at 15, becomes 15 & 7 = 7, and clearing 4 leaves 3. An
// undecorated window starts from 12. Full-size content and the panel title each OR in one further
// bit.
NativeWindow HostCore::create_native_window(const WindowOptions& o) {
  NativeWindow n;
  std::uint64_t mask = o.decorated ? 15 : 12;
  if (!o.resizable) mask &= 7;
  if (!o.minimizable) mask &= ~std::uint64_t{4};
  if (o.full_size_content) mask |= 0x8000;
  if (o.title == kPanelTitle) {
    mask |= 0x80;
    n.window_class = "NonActivatingPanel";
    n.hides_on_deactivate = false;
  } else {
    n.window_class = "Window";
  }
  n.style_mask = mask;
  // Only these two levels come from the options; set_level can store any other value later.
  n.level = o.always_on_top ? 3 : 0;
  n.collection_behavior = o.visible_on_all_workspaces ? 1 : 0;
  return n;
}

// Runs on the main loop after build_window or navigate. A window destroyed in the meantime gets no
// events. The handler is copied under the lock and called outside it, so it can call back into
// methods that lock mutex_.
void HostCore::page_loaded(const std::string& label, const std::string& url) {
  std::function<void(const PageLoadEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label)) return;
    handler = page_loads_;
  }
  if (!handler) return;
  // Two events go out back to back for the same label and URL, with the flag true first and then
  // false.
  handler(PageLoadEvent{label, url, true});
  handler(PageLoadEvent{label, url, false});
}

// Returns a copy taken under the lock, so later changes to the record do not affect what the
// caller holds.
std::optional<WindowInfo> HostCore::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.info;
}

// windows_ iterates in key order, not creation order, so the records are sorted by their order
// stamp. The result lists windows in the order build_window created them.
std::vector<WindowInfo> HostCore::windows() {
  std::lock_guard lock(mutex_);
  std::vector<const Record*> ordered;
  for (const auto& [_, r] : windows_) ordered.push_back(&r);
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->order < b->order; });
  std::vector<WindowInfo> out;
  for (auto* r : ordered) out.push_back(r->info);
  return out;
}

// Runs op on the main loop with mutex_ held, so op can read and change this record and any others
// in one consistent step. Returns a not-found error for an unknown label, and loop_ended when the
// main loop cannot run the task.
core::VoidResult HostCore::on_main(std::string_view label, const std::function<core::VoidResult(Record&)>& op) {
  auto done = main_.run_sync([&]() -> core::VoidResult {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return core::fail(no_window(label));
    return op(it->second);
  });
  if (!done) return core::fail(loop_ended());
  return *done;
}

// Read directly under the lock, without a hop to the main loop.
core::Result<std::string> HostCore::current_url(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return core::fail(no_window(label));
  return it->second.info.url;
}

// The record's URL changes first. Load events are posted only when that succeeded, so an unknown
// label produces no events.
core::VoidResult HostCore::navigate(std::string_view label, const std::string& url) {
  auto done = on_main(label, [&](Record& r) -> core::VoidResult {
    r.info.url = url;
    return {};
  });
  if (done) main_.post([this, name = std::string(label), url] { page_loaded(name, url); });
  return done;
}

// Page-initiated navigation. The URL is parsed and passed on in its reformatted to_string form,
// file URLs are refused, and the change goes through front_'s navigate.
core::VoidResult HostCore::page_navigate(std::string_view label, const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) return core::fail(parsed.error());
  if (parsed->scheme == "file") {
    return core::fail(core::AppError::shell(fmt::format("navigation to {} is not allowed", url)));
  }
  return front_.navigate(label, parsed->to_string());
}

core::VoidResult HostCore::set_position(std::string_view label, Position where) {
  return on_main(label, [&](Record& r) -> core::VoidResult {
    r.info.position = where;
    return {};
  });
}

core::VoidResult HostCore::set_size(std::string_view label, Size size) {
  // Written as a negated conjunction so that NaN widths or heights are refused along with zero and
  // negative ones. Positions get no such check.
  if (!(size.width > 0 && size.height > 0)) return core::fail(core::AppError::shell("window size must be positive"));
  return on_main(label, [&](Record& r) -> core::VoidResult {
    r.info.size = size;
    return {};
  });
}

// Marks the window visible and decides whether it also takes focus. first is true only on the
// first show of a window built hidden, because build_window sets shown from options.visible.
core::VoidResult HostCore::show(std::string_view label) {
  return on_main(label, [&](Record& r) -> core::VoidResult {
    r.info.visible = true;
    const bool first = !r.shown;
    r.shown = true;
    // A window whose options have focus off never takes focus here, though it still becomes
    // visible.
    if (!r.info.options.focused) return {};
    // A window's page shows it once it has loaded. A window of ours opened, or one brought forward, while
    // it loaded is what the person is at now: the window then comes up without coming forward. (The focus
    // the system moves by itself does not count: it comes back to a window when a menu or panel closes.)
    if (first && std::any_of(windows_.begin(), windows_.end(), [&](const auto& entry) {
          const Record& other = entry.second;
          return &other != &r && ((other.order > r.order && other.info.options.focused) || other.focused > r.order);
        })) {
      return {};
    }
    // Focus is exclusive: every other record loses it before this one takes a fresh stamp.
    for (auto& [_, other] : windows_) other.info.focused = false;
    r.info.focused = true;
    r.focused = next_order_++;
    return {};
  });
}

// Hiding drops focus but keeps the focus stamp, so a hidden window still counts as recently
// focused in show's check.
core::VoidResult HostCore::hide(std::string_view label) {
  return on_main(label, [&](Record& r) -> core::VoidResult {
    r.info.visible = false;
    r.info.focused = false;
    return {};
  });
}

// Unlike show, this ignores the focus option and visibility: it always gives the window focus and
// a new stamp.
core::VoidResult HostCore::set_focus(std::string_view label) {
  return on_main(label, [&](Record& r) -> core::VoidResult {
    for (auto& [_, other] : windows_) other.info.focused = false;
    r.info.focused = true;
    r.focused = next_order_++;
    return {};
  });
}

// Minimising drops focus; unminimize does not give it back.
core::VoidResult HostCore::minimize(std::string_view label) {
  return on_main(label, [&](Record& r) -> core::VoidResult {
    r.info.minimized = true;
    r.info.focused = false;
    return {};
  });
}

core::VoidResult HostCore::unminimize(std::string_view label) {
  return on_main(label, [&](Record& r) -> core::VoidResult {
    r.info.minimized = false;
    return {};
  });
}

core::VoidResult HostCore::set_ignore_mouse(std::string_view label, bool ignore) {
  return on_main(label, [&](Record& r) -> core::VoidResult {
    r.info.ignore_mouse = ignore;
    return {};
  });
}

// The close request is raised as a CloseRequested event on the main loop. prevent_close writes a
// flag local to this task, so a handler keeps the window only by calling it during its own call.
core::VoidResult HostCore::close(std::string_view label) {
  std::string name(label);
  auto done = main_.run_sync([&]() -> core::VoidResult {
    // window() takes mutex_ itself, so it is called here without the lock held.
    if (!window(name)) return core::fail(no_window(name));
    bool prevented = false;
    WindowEvent event{WindowEvent::Kind::CloseRequested, name};
    event.prevent_close = [&prevented] { prevented = true; };
    window_event(std::move(event));
    if (prevented) return {};
    // Destruction goes through front_'s destroy rather than straight to this class's destroy.
    return front_.destroy(name);
  });
  if (!done) return core::fail(loop_ended());
  return *done;
}

// The record is erased under the lock first, and Destroyed fires outside the lock afterwards, so a
// handler that lists windows no longer sees this one.
core::VoidResult HostCore::destroy(std::string_view label) {
  std::string name(label);
  auto done = main_.run_sync([&]() -> core::VoidResult {
    bool none_left = false;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(name);
      if (it == windows_.end()) return core::fail(no_window(name));
      windows_.erase(it);
      none_left = windows_.empty();
    }
    window_event(WindowEvent{WindowEvent::Kind::Destroyed, name});
    // Like a desktop shell, the loop asks to end once the last window has gone; the application
    // decides whether it does.
    if (none_left) request_exit(std::nullopt);
    return {};
  });
  if (!done) return core::fail(loop_ended());
  return *done;
}

// The handler is copied under the lock and called unlocked, so it may call other methods that lock
// mutex_.
void HostCore::window_event(WindowEvent event) {
  std::function<void(const WindowEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = window_events_;
  }
  if (handler) handler(event);
}

// ---- wiring -------------------------------------------------------------------------------------

void HostCore::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mutex_);
  commands_ = std::move(handler);
}

// Each setter of this kind replaces any earlier value, so only one page server is in use at a
// time.
void HostCore::set_page_server(PageServer server) {
  std::lock_guard lock(mutex_);
  pages_ = std::move(server);
}

// Registering the same scheme again replaces the earlier handler.
void HostCore::register_scheme(const std::string& scheme, SchemeHandler handler) {
  std::lock_guard lock(mutex_);
  schemes_[scheme] = std::move(handler);
}

// The policy is copied out under the lock by shell_operation and run_shell_operation on every
// call, so a replacement applies to later calls only.
void HostCore::set_shell_policy(ShellPolicy policy) {
  std::lock_guard lock(mutex_);
  policy_ = std::move(policy);
}

// Only one window-event handler is kept, and each call replaces it.
void HostCore::set_window_event_handler(std::function<void(const WindowEvent&)> handler) {
  std::lock_guard lock(mutex_);
  window_events_ = std::move(handler);
}

// ---- the event loop -----------------------------------------------------------------------------

void HostCore::request_exit(std::optional<int> code) {
  // Everything runs as a posted task on the main loop, so a caller on any thread only queues the
  // request. prevent_exit sets a flag local to this task, so only a handler that calls it during
  // the ExitRequested call can veto the exit. Example: request_exit(nullopt) that nobody prevents
  // makes run() return 0.
  main_.post([this, code] {
    bool prevented = false;
    RunEvent request{RunEvent::Kind::ExitRequested};
    request.exit_code = code;
    request.prevent_exit = [&prevented] { prevented = true; };
    if (run_events_) run_events_(request);
    if (prevented) return;
    exit_code_ = code.value_or(0);
    RunEvent exit{RunEvent::Kind::Exit};
    if (run_events_) run_events_(exit);
    // stop comes after the Exit event so that the handler still runs on a live loop.
    main_.stop();
  });
}

// run_events_ is stored before the loop starts and read without the lock by tasks on the loop. run
// blocks until request_exit stops the loop, then returns the code that request_exit stored.
int HostCore::run(std::function<void(RunEvent&)> on_run_event) {
  run_events_ = std::move(on_run_event);
  main_.run();
  return exit_code_;
}

// ---- events -------------------------------------------------------------------------------------

void HostCore::emit(std::string_view name, const Json& payload) {
  // Labels are copied under the lock and delivered unlocked, so a listener that creates or
  // destroys windows does not disturb this loop. Windows built during delivery are not reached.
  std::vector<std::string> labels;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [label, _] : windows_) labels.push_back(label);
  }
  for (const auto& label : labels) deliver(label, name, payload);
}

// An unknown label is dropped silently, with no error.
void HostCore::emit_to(std::string_view label, std::string_view name, const Json& payload) {
  {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label)) return;
  }
  deliver(std::string(label), name, payload);
}

// Every listener receives the event for each target label and does its own filtering. Listeners
// are held as shared_ptr copies, so one removed during delivery still finishes its call, and one
// added during delivery is not called for this event.
void HostCore::deliver(const std::string& label, std::string_view name, const Json& payload) {
  std::vector<std::shared_ptr<EventListener>> listeners;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [_, l] : listeners_) listeners.push_back(l);
  }
  std::string event(name);
  for (const auto& l : listeners) (*l)(label, event, payload);
}

// Ids come from next_listener_, which add_script_listener also draws from, so event and script
// listener ids never coincide.
int HostCore::add_event_listener(EventListener listener) {
  std::lock_guard lock(mutex_);
  int id = next_listener_++;
  listeners_[id] = std::make_shared<EventListener>(std::move(listener));
  return id;
}

void HostCore::remove_event_listener(int id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

// ---- pages --------------------------------------------------------------------------------------

bool HostCore::local_page(const WindowInfo& info) const {
  // A page is local only when its URL parses and its origin equals local_origin() exactly; an
  // unparsable URL counts as not local.
  auto url = parse_url(info.url);
  return url && url->origin() == local_origin();
}

// Commands from a window showing a foreign page are refused before anything is queued. A label
// that names no window is not refused: the call goes ahead with no label set.
void HostCore::page_call(std::string label, PageCall call) {
  auto info = window(label);
  if (info && !local_page(*info)) {
    auto url = parse_url(info->url);
    call.responder.err(Json(fmt::format("the page at {} may not call the application's commands",
                                        url ? url->origin() : info->url)));
    return;
  }
  call.label = info ? std::optional<std::string>(label) : std::nullopt;
  // responder and the command name are copied first because call is moved into the task, and both
  // are still needed for the not-found and shutdown answers.
  auto responder = call.responder;
  auto name = call.command;
  bool posted = main_.post([this, call = std::move(call), responder, name]() mutable {
    CommandHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = commands_;
    }
    // A handler that returns false did not take the command. With no handler at all, every command
    // is reported as not found.
    if (!handler || !handler(std::move(call))) responder.err(Json(fmt::format("Command {} not found", name)));
  });
  if (!posted) responder.err(Json("the application is shutting down"));
}

// Relative URLs are resolved against the local origin. Example: "/index.html?x=1" becomes
// local_origin() + "/index.html?x=1", with path "/index.html" and query "x=1". An unparsable URL
// gets 400; an unknown scheme or a missing server gets 404.
void HostCore::fetch(HttpRequest request, HttpResponder respond) {
  Url url;
  if (request.url.starts_with("/")) {
    auto parsed = parse_url(local_origin() + request.url);
    if (!parsed) return respond(HttpResponse{400, {}, {}});
    url = *parsed;
  } else {
    auto parsed = parse_url(request.url);
    if (!parsed) return respond(HttpResponse{400, {}, {}});
    url = *parsed;
  }
  // raw_path keeps the percent-encoded form and path holds the decoded one, so handlers can choose
  // between them. A missing query becomes an empty string.
  request.raw_path = url.path;
  request.path = percent_decode(url.path);
  request.query = url.query.value_or("");
  // Only the exact local origin goes to the page server. Every other URL is looked up by its
  // scheme alone.
  if (url.origin() == local_origin()) {
    PageServer pages;
    {
      std::lock_guard lock(mutex_);
      pages = pages_;
    }
    if (!pages) return respond(HttpResponse{404, {}, {}});
    return respond(pages(request));
  }
  SchemeHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (auto it = schemes_.find(url.scheme); it != schemes_.end()) handler = it->second;
  }
  if (!handler) return respond(HttpResponse{404, {}, {}});
  // The scheme handler takes ownership of the responder and answers whenever it chooses.
  handler(std::move(request), std::move(respond));
}

// The checks run on the calling thread before anything is queued. The window must exist, and the
// policy's allowed callback must accept op for that label and for whether the page is local. A
// policy without that callback refuses everything.
void HostCore::shell_operation(const std::string& label, const std::string& op, const Json& args,
                                   Responder respond) {
  auto info = window(label);
  bool local = info ? local_page(*info) : false;
  ShellPolicy policy;
  {
    std::lock_guard lock(mutex_);
    policy = policy_;
  }
  // A web view of no window matches no grant.
  if (!info || !policy.allowed || !policy.allowed(op, label, local)) {
    respond.err(Json(fmt::format("shell operation {} is not allowed", op)));
    return;
  }
  bool posted = main_.post([this, label, op, args, respond] {
    NativeOperation native;
    {
      std::lock_guard lock(mutex_);
      native = native_operation_;
    }
    // A native operation gets the first chance at each call. Returning true means it took the call
    // and answers through respond itself; otherwise the built-in operation runs and its result or
    // error message is sent.
    if (native && native(label, op, args, respond)) return;
    auto result = run_shell_operation(label, op, args);
    if (result) {
      respond.ok(std::move(*result));
    } else {
      respond.err(Json(result.error().message));
    }
  });
  if (!posted) respond.err(Json("the application is shutting down"));
}

void HostCore::set_native_operation(NativeOperation operation) {
  std::lock_guard lock(mutex_);
  native_operation_ = std::move(operation);
}

// Dispatches op by exact name. info is a snapshot taken at the start, so the getters below report
// state as it was when this call began.
core::Result<Json> HostCore::run_shell_operation(const std::string& label, const std::string& op,
                                                     const Json& args) {
  auto info = window(label);
  if (!info) return core::fail(no_window(label));
  // A missing key and non-object args both yield a static JSON null, so the type checks that
  // follow report the argument as missing.
  auto arg = [&](const char* key) -> const Json& {
    static const Json null;
    auto it = args.is_object() ? args.find(key) : args.end();
    return args.is_object() && it != args.end() ? *it : null;
  };
  auto number = [&](const char* key) -> core::Result<double> {
    const Json& v = arg(key);
    if (!v.is_number()) return core::fail(core::AppError::invalid(fmt::format("{} needs a number `{}`", op, key)));
    return v.get<double>();
  };
  auto text = [&](const char* key) -> core::Result<std::string> {
    const Json& v = arg(key);
    if (!v.is_string()) return core::fail(core::AppError::invalid(fmt::format("{} needs a text `{}`", op, key)));
    return v.get<std::string>();
  };
  // Turns a success without a value into JSON null and passes any error through.
  auto done = [](core::VoidResult r) -> core::Result<Json> {
    if (!r) return core::fail(r.error());
    return Json(nullptr);
  };
  // Uses the first monitor's scale for every window, unlike scale_at, which looks for the monitor
  // under the window. No screen or no monitors means 1.
  auto scale = [&]() -> double {
    if (!platform_.screen) return 1.0;
    auto monitors = platform_.screen->monitors();
    return monitors.empty() ? 1.0 : monitors.front().scale;
  };

  if (op == "app.name") return Json(info_.name);
  if (op == "app.version") return Json(info_.version);
  if (op == "app.identifier") return Json(info_.identifier);
  if (op == "event.emit") {
    auto name = text("event");
    if (!name) return core::fail(name.error());
    emit(*name, arg("payload"));
    return Json(nullptr);
  }
  if (op == "event.emit_to") {
    auto target = text("target");
    // Both arguments are read before either is checked, so when both are missing the target's
    // error is the one reported.
    auto name = text("event");
    if (!target) return core::fail(target.error());
    if (!name) return core::fail(name.error());
    emit_to(*target, *name, arg("payload"));
    return Json(nullptr);
  }
  if (op == "log.write") {
    auto message = text("message");
    if (!message) return core::fail(message.error());
    // A level other than error, warn, debug or trace, or a level that is not text, is logged as
    // info.
    std::string level = arg("level").is_string() ? arg("level").get<std::string>() : "info";
    auto lvl = level == "error" ? core::LogLevel::Error
               : level == "warn" ? core::LogLevel::Warn
               : level == "debug" ? core::LogLevel::Debug
               : level == "trace" ? core::LogLevel::Trace
                                  : core::LogLevel::Info;
    core::Log::write(lvl, fmt::format("webview:{}", label), *message);
    return Json(nullptr);
  }
  if (op == "opener.open_url") {
    auto url = text("url");
    if (!url) return core::fail(url.error());
    ShellPolicy policy;
    {
      std::lock_guard lock(mutex_);
      policy = policy_;
    }
    // Opening a URL needs a url_allowed callback that accepts it; without one, every URL is
    // refused.
    if (!policy.url_allowed || !policy.url_allowed(*url)) {
      return core::fail(core::AppError::permission(fmt::format("the URL {} may not be opened", *url)));
    }
    if (!platform_.system) return core::fail(core::AppError::unsupported("no URL opener"));
    return done(platform_.system->open_url(*url));
  }
  if (op == "clipboard.write_text") {
    auto value = text("text");
    if (!value) return core::fail(value.error());
    if (!platform_.system) return core::fail(core::AppError::unsupported("no clipboard"));
    return done(platform_.system->clipboard_write_text(*value));
  }
  // ---- the login item (switched by the settings page) ----
  if (op == "autostart.enable" || op == "autostart.disable" || op == "autostart.is_enabled") {
    if (!platform_.login_item) return core::fail(core::AppError::unsupported("no login item on this system"));
    if (op == "autostart.enable") return done(platform_.login_item->enable());
    if (op == "autostart.disable") return done(platform_.login_item->disable());
    // An error from is_enabled is passed through; otherwise the answer is a JSON boolean.
    auto enabled = platform_.login_item->is_enabled();
    if (!enabled) return core::fail(enabled.error());
    return Json(*enabled);
  }
  // ---- end of the login item ----
  if (op == "window.show") return done(front_.show(label));
  if (op == "window.hide") return done(front_.hide(label));
  if (op == "window.set_focus") return done(front_.set_focus(label));
  if (op == "window.minimize") return done(front_.minimize(label));
  if (op == "window.close") return done(front_.close(label));
  if (op == "window.destroy") return done(front_.destroy(label));
  if (op == "window.set_size") {
    auto w = number("width");
    auto h = number("height");
    if (!w) return core::fail(w.error());
    if (!h) return core::fail(h.error());
    return done(front_.set_size(label, Size{*w, *h}));
  }
  if (op == "window.set_position") {
    auto x = number("x");
    auto y = number("y");
    if (!x) return core::fail(x.error());
    if (!y) return core::fail(y.error());
    return done(front_.set_position(label, Position{*x, *y}));
  }
  // Inner and outer sizes are identical here: the logical size times the first monitor's scale.
  // Example: 800×600 at scale 2 gives 1600×1200.
  if (op == "window.inner_size" || op == "window.outer_size") {
    double s = scale();
    return Json{{"width", info->size.width * s}, {"height", info->size.height * s}};
  }
  if (op == "window.inner_position" || op == "window.outer_position") {
    double s = scale();
    // A window with no position reports (0, 0).
    auto p = info->position.value_or(Position{});
    return Json{{"x", p.x * s}, {"y", p.y * s}};
  }
  if (op == "window.is_visible") return Json(info->visible);
  if (op == "window.is_focused") return Json(info->focused);
  if (op == "window.is_minimized") return Json(info->minimized);
  if (op == "window.title") return Json(info->options.title);
  if (op == "window.scale_factor") return Json(scale());
  if (op == "window.list") {
    Json labels = Json::array();
    for (const auto& w : windows()) labels.push_back(w.label);
    return labels;
  }
  // Monitor values are passed through unscaled, in whatever units the backend reports.
  if (op == "window.monitors") {
    Json list = Json::array();
    if (platform_.screen) {
      for (const auto& m : platform_.screen->monitors()) {
        list.push_back(Json{{"name", m.name ? Json(*m.name) : Json(nullptr)},
                            {"position", {{"x", m.x}, {"y", m.y}}},
                            {"size", {{"width", m.width}, {"height", m.height}}},
                            {"workArea",
                             {{"position", {{"x", m.work_x}, {"y", m.work_y}}},
                              {"size", {{"width", m.work_width}, {"height", m.work_height}}}}},
                            {"scaleFactor", m.scale}});
      }
    }
    return list;
  }
  // Unlike the monitor list, the pointer location is multiplied by the first monitor's scale.
  if (op == "window.cursor_position") {
    auto p = platform_.input ? platform_.input->pointer_location() : std::nullopt;
    if (!p) return core::fail(core::AppError::unsupported("the pointer position is not known"));
    double s = scale();
    return Json{{"x", p->x * s}, {"y", p->y * s}};
  }
  // Any name not matched above ends here with an unsupported error that names the op.
  return core::fail(core::AppError::unsupported(fmt::format("shell operation {} is not available in the headless host", op)));
}

// Serialises one window snapshot. A local page is shown by its page address instead of the full
// URL, and any other URL is kept as is. An unset position or minimum size becomes null, and the
// init script is reported only as present or absent.
Json HostCore::window_json(const WindowInfo& info, std::string_view local_origin) {
  const auto& o = info.options;
  std::string url = info.url;
  if (auto parsed = parse_url(info.url); parsed && parsed->origin() == local_origin) url = parsed->page_address();
  auto bg = rgba_text(o.background);
  Json flags = {
      {"resizable", o.resizable},
      {"minimizable", o.minimizable},
      {"maximizable", o.maximizable},
      {"decorated", o.decorated},
      {"focus", o.focused},
      {"transparent", o.transparent},
      {"alwaysOnTop", o.always_on_top},
      {"visibleOnAllWorkspaces", o.visible_on_all_workspaces},
      {"shadow", o.shadow},
      {"acceptFirstMouse", o.accept_first_mouse},
      {"backgroundThrottling", o.background_throttling},
      {"tabbing", o.tabbing},
      {"dragDrop", o.drag_drop_handler},
      {"background", bg},
      {"titleBar", o.title_bar == TitleBarStyle::Transparent ? "transparent" : "visible"},
      {"hiddenTitle", o.hidden_title},
      {"fullSizeContent", o.full_size_content},
      {"trafficLights", position_json(o.traffic_lights)},
      {"effect", o.effect.empty() ? Json(nullptr) : Json(o.effect)},
      {"centered", o.centered},
      {"maximized", o.maximized},
      {"ignoreMouse", info.ignore_mouse},
      {"initScript", !o.init_script.empty()},
  };
  return Json{
      {"label", info.label},
      {"kind", o.kind},
      {"url", url},
      {"title", o.title},
      {"x", info.position ? Json(info.position->x) : Json(nullptr)},
      {"y", info.position ? Json(info.position->y) : Json(nullptr)},
      {"width", info.size.width},
      {"height", info.size.height},
      {"minWidth", o.min_size ? Json(o.min_size->width) : Json(nullptr)},
      {"minHeight", o.min_size ? Json(o.min_size->height) : Json(nullptr)},
      {"visible", info.visible},
      {"focused", info.focused},
      {"minimized", info.minimized},
      {"panel", info.native.window_class == "NonActivatingPanel"},
      {"level", info.native.level},
      {"theme", theme_json(info.theme)},
      {"background", rgba_text(info.background)},
      {"webviewBackground", rgba_text(info.webview_background)},
      {"native",
       {{"class", info.native.window_class},
        {"styleMask", info.native.style_mask},
        {"collectionBehavior", info.native.collection_behavior},
        {"hidesOnDeactivate", info.native.hides_on_deactivate},
        {"buttonsHidden", info.native.buttons_hidden},
        {"titleBarAppearance", theme_json(info.native.title_bar_appearance)},
        {"key", info.native.key}}},
      {"flags", flags},
  };
}

// Lists windows in the same creation order as windows().
Json HostCore::windows_json() {
  Json list = Json::array();
  for (const auto& w : windows()) list.push_back(window_json(w, local_origin()));
  return list;
}

}  // namespace kestrovia::host

namespace kestrovia::host {

// ---- native window steps ------------------------------------------------------------------------

std::optional<NativeWindow> HostCore::native(std::string_view label) {
  // Returns a copy; changes go through the setters below, each of which runs on the main loop.
  auto info = window(label);
  if (!info) return std::nullopt;
  return info->native;
}

// Any integer is stored, with no range check.
core::VoidResult HostCore::set_level(std::string_view label, int level) {
  return on_main(label, [&](Record& r) -> core::VoidResult {
    r.info.native.level = level;
    return {};
  });
}

core::VoidResult HostCore::set_collection_behavior(std::string_view label, std::uint64_t behavior) {
  return on_main(label, [&](Record& r) -> core::VoidResult {
    r.info.native.collection_behavior = behavior;
    return {};
  });
}

core::VoidResult HostCore::hide_window_buttons(std::string_view label) {
  return on_main(label, [&](Record& r) -> core::VoidResult {
    r.info.native.buttons_hidden = true;
    return {};
  });
}

// Makes this the only key and focused window, marks it visible and shown, and gives it a fresh
// focus stamp. That stamp is higher than every creation order, so a later first show of any
// existing window will not take focus from it.
core::VoidResult HostCore::make_key_and_front(std::string_view label) {
  return on_main(label, [&](Record& r) -> core::VoidResult {
    for (auto& [_, other] : windows_) {
      other.info.native.key = false;
      other.info.focused = false;
    }
    r.info.native.key = true;
    r.info.focused = true;
    r.info.visible = true;
    r.shown = true;
    r.focused = next_order_++;
    return {};
  });
}

// nullopt clears the stored appearance; window_json then reports it as null.
core::VoidResult HostCore::set_title_bar_appearance(std::string_view label, std::optional<Theme> theme) {
  return on_main(label, [&](Record& r) -> core::VoidResult {
    r.info.native.title_bar_appearance = theme;
    return {};
  });
}

// nullopt clears the window's own theme, so window_theme falls back to the system appearance.
core::VoidResult HostCore::set_theme(std::string_view label, std::optional<Theme> theme) {
  return on_main(label, [&](Record& r) -> core::VoidResult {
    r.info.theme = theme;
    return {};
  });
}

// The window's own theme wins. Otherwise the system appearance is asked, and without an appearance
// backend the answer is light.
core::Result<Theme> HostCore::window_theme(std::string_view label) {
  auto info = window(label);
  if (!info) return core::fail(no_window(label));
  if (info->theme) return *info->theme;
  if (!platform_.appearance) return Theme::Light;
  return platform_.appearance->theme() == platform::SystemTheme::Dark ? Theme::Dark : Theme::Light;
}

core::VoidResult HostCore::set_background(std::string_view label, Rgba colour) {
  return on_main(label, [&](Record& r) -> core::VoidResult {
    r.info.background = colour;
    return {};
  });
}

core::VoidResult HostCore::set_webview_background(std::string_view label, Rgba colour) {
  return on_main(label, [&](Record& r) -> core::VoidResult {
    r.info.webview_background = colour;
    return {};
  });
}

// Finds the monitor whose logical rectangle holds the window's position, with the left and top
// edges inside and the right and bottom edges outside. Example: a monitor at x 2880, width 3840
// and scale 2 covers logical x from 1440 to 3360, so a window at x 2000 gets scale 2. A window
// with no position, or on no monitor, falls back to the first monitor.
double HostCore::scale_at(const WindowInfo& info) {
  if (!platform_.screen) return 1.0;
  auto monitors = platform_.screen->monitors();
  if (monitors.empty()) return 1.0;
  if (info.position) {
    for (const auto& m : monitors) {
      double s = m.scale > 0 ? m.scale : 1.0;
      double x = m.x / s, y = m.y / s, w = m.width / s, h = m.height / s;
      if (x <= info.position->x && info.position->x < x + w && y <= info.position->y && info.position->y < y + h) {
        return s;
      }
    }
  }
  return monitors.front().scale > 0 ? monitors.front().scale : 1.0;
}

core::Result<double> HostCore::scale_factor(std::string_view label) {
  auto info = window(label);
  if (!info) return core::fail(no_window(label));
  return scale_at(*info);
}

// Logical coordinates times the scale, rounded to nearest with halves away from zero. Example:
// 100.25 at scale 2 gives 200.5, which rounds to 201.
core::Result<std::pair<std::int32_t, std::int32_t>> HostCore::outer_position(std::string_view label) {
  auto info = window(label);
  if (!info) return core::fail(no_window(label));
  double s = scale_at(*info);
  auto p = info->position.value_or(Position{});
  return std::pair{static_cast<std::int32_t>(std::lround(p.x * s)), static_cast<std::int32_t>(std::lround(p.y * s))};
}

// Uses the same scale lookup and rounding as outer_position.
core::Result<std::pair<std::uint32_t, std::uint32_t>> HostCore::outer_size(std::string_view label) {
  auto info = window(label);
  if (!info) return core::fail(no_window(label));
  double s = scale_at(*info);
  return std::pair{static_cast<std::uint32_t>(std::lround(info->size.width * s)),
                   static_cast<std::uint32_t>(std::lround(info->size.height * s))};
}

// Keeps only the last 32 scripts per window, so the 33rd push drops the oldest. Listeners are told
// only after the record has been updated, and they run on the calling thread, outside the lock,
// from shared_ptr copies.
core::VoidResult HostCore::eval_script(std::string_view label, const std::string& script) {
  constexpr size_t kKeptScripts = 32;
  auto done = on_main(label, [&](Record& r) -> core::VoidResult {
    r.info.scripts.push_back(script);
    if (r.info.scripts.size() > kKeptScripts) r.info.scripts.erase(r.info.scripts.begin());
    return {};
  });
  if (!done) return done;
  std::vector<std::shared_ptr<ScriptListener>> listeners;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [_, l] : script_listeners_) listeners.push_back(l);
  }
  std::string name(label);
  for (const auto& l : listeners) (*l)(name, script);
  return {};
}

int HostCore::add_script_listener(ScriptListener listener) {
  std::lock_guard lock(mutex_);
  int id = next_listener_++;
  script_listeners_[id] = std::make_shared<ScriptListener>(std::move(listener));
  return id;
}

void HostCore::remove_script_listener(int id) {
  std::lock_guard lock(mutex_);
  script_listeners_.erase(id);
}

// ---- menus, Dock and run events -----------------------------------------------------------------

core::VoidResult HostCore::set_app_menu(std::vector<MenuItem> menus) {
  // The menus are replaced as a whole on the main loop; app_menu then returns a copy.
  auto done = main_.run_sync([&] {
    std::lock_guard lock(mutex_);
    menus_ = std::move(menus);
  });
  if (!done) return core::fail(loop_ended());
  return {};
}

// Each added handler is kept, and all of them are called in order of addition for every chosen id.
void HostCore::add_menu_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  menu_handlers_.push_back(std::move(handler));
}

std::vector<MenuItem> HostCore::app_menu() {
  std::lock_guard lock(mutex_);
  return menus_;
}

Json HostCore::app_menu_json() {
  Json out = Json::array();
  for (const auto& m : app_menu()) out.push_back(menu_item_json(m));
  return out;
}

// Posted, so the handlers run later on the main loop from a copy of the list taken when the task
// runs.
void HostCore::choose_menu_item(const std::string& id) {
  main_.post([this, id] {
    std::vector<std::function<void(const std::string&)>> handlers;
    {
      std::lock_guard lock(mutex_);
      handlers = menu_handlers_;
    }
    for (const auto& h : handlers) h(id);
  });
}

// dock_changes_ counts every call, including those that do not change the value.
core::VoidResult HostCore::set_dock_visible(bool visible) {
  auto done = main_.run_sync([&] {
    dock_visible_ = visible;
    ++dock_changes_;
  });
  if (!done) return core::fail(loop_ended());
  return {};
}

// ---- global shortcuts ---------------------------------------------------------------------------

core::VoidResult HostCore::register_global_shortcut(const std::string& accelerator,
                                                        std::function<void(bool pressed)> handler) {
  // An empty accelerator is refused before parsing. Shortcuts are keyed by keys->text(), not by
  // the caller's string.
  if (accelerator.empty()) return core::fail(core::AppError::shell("a shortcut needs a key"));
  auto keys = platform::parse_accelerator(accelerator);
  if (!keys) return core::fail(keys.error());
  auto text = keys->text();
  std::lock_guard lock(shortcuts_mutex_);
  if (shortcuts_.contains(text)) {
    return core::fail(core::AppError::shell(fmt::format("the shortcut {} is already registered", accelerator)));
  }
  // The handler lives in a shared_ptr so that a task the backend has already posted keeps it alive
  // after the shortcut is unregistered.
  auto shared = std::make_shared<std::function<void(bool)>>(std::move(handler));
  // The grab happens with shortcuts_mutex_ held. Without a backend the shortcut is still recorded,
  // so press_shortcut can fire it.
  if (platform_.global_shortcuts) {
    // The backend's thread hands each key to the main thread and never waits for it.
    auto grabbed = platform_.global_shortcuts->grab(*keys, [this, shared](bool pressed) {
      // A window the key opens comes forward as one the person asked for at the time of the press.
      const std::uint32_t time = platform::key_event_time();
      main_.post([this, shared, pressed, time] {
        // A time of zero means the press time is unknown, and then no activation is recorded. The
        // activation is set before the handler runs, so a window the handler shows can take it.
        if (pressed && time != 0) expect_activation(Activation{.time = time});
        if (*shared) (*shared)(pressed);
      });
    });
    // A failed grab returns before the shortcut is recorded.
    if (!grabbed) return grabbed;
  }
  shortcuts_.emplace(std::move(text), std::move(shared));
  return {};
}

// The entry is erased before the backend is asked to release the keys. An unknown shortcut is
// reported as an error, and the backend is not called.
core::VoidResult HostCore::unregister_global_shortcut(const std::string& accelerator) {
  auto keys = platform::parse_accelerator(accelerator);
  if (!keys) return core::fail(keys.error());
  std::lock_guard lock(shortcuts_mutex_);
  if (shortcuts_.erase(keys->text()) == 0) {
    return core::fail(core::AppError::shell(fmt::format("the shortcut {} is not registered", accelerator)));
  }
  if (platform_.global_shortcuts) platform_.global_shortcuts->release(*keys);
  return {};
}

// An unparsable accelerator counts as not registered rather than as an error.
bool HostCore::global_shortcut_registered(const std::string& accelerator) {
  auto keys = platform::parse_accelerator(accelerator);
  if (!keys) return false;
  std::lock_guard lock(shortcuts_mutex_);
  return shortcuts_.contains(keys->text());
}

// Only one activation is held. A new one replaces the old and restarts the kActivationLifetime
// window from now.
void HostCore::expect_activation(Activation activation) {
  std::lock_guard lock(activation_mutex_);
  activation_ = std::move(activation);
  activation_until_ = std::chrono::steady_clock::now() + kActivationLifetime;
}

// Consumes the slot: it is empty afterwards whether or not it had expired, so each activation is
// handed out at most once.
std::optional<Activation> HostCore::take_activation() {
  std::lock_guard lock(activation_mutex_);
  std::optional<Activation> out;
  if (activation_ && std::chrono::steady_clock::now() < activation_until_) out = std::move(activation_);
  activation_.reset();
  return out;
}

// Reads the digits after the last "_TIME". Example: "abc_TIME12345" gives 12345. A missing marker,
// no digits, a non-digit, more than 10 digits, or a value above 0xFFFFFFFF gives 0. The 10-digit
// limit keeps the 64-bit accumulation from overflowing before the final range check.
std::uint32_t startup_id_time(std::string_view startup_id) {
  const auto at = startup_id.rfind("_TIME");
  if (at == std::string_view::npos) return 0;
  const auto digits = startup_id.substr(at + 5);
  if (digits.empty() || digits.size() > 10) return 0;
  std::uint64_t time = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    time = time * 10 + std::uint64_t(c - '0');
  }
  return time <= 0xFFFFFFFFu ? std::uint32_t(time) : 0;
}

// Fires a shortcut without the backend. Returns false for an unparsable or unregistered
// accelerator; otherwise it waits for the handler on the main loop and returns whether the loop
// ran it. Unlike a backend press, it records no activation.
bool HostCore::press_shortcut(const std::string& accelerator, bool pressed) {
  auto keys = platform::parse_accelerator(accelerator);
  if (!keys) return false;
  std::shared_ptr<std::function<void(bool)>> handler;
  {
    std::lock_guard lock(shortcuts_mutex_);
    auto it = shortcuts_.find(keys->text());
    if (it == shortcuts_.end()) return false;
    handler = it->second;
  }
  // Outside the lock: a handler may register or unregister shortcuts itself.
  return main_.run_sync([&] {
    if (*handler) (*handler)(pressed);
  });
}

// Lists the stored text forms, not the strings callers registered with.
std::vector<std::string> HostCore::global_shortcuts() {
  std::lock_guard lock(shortcuts_mutex_);
  std::vector<std::string> out;
  for (const auto& [accelerator, _] : shortcuts_) out.push_back(accelerator);
  return out;
}

// has_visible_windows is true when any window is marked visible; minimising leaves that flag set,
// so minimised windows count too.
void HostCore::reopen() {
  main_.post([this] {
    RunEvent event{RunEvent::Kind::Reopen};
    for (const auto& w : windows()) event.has_visible_windows = event.has_visible_windows || w.visible;
    if (run_events_) run_events_(event);
  });
}

// The URLs are passed on as given, with no check.
void HostCore::open_files(std::vector<std::string> urls) {
  main_.post([this, urls = std::move(urls)] {
    RunEvent event{RunEvent::Kind::Opened};
    event.urls = urls;
    if (run_events_) run_events_(event);
  });
}

// restart_ is set before the exit request is posted, so it is already true when the ExitRequested
// and Exit events run.
void HostCore::request_restart() {
  restart_ = true;
  request_exit(kRestartExitCode);
}

// Applied through front_ like a page request. A Moved event is raised in the same main-loop task,
// but only when the move succeeded.
core::VoidResult HostCore::user_move(std::string_view label, Position where) {
  std::string name(label);
  auto done = main_.run_sync([&]() -> core::VoidResult {
    if (auto moved = front_.set_position(name, where); !moved) return moved;
    window_event(WindowEvent{WindowEvent::Kind::Moved, name});
    return {};
  });
  if (!done) return core::fail(loop_ended());
  return *done;
}

// Same as user_move. front_'s set_size is expected to refuse sizes that are not positive, and then
// no Resized event is raised.
core::VoidResult HostCore::user_resize(std::string_view label, Size size) {
  std::string name(label);
  auto done = main_.run_sync([&]() -> core::VoidResult {
    if (auto resized = front_.set_size(name, size); !resized) return resized;
    window_event(WindowEvent{WindowEvent::Kind::Resized, name});
    return {};
  });
  if (!done) return core::fail(loop_ended());
  return *done;
}

void HostCore::set_page_load_handler(std::function<void(const PageLoadEvent&)> handler) {
  std::lock_guard lock(mutex_);
  page_loads_ = std::move(handler);
}

// ---- files on the user's behalf -----------------------------------------------------------------

void HostCore::script_panel(Json answer) {
  // Answers are consumed first in, first out. Each open or save panel takes the next one, whatever
  // kind of panel it was scripted for.
  std::lock_guard lock(mutex_);
  panel_script_.push_back(std::move(answer));
}

// Kept in a queue separate from panel answers and consumed only by share_picker.
void HostCore::script_share(Json choice) {
  std::lock_guard lock(mutex_);
  share_script_.push_back(std::move(choice));
}

// Every request is recorded for panels_json, then answered synchronously from the next scripted
// answer. A text answer picks one file, an array picks its text entries, and anything else,
// including no scripted answer, picks none. Example: ["a", "b"] for a single-file panel gives
// ["a"].
void HostCore::open_panel(std::string_view label, OpenPanelRequest request, OpenPanelAnswer done) {
  Json answer = nullptr;
  {
    std::lock_guard lock(mutex_);
    panels_.push_back(Json{{"label", label},
                           {"kind", "open"},
                           {"title", request.title},
                           {"filter", Json{{"name", request.filter_name}, {"extensions", request.extensions}}},
                           {"multiple", request.multiple}});
    if (!panel_script_.empty()) {
      answer = std::move(panel_script_.front());
      panel_script_.pop_front();
    }
  }
  std::vector<std::string> chosen;
  if (answer.is_string()) chosen.push_back(answer.get<std::string>());
  if (answer.is_array()) {
    for (const auto& item : answer)
      if (item.is_string()) chosen.push_back(item.get<std::string>());
  }
  // A panel that allows one file gives one, whatever the script says.
  if (!request.multiple && chosen.size() > 1) chosen.resize(1);
  done(std::move(chosen));
}

// An array answer is reduced to its first element. A non-text answer, or none at all, yields no
// path.
void HostCore::save_panel(std::string_view label, std::string suggested_name, SavePanelAnswer done) {
  Json answer = nullptr;
  {
    std::lock_guard lock(mutex_);
    panels_.push_back(Json{{"label", label}, {"kind", "save"}, {"suggestedName", suggested_name}});
    if (!panel_script_.empty()) {
      answer = std::move(panel_script_.front());
      panel_script_.pop_front();
    }
  }
  if (answer.is_array() && !answer.empty()) answer = answer.front();
  done(answer.is_string() ? std::optional<std::string>(answer.get<std::string>()) : std::nullopt);
}

// Records the path, the optional anchor and the offered services. A scripted choice is passed on
// only when it is text, with no check that it names an offered service.
void HostCore::share_picker(std::string_view label, std::string path, std::optional<PageRect> anchor,
                                std::vector<ShareItem> items, SharePickerAnswer done) {
  Json choice = nullptr;
  {
    std::lock_guard lock(mutex_);
    Json services = Json::array();
    for (const auto& item : items) services.push_back(Json{{"id", item.id}, {"title", item.title}});
    Json rect = nullptr;
    if (anchor) rect = Json{{"x", anchor->x}, {"y", anchor->y}, {"width", anchor->width}, {"height", anchor->height}};
    shares_.push_back(Json{{"label", label}, {"path", path}, {"anchor", rect}, {"services", services}});
    if (!share_script_.empty()) {
      choice = std::move(share_script_.front());
      share_script_.pop_front();
    }
  }
  done(choice.is_string() ? std::optional<std::string>(choice.get<std::string>()) : std::nullopt);
}

// Replaces the previous clipboard content as a whole. PNG bytes are stored base64-encoded, and the
// answer is always true.
void HostCore::clipboard_write_file(std::string path, std::optional<std::string> png, ClipboardAnswer done) {
  {
    std::lock_guard lock(mutex_);
    clipboard_ = Json{{"path", path}, {"fileUrl", core::file_url(path)}};
    if (png) clipboard_["png"] = core::base64_encode(*png);
  }
  done(true);
}

// Returns a copy of every request recorded so far.
Json HostCore::panels_json() {
  std::lock_guard lock(mutex_);
  return panels_;
}

Json HostCore::shares_json() {
  std::lock_guard lock(mutex_);
  return shares_;
}

Json HostCore::clipboard_json() {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

}  // namespace kestrovia::host

namespace kestrovia::host {

// Ids are unique. The item is created with main_ and kept in the map, and the caller gets a shared
// handle to the same object.
core::Result<std::shared_ptr<StatusItem>> HostCore::create_status_item(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (status_items_.contains(id)) return core::fail(core::AppError::shell(fmt::format("a status item {} exists already", id)));
  auto item = std::make_shared<StatusItem>(main_, id);
  status_items_.emplace(id, item);
  return item;
}

// Returns nullptr for an unknown id.
std::shared_ptr<StatusItem> HostCore::status_item(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = status_items_.find(id);
  return it == status_items_.end() ? nullptr : it->second;
}

// Only the item with id "main" is used. That item must accept the choice first; the id is then
// passed to the app menu handlers as if chosen from the menu.
core::VoidResult HostCore::choose_status_menu_item(const std::string& item) {
  auto main_item = status_item("main");
  if (!main_item) return core::fail(core::AppError::shell("there is no menu-bar item"));
  if (auto chosen = main_item->choose(item); !chosen) return chosen;
  choose_menu_item(item);
  return {};
}

// Returns JSON null when there is no "main" item.
Json HostCore::status_item_json() {
  auto main_item = status_item("main");
  return main_item ? main_item->view_json() : Json(nullptr);
}

// A missing notification service yields an empty list, not an error.
Json HostCore::notifications_json() {
  Json out = Json::array();
  if (!platform_.notifications) return out;
  for (const auto& n : platform_.notifications->shown()) {
    Json item = Json::object();
    item["id"] = n.identifier;
    item["title"] = n.title;
    item["body"] = n.body;
    item["category"] = n.category ? Json(*n.category) : Json(nullptr);
    item["sound"] = n.sound;
    item["passive"] = n.passive;
    item["payload"] = n.payload;
    out.push_back(std::move(item));
  }
  return out;
}

// Fails as unsupported without a notification service; otherwise the service's own result is
// returned.
core::VoidResult HostCore::click_notification(const std::string& id, const std::optional<std::string>& action) {
  if (!platform_.notifications) return core::fail(core::AppError::unsupported("there is no notification service"));
  return platform_.notifications->click(id, action);
}

}  // namespace kestrovia::host

namespace kestrovia::host {

// Runs change on the caller's thread under the lock, without a hop to the main loop. Returns false
// for an unknown label.
bool HostCore::update_record(std::string_view label, const std::function<void(WindowInfo&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  change(it->second.info);
  return true;
}

// Returns true only when the flag actually changes. Focusing clears every other window first,
// while unfocusing touches only this one. No focus stamp is written, so show's check does not see
// focus set this way.
bool HostCore::set_focused(std::string_view label, bool focused) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second.info.focused == focused) return false;
  if (focused)
    for (auto& [_, other] : windows_) other.info.focused = false;
  it->second.info.focused = focused;
  return true;
}

// Returns a copy, so callers can use it without holding the lock.
ShellPolicy HostCore::shell_policy() {
  std::lock_guard lock(mutex_);
  return policy_;
}

// A snapshot of the shared handles, taken under the lock.
std::vector<std::shared_ptr<StatusItem>> HostCore::status_items() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<StatusItem>> out;
  for (const auto& [_, item] : status_items_) out.push_back(item);
  return out;
}

}  // namespace kestrovia::host
