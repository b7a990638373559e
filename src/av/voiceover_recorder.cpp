/*
 * Records one microphone take into an M4A file on a thread of its own and reports how long it is
 * and how early its audio began. recorder_open opens the chosen microphone's stream, starts run()
 * on a new thread and waits on started_, which run() fills once the first buffer has created the
 * file. run() polls the stream, writes each buffer and, when it stops, closes the writer and puts
 * the milliseconds or the failure text into finished_. recorder_finish sets stopping_ and waits on
 * finished_, and recorder_release joins the thread. mutex_ guards the callback and the two start
 * times that both threads touch.
 */
#include "av/voiceover_recorder.h"

#include <cmath>

#include "av/audio_reader.h"
#include "av/voiceover_m4a.h"
#include "capture/microphone.h"
#include "common/text.h"
#include "core/log.h"
#include "core/runtime.h"
#include "platform/microphone.h"

namespace kestrovia::av {

namespace {

constexpr std::string_view kImpTarget = "kestrovia_lib::capture::voice_over::imp";
// How long the recording thread waits for a buffer before it looks at its flags again.
constexpr auto kPoll = std::chrono::milliseconds(50);

std::uint64_t round_ms(double ms) {
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(std::llround(ms));
}

}  // namespace

// Joins the thread before the members go, because run() works through a raw pointer to this
// object.
Recorder::~Recorder() {
  recorder_release(*this);
}

void Recorder::run() {
  core::set_thread_name("voice-over");
  std::unique_ptr<M4aWriter> writer;
  std::optional<std::string> error;
  // recorder_finish sets stopping_ and recorder_release sets released_; an empty poll result loops
  // back, so either flag is seen within about kPoll.
  while (!stopping_.load(std::memory_order_acquire) && !released_.load()) {
    auto got = stream_->next(std::chrono::steady_clock::now() + kPoll);
    if (std::holds_alternative<std::monostate>(got)) continue;
    if (auto* lost = std::get_if<platform::MicrophoneLost>(&got)) {
      error = lost->description;
      break;
    }
    auto& buffer = std::get<platform::MicrophoneBuffer>(got);
    // A reported channel count of 0 or less counts as 1, so the frame division below never divides
    // by zero.
    const std::size_t channels = static_cast<std::size_t>(std::max(buffer.channels, 1));
    if (!writer) {
      // The file begins with this buffer, the first one captured after the session ran.
      {
        std::lock_guard lock(mutex_);
        // This is stored before started_ is sent, so recorder_open finds it once its wait returns.
        first_sample_time_ = buffer.time;
      }
      // The writer keeps the first buffer's rate and channel count; later buffers only supply
      // their own frame count.
      auto created = M4aWriter::create(path_, buffer.rate, static_cast<int>(channels));
      if (!created) {
        error = created.error().message;
        break;
      }
      writer = std::move(*created);
      const auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(mutex_);
        started_at_ = now;
      }
      // recorder_open waits on this. If creating the file fails, nothing is sent, and
      // recorder_open waits until start_wait runs out.
      started_.send(now);
    }
    // Integer division drops a trailing partial frame: 1025 stereo samples give 512 frames.
    if (auto written = writer->write(buffer.samples.data(), buffer.samples.size() / channels); !written) {
      error = written.error().message;
      break;
    }
  }

  std::uint64_t written_ms = 0;
  if (writer) {
    // Read before close, so this counts frames handed to the encoder: 96000 frames give 2000 ms.
    const auto frames = writer->frames_written();
    if (auto closed = writer->close(); !closed && !error) error = closed.error().message;
    written_ms = round_ms(static_cast<double>(frames) * 1000.0 / kVoiceOverRate);
  }
  // With no writer or no frames, the time since the file was created stands in; it stays 0 if no
  // file was ever created.
  if (written_ms == 0) {
    std::lock_guard lock(mutex_);
    if (started_at_) {
      written_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *started_at_)
              .count());
    }
  }
  if (error) core::log_warn(kImpTarget, "voice-over: the take ended with {} ({} ms written)", *error, written_ms);
  // Skipped after recorder_finish. recorder_release clears on_ended_ first, so the callback only
  // fires when the loop ended by itself. It is moved out and cleared so it runs at most once, and
  // it runs while mutex_ is held.
  if (!stopping_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mutex_);
    if (auto ended = std::move(on_ended_)) {
      on_ended_ = nullptr;
      ended();
    }
  }
  // An error still answers milliseconds once anything was written; the error text is sent only
  // when 0 ms were written.
  if (!error || written_ms > 0) {
    finished_.send(RecorderOutcome(written_ms));
  } else {
    finished_.send(RecorderOutcome(*error));
  }
}

