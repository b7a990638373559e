#include "platform/linux/x11_global_shortcuts.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/numbers.h"
#include "platform/linux/x11_connection.h"

namespace kestrovia::platform {

namespace {

constexpr std::string_view kTarget = "kestrovia::x11";

struct NamedKey {
  const char* code;
  KeySym sym;
};

constexpr std::array kNamedKeys = {
    NamedKey{"Space", XK_space},
    NamedKey{"Tab", XK_Tab},
    NamedKey{"Enter", XK_Return},
    NamedKey{"Escape", XK_Escape},
    NamedKey{"Backspace", XK_BackSpace},
    NamedKey{"Delete", XK_Delete},
    NamedKey{"Insert", XK_Insert},
    NamedKey{"ArrowUp", XK_Up},
    NamedKey{"ArrowDown", XK_Down},
    NamedKey{"ArrowLeft", XK_Left},
    NamedKey{"ArrowRight", XK_Right},
    NamedKey{"Home", XK_Home},
    NamedKey{"End", XK_End},
    NamedKey{"PageUp", XK_Prior},
    NamedKey{"PageDown", XK_Next},
    NamedKey{"Minus", XK_minus},
    NamedKey{"Equal", XK_equal},
    NamedKey{"BracketLeft", XK_bracketleft},
    NamedKey{"BracketRight", XK_bracketright},
    NamedKey{"Backslash", XK_backslash},
    NamedKey{"Semicolon", XK_semicolon},
    NamedKey{"Quote", XK_apostrophe},
    NamedKey{"Backquote", XK_grave},
    NamedKey{"Comma", XK_comma},
    NamedKey{"Period", XK_period},
    NamedKey{"Slash", XK_slash},
    NamedKey{"PrintScreen", XK_Print},
    NamedKey{"Pause", XK_Pause},
    NamedKey{"ScrollLock", XK_Scroll_Lock},
    NamedKey{"NumpadAdd", XK_KP_Add},
    NamedKey{"NumpadSubtract", XK_KP_Subtract},
    NamedKey{"NumpadMultiply", XK_KP_Multiply},
    NamedKey{"NumpadDivide", XK_KP_Divide},
    NamedKey{"NumpadDecimal", XK_KP_Decimal},
    NamedKey{"NumpadEnter", XK_KP_Enter},
    NamedKey{"NumpadEqual", XK_KP_Equal},
    NamedKey{"IntlBackslash", XK_less},
    NamedKey{"ContextMenu", XK_Menu},
};

KeySym key_sym(const std::string& code) {
  if (code.size() == 4 && code.starts_with("Key")) return XK_a + (code[3] - 'A');
  if (code.size() == 6 && code.starts_with("Digit")) return XK_0 + (code[5] - '0');
  if (code.size() == 7 && code.starts_with("Numpad")) return XK_KP_0 + (code[6] - '0');
  if (code.size() >= 2 && code[0] == 'F' && code[1] >= '1' && code[1] <= '9') {
    // X names the function keys up to F35.
    auto n = core::parse_integer<int>(std::string_view(code).substr(1));
    return n && *n <= 35 ? static_cast<KeySym>(XK_F1 + (*n - 1)) : NoSymbol;
  }
  for (const auto& k : kNamedKeys) {
    if (code == k.code) return k.sym;
  }
  return NoSymbol;
}

unsigned modifier_mask(const Accelerator& keys) {
  unsigned mask = 0;
  if (keys.ctrl) mask |= ControlMask;
  if (keys.alt) mask |= Mod1Mask;
  if (keys.shift) mask |= ShiftMask;
  if (keys.super) mask |= Mod4Mask;
  return mask;
}

constexpr unsigned kMeaningful = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

}  // namespace

struct X11GlobalShortcuts::Impl {
  struct Grab {
    KeyCode code = 0;
    unsigned mods = 0;
    std::shared_ptr<std::function<void(bool)>> on_key;
    bool down = false;
  };

  std::unique_ptr<x11::Connection> x;
  std::mutex mutex;     // the connection and `grabs`
  std::mutex dispatch;  // held while handlers run, so a release waits for its handler to be done
  std::map<std::string, Grab> grabs;
  unsigned numlock = Mod2Mask;
  int wake = -1;
  std::atomic<bool> stopping{false};
  std::thread thread;

  // A round trip on the connection may have read events into Xlib's queue, where poll() cannot see them.
  void nudge() {
    std::uint64_t one = 1;
    if (write(wake, &one, sizeof one) < 0) core::log_warn(kTarget, "x11: the key thread could not be woken");
  }

  std::array<unsigned, 4> variants() const { return {0u, LockMask, numlock, LockMask | numlock}; }

