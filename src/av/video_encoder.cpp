/*
 * Runs video export sessions: open_session checks the configuration and id, enters an
 * EncoderSession in the shared map and starts a worker thread that makes the H264Session and
 * reports through an OpenSlot. send_request puts a frame or a flush into the session's one-slot
 * EncoderCommandQueue and waits on a ReplySlot for the worker's answer. The worker takes commands
 * until it sits idle, the last holder of the session lets go (which closes the sender side), or a
 * command fails. It then removes its own map entry through a SessionGuard and closes the receiver
 * side, so nothing is left waiting.
 */
#include "av/video_encoder.h"

#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/runtime.h"

namespace kestrovia::av {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::string;

// open_session accepts ids of 1 to 128 bytes.
constexpr std::size_t kMaxSessionIdBytes = 128;

core::AppError invalid_config() {
  return core::AppError::invalid("Invalid native video encoder configuration");
}
core::AppError no_session() {
  return core::AppError::invalid("No native video encoder session for this window");
}

// Assembles the 8 bytes from p[7] down to p[0], so p[0] ends up least significant, then copies the
// bits into a double.
double le_f64(const char* p) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<std::uint8_t>(p[i]);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

std::uint32_t le32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}

// Rounds to the nearest microsecond: 1.0000004 s gives 1000000, the same as 1.0 s.
std::int64_t microseconds(double seconds) {
  return std::llround(seconds * 1e6);
}

// One answer, handed from one thread to another. The answering side closes it when it gives up, so that
// the waiting side does not wait for an answer that cannot come.
template <class T>
class OneShot {
 public:
  // The first answer wins. A later one, or one that comes after close, is refused and dropped.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_ || closed_) return false;
    value_.emplace(std::move(value));
    changed_.notify_all();
    return true;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  // The answer, or none when the time ran out or the other side closed it unanswered.
  std::optional<T> wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups. An answer set before a close is still
    // returned.
    changed_.wait_until(lock, deadline, [&] { return value_.has_value() || closed_; });
    if (!value_) return std::nullopt;
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> value_;
  bool closed_ = false;
};

using ReplySlot = OneShot<core::Result<Bytes>>;
using OpenSlot = OneShot<core::VoidResult>;

// The worker answers each command through reply. A dropped command has its reply closed instead.
struct EncoderCommand {
  std::optional<Bytes> frame;  // none: a flush
  std::shared_ptr<ReplySlot> reply;
};

}  // namespace

// Room for one command. The sending side is the session; the receiving side is the worker.
struct EncoderCommandQueue {
  enum class Taken { Command, TimedOut, Closed };

  // Without waiting: false when a command already waits or the worker has ended.
  bool offer(EncoderCommand command) {
    std::lock_guard lock(mutex);
    if (slot || receiver_closed) return false;
    slot.emplace(std::move(command));
    changed.notify_all();
    return true;
  }

  Taken take(Clock::time_point deadline, EncoderCommand& out) {
    std::unique_lock lock(mutex);
    changed.wait_until(lock, deadline, [&] { return slot.has_value() || sender_closed; });
    if (slot) {
      out = std::move(*slot);
      slot.reset();
      return Taken::Command;
    }
    // The sender's close is looked at only once the slot is empty, so a command offered before the
    // close is still served.
    return sender_closed ? Taken::Closed : Taken::TimedOut;
  }

  void close_sender() {
    std::lock_guard lock(mutex);
    sender_closed = true;
    changed.notify_all();
  }

