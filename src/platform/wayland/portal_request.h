#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Requests to the desktop portal (org.freedesktop.portal.Desktop) over GIO D-Bus. A portal method that
// may put a dialog before the person answers at once with a request object; the real answer comes later
// as that object's Response signal. The object's path follows from the caller's unique name and the
// handle token the caller chose, so the signal is subscribed before the call and cannot be missed.
namespace kestrovia::platform::portal {

inline constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
inline constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";

// What the person reads when the portal's dialog was refused or dismissed: the capture feature counts a
// text with "permission" or "declined" in it as a refused permission.
inline constexpr std::string_view kDeclined = "Screen capture permission was declined in the desktop's dialog.";
// The portal ended the request on its own (response 2), or failed it.
inline constexpr std::string_view kPortalFailed = "The desktop portal could not start the screen capture.";

// The window the portal's dialogs belong to, as the portals name one ("x11:<hex id>"), or empty for none.
// A desktop shows a dialog with a parent over that window. The provider is asked on the thread that asks for a
// dialog, so it must not wait for the window host's thread.
void set_dialog_parent_provider(std::function<std::string()> provider);
std::string dialog_parent();

// An owned GVariant reference.
struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// An answer of the portal, or the sentence of its failure.
template <class T>
using Answer = std::expected<T, std::string>;

// One connection to the session bus, with a main context of its own: requests block the calling thread
// (never the main thread) until their Response arrives, the portal refuses, or their bound passes.
// Used by one thread at a time.
class Bus {
 public:
  // None when there is no session bus.
  static std::shared_ptr<Bus> connect(std::string* why_not = nullptr);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  GDBusConnection* connection() const { return connection_; }
  // The context the bus's signals and answers are dispatched on.
  GMainContext* context() const { return context_; }
  // The request object's path for a handle token.
  std::string request_path(std::string_view token) const;
  // The path a session object gets for a session handle token.
  std::string session_path(std::string_view token) const;
  // A token not used before by this process.
  static std::string new_token(std::string_view prefix);

  // Calls `method` of `interface` on the portal; `make_parameters` builds its parameters for the handle
  // token it is given (to be put under "handle_token" of the call's options). Waits at most `bound` for
  // the Response: 0 gives the results (a{sv}), 1 (the person refused or dismissed the dialog) kDeclined,
  // anything else kPortalFailed; a bus error gives its message; no answer in time gives a sentence that
  // says the portal did not answer (the request is closed then).
  Answer<Variant> request(const char* interface, const char* method,
                          const std::function<GVariant*(const std::string& token)>& make_parameters,
                          std::chrono::milliseconds bound, GUnixFDList* fds = nullptr);
  // A method answered at once (no request object); the reply tuple and the file descriptors it carried.
  Answer<Variant> call(const char* interface, const char* method, GVariant* parameters, std::chrono::milliseconds bound,
                       GUnixFDList** out_fds = nullptr);
  // A property of a portal interface; none when the interface or the property is missing.
  std::optional<Variant> property(const char* interface, const char* name);
  // Any thread: a request that waits, and every later one, stops waiting and fails, so that the thread
  // using the bus can end while a dialog is still open.
  void abandon();

 private:
  Bus() = default;
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  std::string sender_;  // the unique name, ':' dropped and '.' as '_'
  std::atomic<bool> abandoned_{false};
};

}  // namespace kestrovia::platform::portal