  void find_numlock() {
    ::Display* d = x->get();
    KeyCode num = XKeysymToKeycode(d, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(d);
    if (!map) return;
    for (int m = 0; m < 8 && num != 0; ++m) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[m * map->max_keypermod + k] == num) numlock = 1u << m;
      }
    }
    XFreeModifiermap(map);
  }

  void ungrab(const Grab& g) {
    x->trapped([&] {
      for (unsigned v : variants()) XUngrabKey(x->get(), g.code, g.mods | v, x->root());
    });
  }

  // Reads what the server sent and hands each press and release of a grabbed combination to its handler.
  void pump() {
    struct Heard {
      std::shared_ptr<std::function<void(bool)>> on_key;
      bool pressed;
      ::Time time;
    };
    std::vector<Heard> heard;
    std::unique_lock lock(mutex);
    ::Display* d = x->get();
    while (!x->broken() && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != KeyPress && e.type != KeyRelease) continue;
      auto code = static_cast<KeyCode>(e.xkey.keycode);
      unsigned mods = e.xkey.state & kMeaningful;
      for (auto& [_, g] : grabs) {
        if (g.code != code) continue;
        if (e.type == KeyPress && g.mods == mods && !g.down) {
          g.down = true;
          heard.push_back({g.on_key, true, e.xkey.time});
        } else if (e.type == KeyRelease && g.down) {
          // The modifiers may already be up: a release is matched by its key alone.
          g.down = false;
          heard.push_back({g.on_key, false, e.xkey.time});
        }
      }
    }
    // Taken before the grabs' lock is let go, so that a release that follows waits for these handlers;
    // they run outside the grabs' lock.
    std::lock_guard running(dispatch);
    lock.unlock();
    for (auto& h : heard) {
      // The press's own time: what it opens comes forward as asked for then.
      KeyEventTime at(static_cast<std::uint32_t>(h.time));
      (*h.on_key)(h.pressed);
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "x11-keys");
    std::array<pollfd, 2> fds{pollfd{ConnectionNumber(x->get()), POLLIN, 0}, pollfd{wake, POLLIN, 0}};
    while (true) {
      pump();
      if (x->broken()) return;
      fds[0].revents = fds[1].revents = 0;
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        if (read(wake, &count, sizeof count) < 0 && errno != EAGAIN) return;
        if (stopping.load()) return;
      }
    }
  }
};

X11GlobalShortcuts::X11GlobalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

core::Result<std::shared_ptr<X11GlobalShortcuts>> X11GlobalShortcuts::open(const std::string& display) {
  auto x = x11::Connection::open(display);
  if (!x) return core::fail(x.error());
  auto impl = std::make_unique<Impl>();
  impl->x = std::move(*x);
  // A held key then repeats its press only, so a hold reads as one press and one release.
  XkbSetDetectableAutoRepeat(impl->x->get(), True, nullptr);
  impl->find_numlock();
  impl->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return core::fail(core::AppError::io_errno(errno));
  auto* raw = impl.get();
  std::shared_ptr<X11GlobalShortcuts> out(new X11GlobalShortcuts(std::move(impl)));
  raw->thread = std::thread([raw] { raw->run(); });
  return out;
}

X11GlobalShortcuts::~X11GlobalShortcuts() {
  impl_->stopping.store(true);
  impl_->nudge();
  if (impl_->thread.joinable()) impl_->thread.join();
  close(impl_->wake);
}

core::VoidResult X11GlobalShortcuts::grab(const Accelerator& keys, std::function<void(bool pressed)> on_key) {
  std::lock_guard lock(impl_->mutex);
  auto text = keys.text();
  if (impl_->grabs.contains(text)) return core::fail(core::AppError::shell("taken by another program"));
  if (impl_->x->broken()) return core::fail(core::AppError::shell("the X server has gone away"));
  KeySym sym = key_sym(keys.code);
  KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(impl_->x->get(), sym);
  if (code == 0) return core::fail(core::AppError::shell(fmt::format("no key {} on this keyboard", keys.code)));
  Impl::Grab g{code, modifier_mask(keys), std::make_shared<std::function<void(bool)>>(std::move(on_key)), false};
  // A window manager that holds a modifier's own key (the Super key that opens its menu) takes the keyboard
  // as soon as that key goes down: a combination with it is granted but never arrives.
  for (const auto& [mask, sym] : {std::pair{ControlMask, XK_Control_L}, std::pair{Mod1Mask, XK_Alt_L},
                                  std::pair{ShiftMask, XK_Shift_L}, std::pair{Mod4Mask, XK_Super_L}}) {
    if (!(g.mods & mask)) continue;
    const KeyCode modifier = XKeysymToKeycode(impl_->x->get(), sym);
    if (modifier == 0) continue;
    ::Display* d = impl_->x->get();
    const ::Window root = impl_->x->root();
    const int held = impl_->x->trapped([&] { XGrabKey(d, modifier, 0, root, False, GrabModeAsync, GrabModeAsync); });
    if (held == 0) {
      XUngrabKey(d, modifier, 0, root);
    } else if (held == BadAccess) {
      return core::fail(core::AppError::shell("taken by another program"));
    }
  }
  int error = impl_->x->trapped([&] {
    for (unsigned v : impl_->variants()) {
      XGrabKey(impl_->x->get(), g.code, g.mods | v, impl_->x->root(), False, GrabModeAsync, GrabModeAsync);
    }
  });
  if (error != 0) {
    // Some variants may have been granted before the refusal: none may stay behind.
    impl_->ungrab(g);
    if (error == BadAccess) return core::fail(core::AppError::shell("taken by another program"));
    return core::fail(core::AppError::shell(fmt::format("the X server refused the key grab (error {})", error)));
  }
  impl_->grabs.emplace(std::move(text), std::move(g));
  impl_->nudge();
  return {};
}

void X11GlobalShortcuts::release(const Accelerator& keys) {
  std::unique_lock lock(impl_->mutex);
  auto it = impl_->grabs.find(keys.text());
  if (it == impl_->grabs.end()) return;
  impl_->ungrab(it->second);
  impl_->grabs.erase(it);
  impl_->nudge();
  lock.unlock();
  // A press read just before the release may still be on its way to the handler.
  std::lock_guard done(impl_->dispatch);
}

}  // namespace kestrovia::platform
