#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "host/page_call.h"

namespace kestrovia::host::gtk {

// The body of a request, read whole from its stream; an empty body for no stream, nullopt when it could not
// be read. `expected`: the length the sender said it has (0 when it said none), only a hint of the room to
// make. Blocking: a drawn frame is megabytes.
std::optional<Bytes> read_whole_body(GInputStream* stream, std::size_t expected = 0);

// Reads the bodies of page calls on a thread of its own, one at a time in the order they were handed in, so
// the main thread never copies a frame's megabytes. Each answer is brought back through `post` (the owner's
// thread), in that same order, and there the stream is let go of: the web engine's body streams hold its
// request's data, which is the owner's thread's to release.
class BodyReader {
 public:
  using Post = std::function<bool(std::function<void()>)>;
  using Done = std::function<void(std::optional<Bytes>)>;

  explicit BodyReader(Post post);
  // Waits for the read under way; streams not yet read are let go of here, their answers never given.
  ~BodyReader();
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // Takes over `stream` (one reference; null reads as an empty body); `done` runs through `post`.
  // `expected` as for read_whole_body.
  void read(GInputStream* stream, std::size_t expected, Done done);

 private:
  struct Job {
    GInputStream* stream = nullptr;
    std::size_t expected = 0;
    Done done;
  };
  void run();

  Post post_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kestrovia::host::gtk