core::Result<std::unique_ptr<Recorder>> recorder_open(host::App& app, const std::filesystem::path& path,
                                                      const std::optional<std::string>& device_id,
                                                      std::function<void()> on_ended, RecorderTimings timings) {
  if (!common::valid_utf8(path.native())) return core::fail(core::AppError::invalid("media path is not UTF-8"));
  auto uid = capture::choose_microphone(app, device_id);
  if (!uid) return core::fail(uid.error());
  auto mics = app.platform.microphones;
  if (!mics) return core::fail(core::AppError::invalid("no microphone is connected"));
  // Read before the stream opens and used for the lead; the second reading below is only logged.
  const double latency_before = mics->input_latency_ms(*uid).value_or(0.0);
  auto stream = mics->open_stream(*uid);
  if (!stream) return core::fail(stream.error());

  // The constructor is private, hence the plain new. The thread gets a raw pointer, which stays
  // valid because the destructor joins it.
  std::unique_ptr<Recorder> r(new Recorder());
  r->path_ = path;
  r->timings_ = timings;
  r->on_ended_ = std::move(on_ended);
  r->stream_ = std::move(*stream);
  r->thread_ = std::thread([raw = r.get()] { raw->run(); });

  // On timeout, any failure text the thread already sent explains it. finish and release then stop
  // and join the thread before the error is returned.
  if (!r->started_.wait_until(std::chrono::steady_clock::now() + timings.start_wait)) {
    auto outcome = r->finished_.peek();
    const auto* text = outcome ? std::get_if<std::string>(&*outcome) : nullptr;
    auto error = core::AppError::capture(text ? fmt::format("the microphone could not be recorded: {}", *text)
                                              : std::string("the microphone did not start"));
    (void)recorder_finish(*r);
    recorder_release(*r);
    return core::fail(std::move(error));
  }

  const auto now = r->stream_->clock_now();
  std::optional<double> first;
  {
    std::lock_guard lock(r->mutex_);
    first = r->first_sample_time_;
  }
  // The stream clock is in seconds. Example: now 10.300 s, first sample 10.250 s and latency 20 ms
  // give 10.300 − 10.230 = 0.070 s, a lead of 70 ms. A negative or non-finite result leaves
  // measured_lead_ empty.
  if (now && first && std::isfinite(*now) && std::isfinite(*first)) {
    // The first sample reached the microphone the input latency before it was captured.
    const double lead = *now - (*first - latency_before / 1000.0);
    if (lead >= 0) r->measured_lead_ = round_ms(lead * 1000.0);
  }
  const double latency_running = mics->input_latency_ms(*uid).value_or(0.0);
  core::log_info(kImpTarget, "voice-over: input latency {:.1f} ms on {} ({:.1f} ms once running)", latency_before, *uid,
                 latency_running);
  return r;
}

core::Result<std::uint64_t> recorder_finish(Recorder& recorder) {
  // Setting stopping_ also keeps run() from calling on_ended_.
  recorder.stopping_.store(true, std::memory_order_release);
  // A timeout only returns an error; the thread goes on until recorder_release joins it.
  auto outcome = recorder.finished_.wait_until(std::chrono::steady_clock::now() + recorder.timings_.finish_wait);
  if (!outcome) return core::fail(core::AppError::capture("the voice-over took too long to save"));
  if (auto* text = std::get_if<std::string>(&*outcome)) {
    return core::fail(core::AppError::capture(fmt::format("the voice-over could not be saved: {}", *text)));
  }
  const auto callback_ms = std::get<std::uint64_t>(*outcome);
  // The file itself is the measure: the encoder's own padding and what the converter held back are known
  // only once it is written.
  if (auto length = audio_length(recorder.path_); length && length->frames >= 1 && length->rate > 0) {
    return round_ms(static_cast<double>(length->frames) * 1000.0 / length->rate);
  }
  return callback_ms;
}

// The callback is cleared before the thread can end, and the stream is dropped only after the
// join, once run() no longer reads it. A second call finds nothing left to join.
void recorder_release(Recorder& recorder) {
  {
    std::lock_guard lock(recorder.mutex_);
    recorder.on_ended_ = nullptr;
  }
  recorder.released_.store(true);
  if (recorder.thread_.joinable()) recorder.thread_.join();
  recorder.stream_.reset();
}

}  // namespace kestrovia::av