  // The worker ends: a command still waiting is dropped unanswered.
  void close_receiver() {
    // The dropped command's reply is closed after the queue lock is released, so the two mutexes
    // are never held together.
    std::optional<EncoderCommand> dropped;
    {
      std::lock_guard lock(mutex);
      receiver_closed = true;
      dropped = std::move(slot);
      slot.reset();
    }
    if (dropped) dropped->reply->close();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<EncoderCommand> slot;
  bool sender_closed = false;
  bool receiver_closed = false;
};

// Runs when the map entry and every request in flight have let go, so the worker's take returns
// Closed.
EncoderSession::~EncoderSession() {
  if (queue) queue->close_sender();
}

// ---- checks ---------------------------------------------------------------------------------------

core::VoidResult check_config(const VideoConfig& c) {
  // 8192 by 8192 is exactly 67,108,864 pixels and passes. 16384 by 8192 fails the total, and 1921
  // by 1080 fails the evenness check.
  const bool sizes = c.width != 0 && c.height != 0 && c.width % 2 == 0 && c.height % 2 == 0 && c.width <= 16384 &&
                     c.height <= 16384 && std::uint64_t{c.width} * c.height <= 67'108'864u;
  const bool bitrate = c.bitrate >= 1 && c.bitrate <= 1'000'000'000u;
  const bool rate = std::isfinite(c.frame_rate) && c.frame_rate >= 1 && c.frame_rate <= 240;
  if (!sizes || !bitrate || !rate) return core::fail(invalid_config());
  return {};
}

core::Result<FrameHeader> check_frame(const std::string& body, std::uint32_t width, std::uint32_t height,
                                      std::optional<double> last_time) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // Four bytes per pixel after the 24-byte header: 2 by 2 pixels need exactly 40 bytes.
  if (body.size() != pixels * 4 + kFrameHeaderBytes) {
    return core::fail(core::AppError::invalid("Native video frame has the wrong byte length"));
  }
  FrameHeader h;
  h.time = le_f64(body.data());
  h.duration = le_f64(body.data() + 8);
  h.keyframe = le32(body.data() + 16);
  h.pixel_order = le32(body.data() + 20);
  const bool time_ok = std::isfinite(h.time) && h.time >= 0 && h.time <= 31'536'000;
  const bool duration_ok = std::isfinite(h.duration) && h.duration >= 0 && h.duration <= 60;
  if (!time_ok || !duration_ok || h.keyframe > 1 || h.pixel_order > 1) {
    return core::fail(core::AppError::invalid("Invalid native video frame timing or format"));
  }
  // The encoder counts in microseconds: two times that fall on the same microsecond are the same time.
  if (last_time && (h.time <= *last_time || microseconds(h.time) <= microseconds(*last_time))) {
    return core::fail(core::AppError::invalid("Native video frame timestamps must increase"));
  }
  return h;
}

// ---- the state ------------------------------------------------------------------------------------

EncoderState::EncoderState(EncoderTimings timings) : timings_(timings) {}

// The worker threads are joined only after the sessions are cleared; a worker still holding its
// sessions' queues open would never end.
EncoderState::~EncoderState() {
  // Letting go of the sessions closes their queues: each worker ends at its next wait, at the latest
  // once the frame it encodes is done.
  {
    std::lock_guard lock(map_->mutex);
    map_->sessions.clear();
  }
  std::lock_guard lock(workers_mutex_);
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
}

EncoderTimings EncoderState::timings() const {
  std::lock_guard lock(timings_mutex_);
  return timings_;
}

void EncoderState::set_timings(EncoderTimings timings) {
  std::lock_guard lock(timings_mutex_);
  timings_ = timings;
}

std::size_t EncoderState::session_count() const {
  std::lock_guard lock(map_->mutex);
  return map_->sessions.size();
}

