/*
 * Talks to a PulseAudio server in two ways. Queries (a probe, the microphone list, the default
 * microphone, a source's volume and latency) each open a short-lived Session whose loop runs on
 * the caller's thread until one deadline, so none waits beyond its limit. A Recorder keeps a
 * threaded main loop with one record stream of 32-bit float samples. Its read callback on the
 * loop's thread queues samples under mutex_, keeping at most four seconds, and take hands them to
 * another thread. failed_ is set when the stream stops being good or when a pinned stream is
 * moved.
 */
#include "platform/linux/pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <functional>
#include <thread>

#include "core/log.h"

namespace kestrovia::platform::pulse {

namespace {

constexpr std::string_view kTarget = "kestrovia::audio";
constexpr char kClientName[] = "Kestrovia";

// One short-lived connection driven on the calling thread, every wait bounded.
class Session {
 public:
  static core::Result<std::unique_ptr<Session>> connect(std::chrono::milliseconds limit) {
    std::unique_ptr<Session> s(new Session());
    // One deadline covers the whole session, so connecting and every later wait share limit: with
    // 1500 ms, a connection that takes 1000 ms leaves the query 500 ms.
    s->deadline_ = std::chrono::steady_clock::now() + limit;
    s->loop_ = pa_mainloop_new();
    if (!s->loop_) return core::fail(core::AppError::service("PulseAudio: no main loop"));
    s->context_ = pa_context_new(pa_mainloop_get_api(s->loop_), kClientName);
    if (!s->context_) return core::fail(core::AppError::service("PulseAudio: no context"));
    // With no autospawn, no server is started when none runs, and the connection fails instead.
    if (pa_context_connect(s->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return core::fail(s->failure());
    }
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    // Runs until the context is ready or has failed; a failed state becomes an error from the
    // context's error code below.
    if (!s->run_until([&] {
          state = pa_context_get_state(s->context_);
          return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        })) {
      return core::fail(core::AppError::service("PulseAudio: the server did not answer in time"));
    }
    if (state != PA_CONTEXT_READY) return core::fail(s->failure());
    return s;
  }

  ~Session() {
    if (context_) {
      // Disconnected and released before the loop it runs on is freed.
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }

  pa_context* context() const { return context_; }

  // Runs the loop until `done` holds; false when the time ran out first.
  bool run_until(const std::function<bool()>& done) {
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // prepare takes microseconds, so each pass blocks at most 100 ms, or less when less time is
      // left; with 40 ms left, the timeout is 40,000.
      if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<long>(left.count(), 100'000))) < 0) return false;
      if (pa_mainloop_poll(loop_) < 0) return false;
      if (pa_mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
  }

  // Waits for an operation to end; false when the time ran out.
  bool wait(pa_operation* op) {
    // A null operation, a request that could not be sent, counts as not done; a timed-out one is
    // cancelled so its callback cannot write into the caller's stack after this returns.
    if (!op) return false;
    const bool done = run_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  core::AppError failure() const {
    const int err = context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
    // Access and authentication-key refusals become permission errors, every other code a service
    // error.
    if (err == PA_ERR_ACCESS || err == PA_ERR_AUTHKEY) {
      return core::AppError::permission(fmt::format("PulseAudio: {}", pa_strerror(err)));
    }
    return core::AppError::service(fmt::format("PulseAudio: {}", pa_strerror(err)));
  }

 private:
  Session() = default;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
};

// The limit of each query session and of each recorder's start.
constexpr auto kQueryLimit = std::chrono::milliseconds(1500);

}  // namespace

core::VoidResult probe(std::chrono::milliseconds limit) {
  // The session is dropped at once; only whether a server answered in time is reported.
  auto session = Session::connect(limit);
  if (!session) return core::fail(session.error());
  return {};
}

std::vector<CaptureDeviceInfo> microphones() {
  std::vector<CaptureDeviceInfo> out;
  auto session = Session::connect(kQueryLimit);
  // With no server the list is empty; a listing cut short by the deadline holds whatever arrived.
  if (!session) return out;
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    // Called once per source and once more with eol set and no info, which is skipped.
    if (eol != 0 || !info) return;
    // A sink's monitor is the sound going out, not a microphone.
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;
    auto* list = static_cast<std::vector<CaptureDeviceInfo>*>(data);
    // unique_id holds the source's name; the description falls back to the name when there is
    // none.
    list->push_back({info->name ? info->name : "", info->description ? info->description : info->name, {}});
  };
  (*session)->wait(pa_context_get_source_info_list((*session)->context(), on_source, &out));
  return out;
}

std::optional<std::string> default_microphone() {
  // Opens one session for the server's default source, and microphones() opens another for the
  // list.
  auto session = Session::connect(kQueryLimit);
  if (!session) return std::nullopt;
  std::optional<std::string> name;
  auto on_server = [](pa_context*, const pa_server_info* info, void* data) {
    if (info && info->default_source_name) *static_cast<std::optional<std::string>*>(data) = info->default_source_name;
  };
  (*session)->wait(pa_context_get_server_info((*session)->context(), on_server, &name));
  if (!name) return std::nullopt;
  // The default source may be a monitor (no microphone at all): then there is no default microphone.
  for (const auto& m : microphones()) {
    if (m.unique_id == *name) return name;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> microphone_index(const std::optional<std::string>& name) {
  // With no name, the default microphone is looked up first, in sessions of its own.
  const auto wanted = name ? name : default_microphone();
  if (!wanted) return std::nullopt;
  auto session = Session::connect(kQueryLimit);
  if (!session) return std::nullopt;
  struct Found {
    std::optional<std::uint32_t> index;
  } found;
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    // A monitor is skipped like a missing source, so naming one answers none.
    if (eol != 0 || !info || info->monitor_of_sink != PA_INVALID_INDEX) return;
    static_cast<Found*>(data)->index = info->index;
  };
  (*session)->wait(pa_context_get_source_info_by_name((*session)->context(), wanted->c_str(), on_source, &found));
  return found.index;
}

std::optional<float> source_volume(std::uint32_t index) {
  auto session = Session::connect(kQueryLimit);
  if (!session) return std::nullopt;
  std::optional<float> volume;
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    // The average over all channels as a fraction of the server's norm: channels at 65536 and
    // 32768 average 49152, or 0.75.
    if (eol != 0 || !info || info->volume.channels == 0) return;
    *static_cast<std::optional<float>*>(data) =
        static_cast<float>(pa_cvolume_avg(&info->volume)) / static_cast<float>(PA_VOLUME_NORM);
  };
  (*session)->wait(pa_context_get_source_info_by_index((*session)->context(), index, on_source, &volume));
  return volume;
}

bool set_source_volume(std::uint32_t index, float volume) {
  auto session = Session::connect(kQueryLimit);
  if (!session) return false;
  // The channel count must match the source's, so it is read first.
  std::uint8_t channels = 0;
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    if (eol == 0 && info) *static_cast<std::uint8_t*>(data) = info->volume.channels;
  };
  (*session)->wait(pa_context_get_source_info_by_index((*session)->context(), index, on_source, &channels));
  if (channels == 0) return false;
  pa_cvolume cv;
  // Every channel gets the same volume: 0.5 becomes lround(0.5 × 65536) = 32768.
  pa_cvolume_set(&cv, channels, static_cast<pa_volume_t>(std::lround(volume * PA_VOLUME_NORM)));
  int ok = 0;
  auto on_done = [](pa_context*, int success, void* data) { *static_cast<int*>(data) = success; };
  if (!(*session)->wait(pa_context_set_source_volume_by_index((*session)->context(), index, &cv, on_done, &ok))) {
    return false;
  }
  // ok is the server's success flag from on_done; a timed-out wait has already answered false.
  return ok != 0;
}

std::optional<double> source_latency_ms(const std::string& name) {
  auto session = Session::connect(kQueryLimit);
  if (!session) return std::nullopt;
  std::optional<double> latency;
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    // The server reports microseconds, so 20,000 µs becomes 20.0 ms.
    if (eol == 0 && info) *static_cast<std::optional<double>*>(data) = static_cast<double>(info->latency) / 1000.0;
  };
  (*session)->wait(pa_context_get_source_info_by_name((*session)->context(), name.c_str(), on_source, &latency));
  return latency;
}

core::Result<std::unique_ptr<Recorder>> Recorder::start(std::optional<std::string> source) {
  // The default rate and channel count, not pinned.
  return start(std::move(source), kRate, kChannels, false);
}

core::Result<std::unique_ptr<Recorder>> Recorder::start(std::optional<std::string> source, int rate, int channels,
                                                        bool pinned) {
  std::unique_ptr<Recorder> r(new Recorder());
  r->rate_ = rate;
  r->channels_ = channels;
  // Only a named source can be pinned; the default monitor never is.
  r->pinned_ = pinned && source.has_value();
  r->loop_ = pa_threaded_mainloop_new();
  if (!r->loop_) return core::fail(core::AppError::capture("PulseAudio: no main loop"));
  pa_threaded_mainloop_set_name(r->loop_, "pulse-record");
  r->context_ = pa_context_new(pa_threaded_mainloop_get_api(r->loop_), kClientName);
  if (!r->context_) return core::fail(core::AppError::capture("PulseAudio: no context"));
  // With no source, the system's sound is recorded from the default sink's monitor.
  const std::string device = source.value_or("@DEFAULT_MONITOR@");
  auto refusal = [&](const char* what) {
    // The context's own error text is preferred; what is used only when the context has no error
    // code.
    const int err = pa_context_errno(r->context_);
    return core::AppError::capture(
        fmt::format("PulseAudio cannot record {}: {}", device, err ? pa_strerror(err) : what));
  };
  if (pa_context_connect(r->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return core::fail(refusal("no server"));
  if (pa_threaded_mainloop_start(r->loop_) < 0) return core::fail(refusal("no thread"));
  // From here the destructor must lock and stop the loop's thread, and every early return below
  // leaves that to it.
  r->running_ = true;

  // Polled rather than waited for: a server that never answers must not hold the caller.
  const auto deadline = std::chrono::steady_clock::now() + kQueryLimit;
  // The states change on the loop's thread, so they are read under its lock; polling every 5 ms
  // ends when ready, failed or past the one deadline that covers both the context and the stream.
  auto wait_for = [&](auto ready, auto failed) {
    while (true) {
      pa_threaded_mainloop_lock(r->loop_);
      const bool is_ready = ready(), has_failed = failed();
      pa_threaded_mainloop_unlock(r->loop_);
      if (is_ready) return true;
      if (has_failed || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  if (!wait_for([&] { return pa_context_get_state(r->context_) == PA_CONTEXT_READY; },
                [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(r->context_)); })) {
    return core::fail(refusal("the server did not answer in time"));
  }

  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = static_cast<std::uint32_t>(rate);
  spec.channels = static_cast<std::uint8_t>(channels);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // Asks for fragments of one hundredth of a second: at 48000 Hz and 2 channels, 480 frames × 2 ×
  // 4 bytes = 3840 bytes; maxlength -1 leaves the server's own maximum.
  attr.fragsize = static_cast<std::uint32_t>(static_cast<std::size_t>(rate / 100) * channels * sizeof(float));
  // The loop's thread is already running, so the stream is made and connected under its lock.
  pa_threaded_mainloop_lock(r->loop_);
  r->stream_ = pa_stream_new(r->context_, source ? "Microphone" : "System sound", &spec, nullptr);
  int connected = -1;
  if (r->stream_) {
    // The callbacks get the raw Recorder, so the destructor clears them before it goes.
    pa_stream_set_read_callback(r->stream_, &Recorder::on_read, r.get());
    pa_stream_set_state_callback(r->stream_, &Recorder::on_state, r.get());
    pa_stream_set_moved_callback(r->stream_, &Recorder::on_moved, r.get());
    // Without DONT_MOVE the server rescues the stream onto another source when this one goes away, and
    // the recording silently becomes that source's sound; pinned, the server kills the stream instead.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                      (r->pinned_ ? PA_STREAM_DONT_MOVE : PA_STREAM_NOFLAGS));
    connected = pa_stream_connect_record(r->stream_, device.c_str(), &attr, flags);
  }
  pa_threaded_mainloop_unlock(r->loop_);
  if (connected < 0) return core::fail(refusal("the stream could not be made"));
  if (!wait_for([&] { return pa_stream_get_state(r->stream_) == PA_STREAM_READY; },
                [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(r->stream_)); })) {
    return core::fail(refusal("the stream did not start"));
  }
  return r;
}

Recorder::~Recorder() {
  if (loop_ && running_) {
    // The callbacks are cleared under the lock before disconnecting, so none runs on a Recorder
    // being destroyed; the loop is stopped only after unlocking, since stopping waits for its
    // thread.
    pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
  }
  if (stream_) pa_stream_unref(stream_);
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

void Recorder::on_read(pa_stream* stream, std::size_t, void* data) {
  // Runs on the loop's thread with its lock held, and may take several fragments in one call.
  auto* self = static_cast<Recorder*>(data);
  const void* bytes = nullptr;
  std::size_t size = 0;
  while (pa_stream_readable_size(stream) > 0) {
    // When a peek fails or is empty, this call ends and whatever is left stays for a later call.
    if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) return;
    const std::size_t samples = size / sizeof(float);
    {
      std::lock_guard lock(self->mutex_);
      auto& q = self->queue_;
      if (bytes) {
        const auto* from = static_cast<const float*>(bytes);
        q.insert(q.end(), from, from + samples);
      } else {
        q.insert(q.end(), samples, 0.0f);  // a hole in the stream: silence keeps the time
      }
      // Keeps at most four seconds and drops the oldest samples first: at 48000 Hz and 2 channels
      // that is 384,000 floats.
      const std::size_t limit = static_cast<std::size_t>(self->rate_) * self->channels_ * 4;
      if (q.size() > limit) q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(q.size() - limit));
    }
    // Counts frames of one sample per channel, including samples later dropped from the queue: 960
    // floats in 2 channels are 480 frames.
    self->received_ += samples / static_cast<std::size_t>(self->channels_);
    // Releases the peeked fragment, holes included, so the next peek moves on.
    pa_stream_drop(stream);
  }
}

void Recorder::on_state(pa_stream* stream, void* data) {
  auto* self = static_cast<Recorder*>(data);
  // Once set, failed_ is never cleared here.
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->failed_ = true;
}

void Recorder::on_moved(pa_stream*, void* data) {
  // A pinned stream that is moved anyway (a server that ignores the flag) no longer hears its source.
  auto* self = static_cast<Recorder*>(data);
  if (self->pinned_) self->failed_ = true;
}

void Recorder::take(std::vector<float>& into) {
  // The whole queue moves to the end of into and is emptied, so each sample is handed over once.
  std::lock_guard lock(mutex_);
  into.insert(into.end(), queue_.begin(), queue_.end());
  queue_.clear();
}

}  // namespace kestrovia::platform::pulse
