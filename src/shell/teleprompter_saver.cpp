/*
 * Records where the teleprompter window rests. Each `TeleprompterSaver::send` pushes a frame into
 * the current `FrameChannel`. When there is no channel, or its thread has already ended, it starts
 * a thread with a fresh channel instead. That thread collects frames until none arrives for
 * `quiet`, then stores the last one under the display holding its centre. It repeats this until
 * its sender is closed. `close` and `stop` close the sender. `stop` also joins every thread, and
 * finished threads are joined whenever a new one starts.
 */
#include "shell/teleprompter_saver.h"

#include "core/log.h"
#include "core/runtime.h"
#include "page_api/display_frames.h"
#include "page_api/flags.h"

namespace kestrovia::shell {

using namespace page_api;

namespace {
constexpr const char* kTarget = "kestrovia_lib::teleprompter";
}

// ---- the channel --------------------------------------------------------------------------------

bool FrameChannel::send(const Frame& frame) {
  {
    std::lock_guard lock(mutex_);
    // When the saver thread has already closed its end, the frame is not queued. The false result
    // makes `TeleprompterSaver::send` start a new thread.
    if (receiver_gone_) return false;
    queue_.push_back(frame);
  }
  // The notify comes after the lock is released, so the woken receiver does not block straight
  // away on the mutex.
  ready_.notify_one();
  return true;
}

std::optional<Frame> FrameChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !queue_.empty() || sender_gone_; });
  // An empty queue on waking means the sender has gone. Frames queued before `close_sender` are
  // still handed out first.
  if (queue_.empty()) return std::nullopt;
  Frame f = queue_.front();
  queue_.pop_front();
  return f;
}

FrameChannel::Wait FrameChannel::receive_for(std::chrono::milliseconds quiet, Frame& out) {
  std::unique_lock lock(mutex_);
  // The predicate form returns false only when `quiet` ran out with no frame queued and the sender
  // still present.
  if (!ready_.wait_for(lock, quiet, [this] { return !queue_.empty() || sender_gone_; })) return Wait::TimedOut;
  if (queue_.empty()) return Wait::Closed;
  out = queue_.front();
  queue_.pop_front();
  return Wait::Frame;
}

void FrameChannel::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
  }
  ready_.notify_all();
}

void FrameChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  // From here on `send` answers false, which is how the slot learns that this thread has ended.
  receiver_gone_ = true;
  queue_.clear();
}

// ---- the saver thread ---------------------------------------------------------------------------

void teleprompter_frame_saver(FrameChannel& frames, host::App& app, std::chrono::milliseconds quiet,
                              const TeleprompterSaver::StoreFrame& store) {
  // Each pass handles one burst of moves or resizes. `receive` returning nothing ends the thread
  // without saving.
  while (auto first = frames.receive()) {
    Frame last = *first;
    FrameChannel::Wait wait;
    // Every frame that arrives within `quiet` replaces `last`. For example, with a quiet of 500 ms
    // and frames at 0, 100 and 200 ms, the 200 ms frame is stored at about 700 ms.
    while ((wait = frames.receive_for(quiet, last)) == FrameChannel::Wait::Frame) {
    }
    // The window has rested (or has gone, in which case its last place is kept all the same).
    auto display = display_at(monitor_frames(app), last.x + last.w / 2, last.y + last.h / 2);
    // With no display at the centre, or no store set, the frame is dropped without a log.
    if (display && store) {
      if (auto saved = store(display->name, last); !saved) {
        core::log_warn(kTarget, "teleprompter: could not save its frame: {}", saved.error().message);
      }
    }
    // A timeout goes back to blocking for the next burst. Only a closed sender with an empty queue
    // ends the loop.
    if (wait == FrameChannel::Wait::Closed) break;
  }
}

// ---- the slot -----------------------------------------------------------------------------------

TeleprompterSaver::~TeleprompterSaver() { stop(); }

void TeleprompterSaver::set_store(StoreFrame store) {
  std::lock_guard lock(mutex_);
  store_ = std::make_shared<const StoreFrame>(std::move(store));
}

void TeleprompterSaver::send(host::App& app, const Frame& frame) {
  std::lock_guard lock(mutex_);
  if (sender_ && sender_->send(frame)) return;

  // Joining happens only here, just before a new thread starts.
  reap_finished_locked();
  auto channel = std::make_shared<FrameChannel>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto quiet = shell_timings(app).teleprompter_quiet;
  // A thread keeps the store it was started with. One started before `set_store` follows frames
  // but never saves them.
  auto store = store_;
  try {
    // `app` is captured by reference, so it must outlive the thread; `stop` joins it.
    std::thread thread([channel, done, store, quiet, &app] {
      core::set_thread_name("tprompter-frame");
      teleprompter_frame_saver(*channel, app, quiet, store ? *store : StoreFrame{});
      // The receiver is closed before `done` is set. From then on, a send on this channel fails
      // and starts a new thread instead of queueing into a channel nobody reads.
      channel->close_receiver();
      done->store(true);
    });
    workers_.push_back({std::move(thread), done});
  } catch (const std::system_error& e) {
    // This frame is lost; the next one tries again.
    core::log_warn(kTarget, "teleprompter: could not start the frame saver: {}", e.what());
    return;
  }
  ++started_;
  // The new thread blocks in `receive` until this first frame arrives.
  channel->send(frame);
  if (sender_) sender_->close_sender();
  sender_ = std::move(channel);
}

void TeleprompterSaver::close() {
  std::lock_guard lock(mutex_);
  if (sender_) sender_->close_sender();
  sender_.reset();
}

void TeleprompterSaver::stop() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    if (sender_) sender_->close_sender();
    sender_.reset();
    // The threads are joined after the lock is released, so concurrent `send` and `close` calls do
    // not wait behind the joins.
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void TeleprompterSaver::reap_finished_locked() {
  // Savers end on their own once their channel has no sender; their threads are joined here, on the
  // next start, so that a long session does not collect them.
  for (auto it = workers_.begin(); it != workers_.end();) {
    // `done` is the thread's last step, so this join returns promptly.
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kestrovia::shell
