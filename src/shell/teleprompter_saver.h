#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app_error.h"
#include "host/app.h"
#include "page_api/windows.h"

namespace kestrovia::shell {

using namespace page_api;

// An unbounded channel of teleprompter frames with one sender and one receiver. Sending fails once the
// receiver has gone; the receiver learns that the sender has gone once the queue is empty.
class FrameChannel {
 public:
  enum class Wait { Frame, TimedOut, Closed };

  bool send(const Frame& frame);
  // Blocks until a frame comes or the sender has gone.
  std::optional<Frame> receive();
  // Waits at most `quiet` for a frame.
  Wait receive_for(std::chrono::milliseconds quiet, Frame& out);
  void close_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Frame> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// Keeps the teleprompter's frame while it is moved or resized: the first frame starts a
// `teleprompter-frame` thread, later frames go through its channel, and the thread saves the last
// frame once the window has rested. Closing the teleprompter ends the thread.
class TeleprompterSaver {
 public:
  // Where a rested frame goes: the settings store's teleprompter frames, under the name of the display
  // that holds the frame's centre. Set once at start-up by the store's owner; until then frames are
  // followed but not kept.
  using StoreFrame = std::function<core::VoidResult(const std::string& display, const Frame& frame)>;

  ~TeleprompterSaver();

  void set_store(StoreFrame store);
  // Hands one frame to the running saver, starting one when none runs (or the last one has ended).
  void send(host::App& app, const Frame& frame);
  // The teleprompter has gone: its saver ends once it has saved what it holds.
  void close();
  // Closes and joins every saver thread; the application calls it when it shuts down.
  void stop();

  // How many saver threads were started so far.
  int started() const { return started_.load(); }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_finished_locked();

  std::mutex mutex_;
  std::shared_ptr<FrameChannel> sender_;  // the slot
  std::vector<Worker> workers_;
  std::shared_ptr<const StoreFrame> store_;
  std::atomic<int> started_{0};
};

// The body of a saver thread: takes frames until the window rests for `quiet`, then stores the last one.
void teleprompter_frame_saver(FrameChannel& frames, host::App& app, std::chrono::milliseconds quiet,
                              const TeleprompterSaver::StoreFrame& store);

}  // namespace kestrovia::shell
