#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <thread>

// A connection to a private message bus whose main loop runs on a thread of its own; optionally it serves
// one object from an introspection document and owns a bus name. A fake service that keeps one as its last
// member has it gone (its loop stopped, no call arriving any more) before its other members go.
namespace kestrovia::linux_test {

// A main context of its own, run by a loop on a thread of its own from start() until stop() (or until it
// goes). What is registered with the context pushed as the thread's default is dispatched there.
class BusLoop {
 public:
  BusLoop();
  ~BusLoop();
  BusLoop(const BusLoop&) = delete;
  BusLoop& operator=(const BusLoop&) = delete;

  GMainContext* context() const { return context_; }
  void start();
  // Quits the loop and waits for its thread; nothing is dispatched here any more.
  void stop();

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

class BusService {
 public:
  struct Served {
    const char* introspection;  // a node with the object's one interface
    const char* object_path;
    const char* bus_name;
    GDBusInterfaceMethodCallFunc on_call;  // called on the service's thread
    void* user_data;
  };

  BusService(const std::string& address, std::optional<Served> served);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  GDBusConnection* connection() const { return connection_; }
  // The context the service's calls are dispatched in.
  GMainContext* context() const { return loop_.context(); }
  // Stops the service's loop, keeping its connection open until it goes.
  void stop() { loop_.stop(); }
  // Takes `bus_name` (waits for the bus's answer); whether this connection owns it now.
  bool own_name(const char* bus_name);
  // Connected, and the owner of the served bus name when one was asked for.
  bool ok() const { return connection_ != nullptr && (!served_ || owns_name_); }

 private:
  BusLoop loop_;
  GDBusConnection* connection_ = nullptr;
  bool served_ = false;
  bool owns_name_ = false;
};

}  // namespace kestrovia::linux_test
