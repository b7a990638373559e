#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// What the fake desktop portals of the tests share: one portal interface served at the portal's object on
// the connection that owns the portal's name, its session objects (CreateSession, Session.Close), request
// paths and Response signals, the dialog's scripted answers with the restore tokens that spare it, and the
// compositor's (mutter's) streams that their Start answers carry.
namespace kestrovia::linux_test {

inline constexpr char kFakePortalPath[] = "/org/freedesktop/portal/desktop";

class FakePortal {
 public:
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // Whether the interface is served.
  bool ok() const { return object_ != 0; }
  // The person refuses the next dialogs while this is set.
  void set_refusing(bool refuse) { refusing_ = refuse; }
  // The dialog never answers while this is set.
  void set_silent(bool silent) { silent_ = silent; }
  // The person takes their time, as in a real desktop's dialog: while this is set, the next dialogs wait
  // unanswered until release_dialogs() approves them.
  void set_holding(bool hold) { holding_ = hold; }
  // Dialogs waiting for the person now.
  int held() const;
  void release_dialogs();
  // Dialogs shown (no valid restore token), and those a token spared.
  int dialogs() const { return dialogs_; }
  int restored() const { return restored_; }
  // Sessions the application has not closed, and all it made (CreateSession calls).
  int open_sessions() const;
  int sessions_created() const { return created_; }

 protected:
  // `interface` with CreateSession, its other `members` (introspection XML) and its `properties` (all
  // uint32); its sessions are org.freedesktop.portal.Session objects.
  FakePortal(const char* interface, const std::string& members, std::map<std::string, std::uint32_t> properties);
  virtual ~FakePortal();

  // Serves the interface at the portal's object on `connection` (which owns, or will own, the portal's
  // name), its calls dispatched in `context`, which a loop started before runs on a thread of its own.
  void serve(GDBusConnection* connection, GMainContext* context);
  // Serves nothing more: the interface's and the sessions' objects go. A derived fake calls it first
  // when it goes, so that no call reaches what it is ending.
  void stop_serving();

  // A method of the interface other than CreateSession, on the thread of the context it is served in.
  virtual void on_call(const std::string& sender, const char* method, GVariant* parameters,
                       GDBusMethodInvocation* invocation) = 0;
  // A session made (CreateSession) or closed (its object is gone already); what the fake keeps of it.
  virtual void on_session_created(const std::string& /*path*/, const std::string& /*owner*/) {}
  virtual void on_session_closed(const std::string& /*path*/) {}

  bool has_session(const std::string& path) const;

  // A method's introspection XML: its arguments' types in, and the one out when it answers something.
  static std::string method(const char* name, std::initializer_list<const char*> in, const char* out = nullptr);

  // The request object the caller's handle token names; the call is answered with it when `invocation`
  // is given.
  static std::string request_path(const std::string& sender, GVariant* options,
                                  GDBusMethodInvocation* invocation = nullptr);
  // A string option; empty when missing.
  static std::string option(GVariant* options, const char* key);
  static GVariant* empty_results();
  // The Response of a request (empty results when none are given).
  void respond(const std::string& destination, const std::string& request, std::uint32_t code,
               GVariant* results = nullptr) const;

  bool refusing() const { return refusing_; }
  bool silent() const { return silent_; }
  // What the person does with the dialog of `sender`'s `request` that `token` may spare: nothing while
  // silent; else the token is used up (a restore) or the dialog shows and is refused (the Response says
  // so), held, or accepted as scripted. `accept` answers a request accepted or restored.
  void dialog(const std::string& token, const std::string& sender, const std::string& request,
              std::function<void()> accept);
  // A new restore token, good for one restore.
  std::string new_token(const std::string& prefix);

  // Runs `work` on a thread of its own with a main context of its own as its default (the compositor's side
  // of a Start), joined when the fake goes.
  void in_background(std::function<void(GMainContext* context)> work);
  void join_background();

  GDBusConnection* connection_ = nullptr;

 private:
  static void dispatch(GDBusConnection*, const char* sender, const char* path, const char* interface,
                       const char* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                            gpointer data);

  // CreateSession: the session object at the path the caller's token names, the call answered with its
  // request and the Response giving session_handle.
  void create_session(const std::string& sender, GVariant* parameters, GDBusMethodInvocation* invocation);

  GDBusNodeInfo* node_ = nullptr;
  const std::map<std::string, std::uint32_t> properties_;
  guint object_ = 0;
  std::atomic<bool> refusing_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> holding_{false};
  std::atomic<int> dialogs_{0};
  std::atomic<int> restored_{0};
  std::atomic<int> created_{0};

  mutable std::mutex mutex_;
  std::map<std::string, guint> sessions_;    // session path -> its object
  std::set<std::string> tokens_;             // restore tokens given and not yet used
  std::vector<std::function<void()>> held_;  // the accepts of the dialogs held
  int next_token_ = 0;
  std::vector<std::thread> background_;
};

// Calls to mutter's own D-Bus API, which the fake portals serve their sessions from.
namespace mutter {

// A call answered at once; false on an error (printed). `out` takes the reply.
bool call(GDBusConnection* m, const char* name, const std::string& path, const char* interface, const char* method,
          GVariant* parameters, GVariant** out = nullptr);
// The object path a call answers ("(o)"); empty on an error.
std::string call_for_path(GDBusConnection* m, const char* name, const std::string& path, const char* interface,
                          const char* method, GVariant* parameters);
// The PipeWire node of a screencast stream, announced once `start` has started its session; none when
// `start` fails or the node does not come. Runs on a thread with `context` as its default.
std::optional<std::uint32_t> stream_node(GDBusConnection* m, GMainContext* context, const std::string& stream,
                                         const std::function<bool()>& start);
// Adds a stream of a Start's results (a(ua{sv})): its node, and its place and size as mutter says.
void add_stream(GDBusConnection* m, const std::string& stream, std::uint32_t node, GVariantBuilder* streams);

}  // namespace mutter

}  // namespace kestrovia::linux_test
