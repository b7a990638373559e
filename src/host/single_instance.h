#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/paths.h"

namespace kestrovia::host {

// One running copy per user. The first copy listens on a private Unix socket (mode 0600 inside a 0700
// folder); a later launch hands its arguments and working folder to it and ends.
class SingleInstance {
 public:
  struct Message {
    std::vector<std::string> args;
    std::string cwd;
    // The desktop's activation token for the launch (XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID): the
    // window the running copy opens for it comes forward with it. Empty when the launch had none.
    std::string activation;
    bool operator==(const Message&) const = default;
  };
  using Handler = std::function<void(Message)>;

  // The outcome of a launch: either this copy now owns the socket, or a running copy took the message.
  struct Claim {
    std::unique_ptr<SingleInstance> owner;  // null when handed over
    bool handed_over() const { return owner == nullptr; }
  };

  // $XDG_RUNTIME_DIR/com.kestrovia.desktop/instance.sock, or the data folder's "instance" subfolder when
  // there is no runtime folder.
  static std::filesystem::path socket_path(const core::Paths& paths);

  // Hands `mine` to a copy that listens on `socket`, or binds and listens there. Accepting begins with
  // serve(); launches until then wait in the socket's backlog.
  static core::Result<Claim> claim(const std::filesystem::path& socket, const Message& mine);

  // The message as it travels: one JSON object {"args": [...], "cwd": "..."} on one line, with
  // "activation": "..." when there is one.
  static std::string encode(const Message& message);
  // nullopt for anything that is not exactly that shape.
  static std::optional<Message> decode(std::string_view line);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts the thread that accepts launches; each well-formed message of a peer of the same user reaches
  // the handler on that thread.
  core::VoidResult serve(Handler handler);
  // Stops accepting, joins the thread and removes the socket file (when it is still the one bound here).
  void stop();

  const std::filesystem::path& path() const { return path_; }

 private:
  SingleInstance() = default;
  void accept_loop();
  // Hands a message read whole (up to its line feed) to the handler; a malformed one is refused.
  void deliver(std::string_view data);

  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::mutex mutex_;
  Handler handler_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace kestrovia::host
