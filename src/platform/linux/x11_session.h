#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/app_error.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_grabber.h"

namespace kestrovia::platform::x11 {

// The capture facility's own connection for short requests (listings, stills, icons, the pointer),
// used under a lock by whichever thread asks; a lost server is reconnected on the next request. Each
// running stream reads its frames through a connection of its own instead.
class Session {
 public:
  explicit Session(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // Runs fn(connection, grabber) under the lock; an error when the server cannot be reached.
  template <class Fn>
  auto with(Fn&& fn) -> core::Result<decltype(fn(std::declval<Connection&>(), std::declval<Grabber&>()))> {
    std::lock_guard lock(mutex_);
    if (connection_ && connection_->broken()) {
      grabber_.reset();
      connection_.reset();
    }
    if (!connection_) {
      auto opened = Connection::open(name_);
      if (!opened) return core::fail(opened.error());
      connection_ = std::move(*opened);
      grabber_ = std::make_unique<Grabber>(*connection_);
    }
    if constexpr (std::is_void_v<decltype(fn(*connection_, *grabber_))>) {
      fn(*connection_, *grabber_);
      return {};
    } else {
      return fn(*connection_, *grabber_);
    }
  }

  // The desktop as it is now; it is also kept as the latest snapshot.
  core::Result<Desktop> desktop() {
    auto read = with([](Connection& c, Grabber&) { return read_desktop(c); });
    if (read) {
      std::lock_guard lock(last_mutex_);
      last_ = *read;
    }
    return read;
  }
  std::optional<Desktop> last_desktop() {
    std::lock_guard lock(last_mutex_);
    return last_;
  }

 private:
  const std::string name_;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<Grabber> grabber_;
  std::mutex last_mutex_;
  std::optional<Desktop> last_;
};

}  // namespace kestrovia::platform::x11