core::VoidResult EncoderState::start_worker(std::function<void()> body) {
  std::lock_guard lock(workers_mutex_);
  // Finished workers are joined and dropped first, so the list holds only threads still running or
  // about to end. The release store after body pairs with this acquire load, so join does not wait
  // long.
  std::erase_if(workers_, [](Worker& w) {
    if (!w.done->load(std::memory_order_acquire)) return false;
    if (w.thread.joinable()) w.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // std::thread throws std::system_error when no thread can be started, and that becomes an Io
  // error.
  try {
    std::thread thread([body = std::move(body), done] {
      core::set_thread_name("video-export");
      body();
      done->store(true, std::memory_order_release);
    });
    workers_.push_back(Worker{std::move(thread), done});
  } catch (const std::system_error& e) {
    return core::fail(core::AppError::io(e.code()));
  }
  return {};
}

core::Result<std::shared_ptr<EncoderSession>> find_session(EncoderState& state, const std::string& id,
                                                           const std::string& window) {
  auto& map = *state.map();
  std::lock_guard lock(map.mutex);
  auto it = map.sessions.find(id);
  // A session of another window is answered exactly like a missing one.
  if (it == map.sessions.end() || it->second->window != window) return core::fail(no_session());
  return it->second;
}

void remove_session(EncoderState& state, const std::string& id, const std::string& window) {
  // Declared before the lock, so it is destroyed after the lock is released. The session's
  // destructor takes the queue's mutex, not the map's.
  std::shared_ptr<EncoderSession> removed;  // let go of outside the lock
  auto& map = *state.map();
  std::lock_guard lock(map.mutex);
  auto it = map.sessions.find(id);
  if (it == map.sessions.end() || it->second->window != window) return;
  removed = std::move(it->second);
  map.sessions.erase(it);
}

void drop_window_sessions(EncoderState& state, const std::string& window) {
  std::vector<std::shared_ptr<EncoderSession>> removed;
  auto& map = *state.map();
  std::lock_guard lock(map.mutex);
  for (auto it = map.sessions.begin(); it != map.sessions.end();) {
    if (it->second->window == window) {
      removed.push_back(std::move(it->second));
      it = map.sessions.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- the worker -----------------------------------------------------------------------------------

namespace {

// It holds weak pointers only, so the worker keeps neither the session (whose last holder closes
// the queue) nor the map alive.
struct SessionGuard {
  std::string id;
  std::weak_ptr<EncoderSessionMap> map;
  std::weak_ptr<EncoderSession> session;

  // Removes the map entry only while it still is this worker's session: a newer session opened under
  // the same id stays.
  void remove_entry() const {
    auto m = map.lock();
    if (!m) return;
    std::shared_ptr<EncoderSession> removed;  // let go of after the lock
    std::lock_guard lock(m->mutex);
    auto it = m->sessions.find(id);
    if (it == m->sessions.end()) return;
    auto own = session.lock();
    // An expired session cannot be the entry's value, since the entry would keep it alive, so
    // nothing is removed then.
    if (own && it->second == own) {
      removed = std::move(it->second);
      m->sessions.erase(it);
    }
  }
};

core::Result<Bytes> serve(H264Session& encoder, const VideoConfig& config, EncoderCommand& command,
                          std::optional<double>& last_time) {
  // A command without a frame is a flush.
  if (!command.frame) return encoder.flush();
  Bytes& body = *command.frame;
  auto header = check_frame(body, config.width, config.height, last_time);
  if (!header) return core::fail(header.error());
  FrameTiming timing{microseconds(header->time), microseconds(header->duration), header->keyframe == 1};
  auto packet = encoder.encode(timing, reinterpret_cast<const std::uint8_t*>(body.data() + kFrameHeaderBytes),
                               header->pixel_order == 0 ? PixelOrder::Rgba : PixelOrder::Bgra);
  // The clock moves on only when the frame was encoded.
  if (packet) last_time = header->time;
  return packet;
}

// Turns exceptions into Capture errors, so one throwing frame ends the session instead of the
// worker thread.
core::Result<Bytes> serve_safely(H264Session& encoder, const VideoConfig& config, EncoderCommand& command,
                                 std::optional<double>& last_time) {
  try {
    return serve(encoder, config, command, last_time);
  } catch (const std::exception& e) {
    return core::fail(core::AppError::capture(fmt::format("Native video encoding failed: {}", e.what())));
  }
}

void encoder_worker(const VideoConfig& config, const std::shared_ptr<EncoderCommandQueue>& queue,
                    const std::shared_ptr<OpenSlot>& opened, const SessionGuard& guard,
                    std::chrono::milliseconds idle) {
  // The encoder is made and used on this thread only. If open_session has stopped waiting, the
  // answer is still set but nobody reads it. The session was removed by then, so take soon returns
  // Closed.
  std::unique_ptr<H264Session> encoder;
  try {
    auto created = H264Session::create(config);
    if (created) encoder = std::move(*created);
    opened->set(created ? core::VoidResult{} : core::fail(created.error()));
  } catch (const std::exception& e) {
    opened->set(core::fail(core::AppError::capture(fmt::format("Native video open failed: {}", e.what()))));
  }
  std::optional<double> last_time;
  while (encoder) {
    EncoderCommand command;
    // The loop ends on an idle timeout or a closed sender.
    if (queue->take(Clock::now() + idle, command) != EncoderCommandQueue::Taken::Command) break;
    core::Result<Bytes> result = serve_safely(*encoder, config, command, last_time);
    if (!result) {
      // One failed command ends the session: the page opens a new one to go on. The session is gone
      // before the failure is answered, so the page's next request meets no half-ended session.
      guard.remove_entry();
      queue->close_receiver();
      command.reply->set(std::move(result));
      break;
    }
    command.reply->set(std::move(result));
  }
  // The encoder is released before the entry goes and the receiver closes.
  encoder.reset();
  guard.remove_entry();
  queue->close_receiver();
}

}  // namespace

core::VoidResult open_session(EncoderState& state, const std::string& window, const std::string& id,
                              const VideoConfig& config) {
  if (auto ok = check_config(config); !ok) return ok;
  if (id.empty() || id.size() > kMaxSessionIdBytes) {
    return core::fail(core::AppError::invalid("Invalid video encoder session id"));
  }
  auto queue = std::make_shared<EncoderCommandQueue>();
  auto session = std::make_shared<EncoderSession>();
  session->queue = queue;
  session->window = window;
  {
    auto& map = *state.map();
    std::lock_guard lock(map.mutex);
    // An id already in use, a second session for the same window, or a third session overall is
    // refused. With windows A and B each holding one, any new open fails.
    if (!map.sessions.empty()) {
      bool window_has_one = false;
      for (const auto& [key, s] : map.sessions) window_has_one = window_has_one || s->window == window;
      if (map.sessions.contains(id) || window_has_one || map.sessions.size() >= 2) {
        return core::fail(core::AppError::invalid("A native video export is already open"));
      }
    }
    map.sessions.emplace(id, session);
  }
  auto opened = std::make_shared<OpenSlot>();
  SessionGuard guard{id, state.map(), session};
  // From here the map entry is the only strong holder. A failed open therefore removes the last
  // holder, and that closes the queue and ends the worker.
  session.reset();  // the map entry and the requests hold it from here
  // The idle time is read now and copied into the thread, so a later set_timings does not change
  // this session.
  auto started = state.start_worker([config, queue, opened, guard, idle = state.timings().idle] {
    encoder_worker(config, queue, opened, guard, idle);
  });
  if (!started) {
    remove_session(state, id, window);
    return started;
  }
  auto answer = opened->wait_until(Clock::now() + state.timings().open_wait);
  // A timeout and a failed open both remove the entry before they return.
  if (!answer || !*answer) {
    remove_session(state, id, window);
    if (!answer) return core::fail(core::AppError::capture("Opening the native video encoder timed out"));
    return *answer;
  }
  return {};
}

// The session is taken by value and kept through the wait, so the queue stays open while this
// request is in flight.
core::Result<Bytes> send_request(EncoderState& state, std::shared_ptr<EncoderSession> session,
                                 std::optional<Bytes> frame) {
  auto reply = std::make_shared<ReplySlot>();
  const auto offered = Clock::now();
  // Never waits for room: a full slot or an ended worker fails at once.
  if (!session->queue->offer(EncoderCommand{std::move(frame), reply})) {
    return core::fail(core::AppError::capture("Native video encoder is busy or closed"));
  }
  // The deadline counts from the offer, not from when the worker takes the command.
  auto answer = reply->wait_until(offered + state.timings().request_wait);
  // Let go before returning: if the map entry is gone, this may be the last holder and end the
  // worker.
  session.reset();
  if (!answer) return core::fail(core::AppError::capture("Native video encoding timed out"));
  return std::move(*answer);
}

// Makes and throws away an encoder on the calling thread.
bool probe_configuration(const VideoConfig& config) {
  return H264Session::create(config).has_value();
}

}  // namespace kestrovia::av

std::expected<kestrovia::av::VideoConfig, std::string> kestrovia::core::JsonDecode<kestrovia::av::VideoConfig>::decode(
    const Json& v) {
  av::VideoConfig c;
  if (v.is_array()) {
    // All four values are decoded first. The first failure, in the order width, height, bitrate,
    // frame rate, is the one returned.
    if (v.size() != 4) return std::unexpected(fmt::format("invalid length {}, expected 4 values", v.size()));
    auto w = decode_json<std::uint32_t>(v[0]);
    auto h = decode_json<std::uint32_t>(v[1]);
    auto b = decode_json<std::uint32_t>(v[2]);
    auto f = decode_json<double>(v[3]);
    for (const std::string* e :
         {w ? nullptr : &w.error(), h ? nullptr : &h.error(), b ? nullptr : &b.error(), f ? nullptr : &f.error()}) {
      if (e) return std::unexpected(*e);
    }
    return av::VideoConfig{*w, *h, *b, *f};
  }
  // The reader gathers failures as it goes, and ok() is checked once after all four fields.
  JsonObjectReader r(v, "Config");
  c.width = r.required<std::uint32_t>("width");
  c.height = r.required<std::uint32_t>("height");
  c.bitrate = r.required<std::uint32_t>("bitrate");
  c.frame_rate = r.required<double>("frameRate");
  if (!r.ok()) return std::unexpected(r.error());
  return c;
}
