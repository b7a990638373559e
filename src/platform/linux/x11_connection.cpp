#include "platform/linux/x11_connection.h"

#include <X11/Xatom.h>

#include <cstdlib>
#include <mutex>

#include "core/log.h"

namespace kestrovia::platform::x11 {

int handle_x_error(::Display* display, ::XErrorEvent* event);
void handle_io_exit(::Display* display, void* data);

namespace {

constexpr std::string_view kTarget = "kestrovia::x11";

// The handler is process-wide while traps are per connection: connections register themselves so the
// handler can find whose request failed.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::vector<Connection*>& registry() {
  static std::vector<Connection*> r;
  return r;
}

Connection* find_connection(::Display* display) {
  for (auto* c : registry()) {
    if (c->get() == display) return c;
  }
  return nullptr;
}

int handle_io_error(::Display*) {
  // Xlib calls the exit handler next; ours keeps the process alive.
  return 0;
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Xlib 1.8 is thread-safe by default; asking again costs nothing and covers older builds.
    XInitThreads();
    XSetErrorHandler(handle_x_error);
    XSetIOErrorHandler(handle_io_error);
  });
}

}  // namespace

int handle_x_error(::Display* display, ::XErrorEvent* event) {
  std::lock_guard lock(registry_mutex());
  if (auto* c = find_connection(display); c && c->trap_depth_ > 0) {
    if (c->trapped_error_ == 0) c->trapped_error_ = event->error_code;
    return 0;
  }
  char text[160] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  core::log_debug(kTarget, "x11: unexpected error {} (request {}.{}, resource 0x{:x})", text, event->request_code,
                  event->minor_code, event->resourceid);
  return 0;
}

void handle_io_exit(::Display* display, void* data) {
  auto* c = static_cast<Connection*>(data);
  if (!c->broken_.exchange(true)) core::log_warn(kTarget, "x11: the connection to {} was lost", DisplayString(display));
}

core::Result<std::unique_ptr<Connection>> Connection::open(const std::string& name) {
  install_handlers();
  ::Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) {
    const char* env = std::getenv("DISPLAY");
    return core::fail(core::AppError::unsupported(
        fmt::format("the X server {} cannot be opened", name.empty() ? (env ? env : "(no DISPLAY)") : name)));
  }
  std::unique_ptr<Connection> c(new Connection());
  c->display_ = display;
  c->screen_ = DefaultScreen(display);
  c->root_ = RootWindow(display, c->screen_);
  XSetIOErrorExitHandler(display, handle_io_exit, c.get());
  std::lock_guard lock(registry_mutex());
  registry().push_back(c.get());
  return c;
}

Connection::~Connection() {
  {
    std::lock_guard lock(registry_mutex());
    std::erase(registry(), this);
  }
  // After the server was lost Xlib's state for the display is spent: closing it waits forever on its
  // internal lock. The little memory it holds is let go instead.
  if (display_ && !broken()) XCloseDisplay(display_);
}

void Connection::begin_trap() {
  if (trap_depth_++ == 0) {
    XSync(display_, False);  // errors of earlier requests are not this trap's
    std::lock_guard lock(registry_mutex());
    trapped_error_ = 0;
  }
}

int Connection::end_trap() {
  // A request of the trap may have found the server gone; Xlib's state is spent then.
  if (!broken()) XSync(display_, False);
  std::lock_guard lock(registry_mutex());
  const int error = broken() ? BadImplementation : trapped_error_;
  if (--trap_depth_ == 0) trapped_error_ = 0;
  return error;
}

::Atom Connection::atom(const char* name) {
  return XInternAtom(display_, name, False);
}

std::optional<std::vector<unsigned long>> Connection::cardinals(::Window window, const char* property, ::Atom type) {
  ::Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int error = trapped([&] {
    if (XGetWindowProperty(display_, window, atom(property), 0, 1 << 24, False, type, &actual, &format, &count, &after,
                           &data) != Success) {
      data = nullptr;
    }
  });
  std::optional<std::vector<unsigned long>> out;
  if (error == 0 && data && actual == type && format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.emplace(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::optional<std::string> Connection::utf8(::Window window, const char* property) {
  ::Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const ::Atom type = atom("UTF8_STRING");
  int error = trapped([&] {
    if (XGetWindowProperty(display_, window, atom(property), 0, 1 << 16, False, type, &actual, &format, &count, &after,
                           &data) != Success) {
      data = nullptr;
    }
  });
  std::optional<std::string> out;
  if (error == 0 && data && actual == type && format == 8) out.emplace(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return out;
}

std::optional<std::string> Connection::wm_name(::Window window) {
  XTextProperty text{};
  std::optional<std::string> out;
  int error = trapped([&] {
    if (!XGetWMName(display_, window, &text)) text.value = nullptr;
  });
  if (error == 0 && text.value) {
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(display_, &text, &list, &count) >= Success && list && count > 0) {
      out = std::string(list[0]);
    }
    if (list) XFreeStringList(list);
  }
  if (text.value) XFree(text.value);
  return out;
}

}  // namespace kestrovia::platform::x11
