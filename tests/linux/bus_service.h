#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <thread>

// A connection to a private message bus whose main loop runs on a thread of its own; optionally it serves
// one object from an introspection document and owns a bus name. A fake service that keeps one as its last
// member has it gone (its loop stopped, no call arriving any more) before its other members go.
namespace kestrovia::linux_test {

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
  // Connected, and the owner of the served bus name when one was asked for.
  bool ok() const { return connection_ != nullptr && (!served_ || owns_name_); }

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  bool served_ = false;
  bool owns_name_ = false;
};

}  // namespace kestrovia::linux_test
