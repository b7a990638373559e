/*
 * Holds the process-wide parts of the scrolling capture: the row limit, the one-message channel
 * from a worker to the finishing task, the registry of worker threads, the Auto-Scroll speed read
 * from the environment, and the naming and sweeping of strip files. Workers go through
 * start_worker, which first joins those that have ended, and shutdown sets every stop flag to 2
 * (cancel) before joining them all. ResultChannel pairs one send with one receive or a
 * drop_receiver; after the drop, a late result is destroyed inside send instead of being stored.
 * scroll_setup sweeps old strips before any capture exists, and scroll_teardown ends Auto-Scroll
 * before the workers.
 */
#include "scroll/scroll_capture.h"

#include "core/log.h"
#include "scroll/auto_scroll.h"
#include "scroll/strip_writer.h"

#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace kestrovia::scroll {

std::uint32_t row_limit(std::optional<std::uint32_t> max_height) {
  if (!max_height || *max_height >= kMaxRows) return kMaxRows;
  if (*max_height == 0) return 1;
  return *max_height;
}

void ResultChannel::send(WorkerResult result) {
  std::unique_lock lock(mutex_);
  // Set even when the result is thrown away, so the flag records that the one message has gone.
  sent_ = true;
  if (receiver_gone_) {
    lock.unlock();
    return;  // `result` goes here, and its strip file with it
  }
  value_ = std::move(result);
  // Unlocked before notifying, so a woken receiver does not block at once on the mutex still held
  // here.
  lock.unlock();
  cv_.notify_all();
}

std::optional<WorkerResult> ResultChannel::receive(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return sent_; };
  if (deadline) {
    if (!cv_.wait_until(lock, *deadline, ready)) return std::nullopt;
  } else {
    cv_.wait(lock, ready);
  }
  // A second receive after the value was taken, or one that follows drop_receiver, finds the flag
  // set but no value and answers none.
  if (!value_) return std::nullopt;
  auto out = std::move(value_);
  value_.reset();
  return out;
}

void ResultChannel::drop_receiver() {
  // The taken result is destroyed at the end of the function, after the lock is released, so its
  // destructor (which deletes the strip file) runs outside the mutex.
  std::optional<WorkerResult> dropped;
  {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    dropped = std::move(value_);
    value_.reset();
  }
}

core::VoidResult ScrollCapture::start_worker(std::function<void()> body,
                                             std::shared_ptr<std::atomic<std::uint8_t>> stop) {
  std::vector<std::thread> ended;
  std::lock_guard lock(workers_mutex_);
  // Reaps only workers whose body has returned; running ones stay in the list.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      ended.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& t : ended) t.join();  // they have returned already: the joins do not wait
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([body = std::move(body), done] {
      pthread_setname_np(pthread_self(), "scroll-capture");
      body();
      // Set after the body returns, so a thread seen as done has nothing left but to exit.
      done->store(true);
    });
    workers_.push_back({std::move(thread), done, std::move(stop)});
  } catch (const std::system_error& e) {
    return core::fail(core::AppError::io(e.code()));
  }
  return {};
}

void ScrollCapture::shutdown() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers.swap(workers_);
  }
  // Every worker is told to cancel before any join, so they wind down together and not one after
  // another.
  for (auto& w : workers) w.stop->store(2);
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

core::Result<std::shared_ptr<ScrollShared>> running_capture(ScrollCapture& capture) {
  std::lock_guard lock(capture.mutex);
  if (!capture.slot) return core::fail(core::AppError::invalid("no scrolling capture is running"));
  return capture.slot->shared;
}

std::pair<double, std::optional<std::string>> capture_scroll_speed() {
  constexpr double kDefault = 0.7;
  const char* raw = std::getenv("KESTROVIA_SCROLL_SPEED");
  if (!raw) return {kDefault, std::nullopt};
  std::string_view text(raw);
  const auto space = std::string_view(" \t\n\r\f\v");
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {kDefault, std::nullopt};
  // Trimmed, e.g. " 1.5\n" becomes "1.5".
  text = text.substr(first, text.find_last_not_of(space) - first + 1);
  // A plain decimal number: digits, one point, an optional sign and exponent; no words ("inf", "nan").
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9')
      digit = true;
    else if (c != '.' && c != '+' && c != '-' && c != 'e' && c != 'E')
      return {kDefault, std::nullopt};
  }
  if (!digit) return {kDefault, std::nullopt};
  std::string owned(text);
  char* end = nullptr;
  const double value = std::strtod(owned.c_str(), &end);
  // Requires strtod to consume the whole text: "1.2.3" passes the character check, but parsing
  // stops after "1.2", so the default is used; "0" and negatives fall back too.
  if (end != owned.c_str() + owned.size() || !std::isfinite(value) || value <= 0) return {kDefault, std::nullopt};
  return {value, std::string("set when it ran")};
}

std::filesystem::path strip_path_in(const std::filesystem::path& cache_dir) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // Two captures started within one millisecond (the first still ending) must not share a strip.
  static std::atomic<std::int64_t> last{-1};
  std::int64_t ms = now_ms > 0 ? now_ms : 0;
  std::int64_t seen = last.load();
  while (true) {
    // Each call gets a value above the last one handed out: two calls in millisecond 1000 give
    // 1000 and 1001. A failed exchange reloads `seen` and retries.
    const std::int64_t next = ms > seen ? ms : seen + 1;
    if (last.compare_exchange_weak(seen, next)) {
      ms = next;
      break;
    }
  }
  return cache_dir / fmt::format("scroll-{}.strip", ms);
}

core::VoidResult scroll_setup(host::App& app) {
  // Before any capture of this run can start: what is left is an earlier run's.
  if (!app.paths.cache_dir.empty()) {
    // Only done when a cache folder is known.
    if (const auto removed = sweep_strips(app.paths.cache_dir); removed > 0) {
      core::log_info(kCaptureTarget, "scroll capture: removed {} strip file(s) an earlier run left", removed);
    }
  }
  if (auto r = app.states.manage(std::make_shared<ScrollCapture>()); !r) return r;
  return autoscroll_setup(app);
}

void scroll_teardown(host::App& app) {
  autoscroll_teardown(app);
  if (auto capture = app.states.try_get<ScrollCapture>()) capture->shutdown();
}

}  // namespace kestrovia::scroll
