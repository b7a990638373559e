#pragma once

// Xlib's headers define macros (None, Status, Bool, Success...) that clash with ordinary names, so this
// header is only for the X11 backend's own sources.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"

namespace kestrovia::platform::x11 {

// One connection to the X server, used by one thread at a time. Each capture thread opens its own
// connection rather than sharing one under a lock: a frame grab never waits behind a window listing, and
// an XShm segment is attached to exactly one connection.
//
// X errors never end the process: a handler of our own records them for the connection's current trap
// (and logs the rest), and a lost server marks the connection broken instead of exiting.
class Connection {
 public:
  // `name` empty: the DISPLAY of the environment.
  static core::Result<std::unique_ptr<Connection>> open(const std::string& name = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ::Display* get() const { return display_; }
  ::Window root() const { return root_; }
  int screen() const { return screen_; }
  // The server went away: every later request is answered with nothing.
  bool broken() const { return broken_.load(); }

  // Runs `fn` and waits for the server to have handled its requests; the first X error they raised, or 0.
  // Nothing is sent to a server that is gone.
  template <class Fn>
  int trapped(Fn&& fn) {
    if (broken()) return BadImplementation;
    begin_trap();
    fn();
    return end_trap();
  }

  ::Atom atom(const char* name);

  // A window property as 32-bit items (CARDINAL, WINDOW, ATOM: Xlib hands them over as longs); none
  // when it is missing or of another format.
  std::optional<std::vector<unsigned long>> cardinals(::Window window, const char* property, ::Atom type);
  // A UTF8_STRING property; none when missing.
  std::optional<std::string> utf8(::Window window, const char* property);
  // The classic window name (STRING or COMPOUND_TEXT) as UTF-8.
  std::optional<std::string> wm_name(::Window window);

 private:
  friend int handle_x_error(::Display*, ::XErrorEvent*);
  friend void handle_io_exit(::Display*, void*);
  Connection() = default;
  void begin_trap();
  int end_trap();

  ::Display* display_ = nullptr;
  ::Window root_ = 0;
  int screen_ = 0;
  std::atomic<bool> broken_{false};
  int trap_depth_ = 0;
  int trapped_error_ = 0;
};

}  // namespace kestrovia::platform::x11
