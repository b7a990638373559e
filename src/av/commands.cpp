// g++ 12 reports a false -Wmaybe-uninitialized in the raw-body decoder's variant move when it is emitted here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "av/commands.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "av/audio_codec.h"
#include "av/edit_export.h"
#include "av/edit_export_commands.h"
#include "av/fmp4.h"
#include "av/video_encoder.h"
#include "capture/capture_state.h"
#include "capture/recording_engine.h"
#include "media/media_dir.h"
#include "page_api/blocking.h"

namespace kestrovia::av {

namespace {

using page_api::AppHandle;
using page_api::Arg;
using page_api::CallingWindow;
using page_api::Raw;
using page_api::RawRequest;
using page_api::Respond;
using page_api::State;
using page_api::Window;

// Failures of the blocking work itself (a task that never ran or threw) answer Capture.
template <class F>
page_api::Deferred blocking(host::App& app, const host::Responder& respond, F work) {
  return page_api::on_blocking_pool(app, respond, "{}", std::move(work), core::ErrorKind::Capture);
}

// Answers an error at once. Each command that calls it then returns an empty Deferred, because the
// response has already been sent.
void answer_error(const host::Responder& respond, const core::AppError& error) {
  respond.err(error.to_json());
}

// ---- video ----------------------------------------------------------------------------------------

void register_video_commands(page_api::CommandTable& table) {
  table.add(page_api::async_command("video_encoder_available", [] { return Json(true); }));

  table.add(page_api::async_command(
      "video_encoder_supports",
      [](host::App& app, const VideoConfig& config, host::Responder& respond) -> page_api::Deferred {
        // The config is checked on the calling thread, so a bad one is answered without queuing
        // blocking work.
        if (auto ok = check_config(config); !ok) {
          answer_error(respond, ok.error());
          return {};
        }
        return blocking(app, respond, [config] { return Json(probe_configuration(config)); });
      },
      AppHandle{}, Arg<VideoConfig>{"config"}, Respond{}));

  table.add(page_api::async_command(
      "video_encoder_open",
      [](host::App& app, const std::string& id, const VideoConfig& config, const CallingWindow& window, EncoderState&,
         host::Responder& respond) -> page_api::Deferred {
        // The blocking closure holds a shared owner of the state rather than the reference, so the
        // state outlives the queued work.
        auto keep = app.states.try_get<EncoderState>();
        return blocking(app, respond,
                        [keep, id, config, label = window.label] { return open_session(*keep, label, id, config); });
      },
      AppHandle{}, Arg<std::string>{"sessionId"}, Arg<VideoConfig>{"config"}, Window{}, State<EncoderState>{},
      Respond{}));

  table.add(page_api::async_command(
      "video_encoder_push",
      [](host::App& app, RawRequest request, const CallingWindow& window, EncoderState& state,
         host::Responder& respond) -> page_api::Deferred {
        // The body is raw frame bytes, so the session id travels in a header.
        auto id = request.visible_header("x-session-id");
        if (!id) {
          answer_error(respond, core::AppError::invalid("Native video frame needs a session id"));
          return {};
        }
        // The session is looked up with the calling window's label on the calling thread, before
        // the body is examined or any work is queued.
        auto session = find_session(state, std::string(*id), window.label);
        if (!session) {
          answer_error(respond, session.error());
          return {};
        }
        auto* bytes = std::get_if<host::Bytes>(&request.body);
        if (!bytes) {
          answer_error(respond, core::AppError::invalid("Native video frames require a raw body"));
          return {};
        }
        // Oversized bodies are refused here, before the bytes are handed to the pool.
        if (bytes->size() > kMaxPushBytes) {
          answer_error(respond, core::AppError::invalid("Native video frame is too large"));
          return {};
        }
        auto keep = app.states.try_get<EncoderState>();
        return blocking(
            app, respond,
            [keep, session = std::move(*session), frame = std::move(*bytes)]() mutable -> core::Result<host::Reply> {
              auto packet = send_request(*keep, std::move(session), std::move(frame));
              if (!packet) return core::fail(packet.error());
              return host::Reply::bytes(std::move(*packet));
            });
      },
      AppHandle{}, Raw{}, Window{}, State<EncoderState>{}, Respond{}));

  table.add(page_api::async_command(
      "video_encoder_flush",
      [](host::App& app, const std::string& id, const CallingWindow& window, EncoderState& state,
         host::Responder& respond) -> page_api::Deferred {
        auto session = find_session(state, id, window.label);
        if (!session) {
          answer_error(respond, session.error());
          return {};
        }
        auto keep = app.states.try_get<EncoderState>();
        return blocking(app, respond, [keep, session = std::move(*session)]() mutable -> core::Result<host::Reply> {
          // std::nullopt in place of a frame is how a flush is sent through send_request.
          auto rest = send_request(*keep, std::move(session), std::nullopt);
          if (!rest) return core::fail(rest.error());
          return host::Reply::bytes(std::move(*rest));
        });
      },
      AppHandle{}, Arg<std::string>{"sessionId"}, Window{}, State<EncoderState>{}, Respond{}));

  // Runs synchronously; remove_session is given the window label as well as the id.
  table.add(page_api::async_command(
      "video_encoder_close",
      [](const std::string& id, const CallingWindow& window, EncoderState& state) {
        remove_session(state, id, window.label);
        return Json(nullptr);
      },
      Arg<std::string>{"sessionId"}, Window{}, State<EncoderState>{}));
}

// ---- audio ----------------------------------------------------------------------------------------

core::AppError no_encoder(const std::string& id) {
  return core::AppError::invalid(fmt::format("no encoder session {}", id));
}
core::AppError no_decoder(const std::string& id) {
  return core::AppError::invalid(fmt::format("no decoder session {}", id));
}

// Sends the floats' bytes in native order, 4 per sample. memcpy is skipped when the vector is
// empty, so an empty body is answered for no samples.
host::Reply pcm_reply(const std::vector<float>& samples) {
  host::Bytes out(samples.size() * sizeof(float), '\0');
  if (!samples.empty()) std::memcpy(out.data(), samples.data(), out.size());
  return host::Reply::bytes(std::move(out));
}

using Clock = std::chrono::steady_clock;

// Declared ahead because the two functions schedule each other.
void end_idle_encoders(host::App& app, const std::shared_ptr<AudioEncoderSessions>& table, Clock::time_point due);

// Under the table's lock. One look is awaited at a time: a later one than awaited is not needed, an earlier
// one (the idle time was shortened) takes its place and the other finds itself replaced.
void look_for_idle_encoders_after(host::App& app, const std::shared_ptr<AudioEncoderSessions>& table,
                                  Clock::duration wait) {
  // due is absolute time. If a look is already due at or before it, nothing changes. Example: with
  // idle at 120 s and a look due in 50 s, an open asks for one in 120 s and returns here. After
  // idle is cut to 1 s, the new look is earlier and replaces the stored one, and the old timer
  // later finds look_at different and stops.
  const auto due = Clock::now() + wait;
  if (table->look_at && *table->look_at <= due) return;
  table->look_at = due;
  // The timer holds only a weak pointer, so a pending look does not keep the table alive; if the
  // table is gone, the timer does nothing.
  std::weak_ptr<AudioEncoderSessions> weak = table;
  // The wait is rounded up so the timer never fires before due, and every session ending at due
  // passes the ends <= now test.
  app.runtime.after(std::chrono::ceil<std::chrono::milliseconds>(wait), [&app, weak, due] {
    if (auto held = weak.lock()) end_idle_encoders(app, held, due);
  });
}

void end_idle_encoders(host::App& app, const std::shared_ptr<AudioEncoderSessions>& table, Clock::time_point due) {
  // Declared before the lock_guard, so it is destroyed after the lock is released; the codecs are
  // freed outside the lock.
  std::vector<AudioEncoderSession> ended;  // released after the lock
  std::lock_guard lock(table->mutex);
  // A timer whose due no longer matches look_at was replaced by an earlier or later look and
  // leaves the work to that one.
  if (table->look_at != due) return;
  table->look_at.reset();
  const auto now = Clock::now();
  std::optional<Clock::time_point> next;
  for (auto it = table->sessions.begin(); it != table->sessions.end();) {
    // A session ends idle after its last use. Example: with idle at 120 s, one last used at 10 s
    // is ended by a look at 130 s, while one used at 20 s survives and sets next to 140 s.
    const auto ends = it->second.last_used + table->idle;
    if (ends <= now) {
      ended.push_back(std::move(it->second));
      it = table->sessions.erase(it);
      continue;
    }
    if (!next || ends < *next) next = ends;
    ++it;
  }
  // The next look is set for the earliest remaining end. look_at was reset above, so this call is
  // never blocked by the look now running. With no sessions left, no timer runs until the next
  // open.
  if (next) look_for_idle_encoders_after(app, table, *next - now);
}

void register_audio_commands(page_api::CommandTable& table) {
  table.add(page_api::async_command(
      "audio_encoder_open",
      [](host::App& app, const std::string& id, double rate, std::uint32_t channels, std::int64_t bitrate,
         const CallingWindow& window, AudioEncoderSessions&) -> core::Result<Json> {
        // The codec is built before the lock is taken, so a slow build does not hold up other
        // sessions.
        auto made = audio_encoder_make(rate, channels, bitrate);
        if (!made) return core::fail(made.error());
        const auto leading = audio_encoder_leading_frames(*made);
        made->window = window.label;
        made->last_used = Clock::now();
        // A shared owner of the table is needed so look_for_idle_encoders_after can hand a weak
        // pointer to its timer.
        auto table = app.states.try_get<AudioEncoderSessions>();
        // Declared before the lock, so a replaced session's codec is freed after the lock is
        // released.
        AudioEncoderSession replaced;  // released outside the lock
        {
          std::lock_guard lock(table->mutex);
          auto it = table->sessions.find(id);
          // A session that this open replaces makes room for it.
          const bool replaces_own = it != table->sessions.end() && it->second.window == window.label;
          const auto own = std::ranges::count_if(
              table->sessions, [&](const auto& entry) { return entry.second.window == window.label; });
          // Counts the window's open sessions, minus the one this open replaces. Example: with 4
          // open in the window, reopening one of its ids gives 4 - 1 = 3 and is allowed, while a
          // new id gives 4 and is refused. replaces_own implies own is at least 1, so the
          // subtraction cannot wrap. An id held by another window is replaced too; it only does
          // not count as room.
          if (static_cast<std::size_t>(own) - (replaces_own ? 1 : 0) >= kMaxAudioEncodersPerWindow) {
            return core::fail(core::AppError::invalid("Too many audio encoders are open in this window"));
          }
          if (it != table->sessions.end()) {
            replaced = std::move(it->second);
            it->second = std::move(*made);
          } else {
            table->sessions.emplace(id, std::move(*made));
          }
          // Each open asks for a look one idle period from now; look_for_idle_encoders_after keeps
          // only the earliest one pending.
          look_for_idle_encoders_after(app, table, table->idle);
        }
        // The page gets the count of leading frames the codec adds.
        return Json(leading);
      },
      AppHandle{}, Arg<std::string>{"sessionId"}, Arg<double>{"sampleRate"}, Arg<std::uint32_t>{"numberOfChannels"},
      Arg<std::int64_t>{"bitrate"}, Window{}, State<AudioEncoderSessions>{}));

  table.add(page_api::async_command(
      "audio_encoder_push",
      [](host::App& app, RawRequest request, host::Responder& respond) -> page_api::Deferred {
        auto id = request.visible_header("x-session-id");
        if (!id) {
          answer_error(respond, core::AppError::invalid("audio_encoder_push needs an x-session-id header"));
          return {};
        }
        auto* bytes = std::get_if<host::Bytes>(&request.body);
        if (!bytes) {
          answer_error(respond, core::AppError::invalid("audio_encoder_push takes a raw PCM body"));
          return {};
        }
        auto table = app.states.try_get<AudioEncoderSessions>();
        return blocking(
            app, respond, [table, id = std::string(*id), body = std::move(*bytes)]() -> core::Result<host::Reply> {
              // The lock is held through the encoding, so every command on the encoder table waits
              // for this conversion.
              std::lock_guard lock(table->mutex);
              auto it = table->sessions.find(id);
              if (it == table->sessions.end()) return core::fail(no_encoder(id));
              // The session counts as used even when the body is then refused.
              it->second.last_used = Clock::now();
              if (body.size() % 4 != 0) {
                return core::fail(core::AppError::invalid("PCM bytes must be a whole number of 4-byte samples"));
              }
              // The bytes are copied into a float vector instead of being cast, which keeps the
              // reads aligned; floats are taken in native byte order.
              std::vector<float> samples(body.size() / 4);
              if (!body.empty()) std::memcpy(samples.data(), body.data(), body.size());
              auto packets = audio_encoder_push(it->second, samples);
              if (!packets) return core::fail(packets.error());
              // Example: packets of 300 and 280 bytes answer 4 + 300 + 4 + 280 = 588 bytes.
              return host::Reply::bytes(packet_list(*packets));
            });
      },
      AppHandle{}, Raw{}, Respond{}));

  table.add(page_api::async_command(
      "audio_encoder_flush",
      [](host::App& app, const std::string& id, host::Responder& respond) -> page_api::Deferred {
        auto table = app.states.try_get<AudioEncoderSessions>();
        return blocking(app, respond, [table, id]() -> core::Result<host::Reply> {
          std::lock_guard lock(table->mutex);
          auto it = table->sessions.find(id);
          if (it == table->sessions.end()) return core::fail(no_encoder(id));
          it->second.last_used = Clock::now();
          // The session stays in the table with a fresh codec after the flush, so the page can
          // keep pushing.
          auto packets = audio_encoder_flush(it->second);
          if (!packets) return core::fail(packets.error());
          return host::Reply::bytes(packet_list(*packets));
        });
      },
      AppHandle{}, Arg<std::string>{"sessionId"}, Respond{}));

  // Runs synchronously under the lock and also refreshes last_used.
  table.add(page_api::async_command(
      "audio_encoder_magic_cookie",
      [](const std::string& id, AudioEncoderSessions& table) -> core::Result<Json> {
        std::lock_guard lock(table.mutex);
        auto it = table.sessions.find(id);
        if (it == table.sessions.end()) return core::fail(no_encoder(id));
        it->second.last_used = Clock::now();
        const std::string cookie = audio_encoder_cookie(it->second);
        Json out = Json::array();
        // An empty cookie answers an empty array and is never parsed.
        if (cookie.empty()) return out;
        // Each byte of the AudioSpecificConfig becomes a JSON number from 0 to 255.
        for (unsigned char b : audio_specific_config(cookie)) out.push_back(b);
        return out;
      },
      Arg<std::string>{"sessionId"}, State<AudioEncoderSessions>{}));

  table.add(page_api::async_command(
      "audio_encoder_close",
      [](const std::string& id, AudioEncoderSessions& table) {
        // Declared before the lock so the codec is freed after it is released. An unknown id is
        // not an error; it answers null all the same.
        AudioEncoderSession removed;
        std::lock_guard lock(table.mutex);
        if (auto it = table.sessions.find(id); it != table.sessions.end()) {
          removed = std::move(it->second);
          table.sessions.erase(it);
        }
        return Json(nullptr);
      },
      Arg<std::string>{"sessionId"}, State<AudioEncoderSessions>{}));

  table.add(page_api::async_command(
      "audio_decoder_open",
      [](const std::string& id, double rate, std::uint32_t channels, const std::vector<std::uint8_t>& description,
         AudioDecoderSessions& table) -> core::Result<Json> {
        // Decoder sessions have no window, no per-window limit and no idle end; an open with an
        // existing id replaces that session.
        auto made = audio_decoder_make(rate, channels, description);
        if (!made) return core::fail(made.error());
        AudioDecoderSession replaced;
        {
          std::lock_guard lock(table.mutex);
          // A new id is inserted default-constructed and then filled from made.
          auto [it, inserted] = table.sessions.try_emplace(id);
          if (!inserted) replaced = std::move(it->second);
          it->second = std::move(*made);
        }
        return Json(nullptr);
      },
      Arg<std::string>{"sessionId"}, Arg<double>{"sampleRate"}, Arg<std::uint32_t>{"numberOfChannels"},
      Arg<std::vector<std::uint8_t>>{"description"}, State<AudioDecoderSessions>{}));

  table.add(page_api::async_command(
      "audio_decoder_push",
      [](host::App& app, RawRequest request, host::Responder& respond) -> page_api::Deferred {
        auto id = request.visible_header("x-session-id");
        if (!id) {
          answer_error(respond, core::AppError::invalid("audio_decoder_push needs an x-session-id header"));
          return {};
        }
        auto* bytes = std::get_if<host::Bytes>(&request.body);
        if (!bytes) {
          answer_error(respond, core::AppError::invalid("audio_decoder_push takes a raw AAC packet body"));
          return {};
        }
        auto table = app.states.try_get<AudioDecoderSessions>();
        return blocking(app, respond,
                        [table, id = std::string(*id), body = std::move(*bytes)]() -> core::Result<host::Reply> {
                          std::lock_guard lock(table->mutex);
                          auto it = table->sessions.find(id);
                          if (it == table->sessions.end()) return core::fail(no_decoder(id));
                          // An empty body is passed on and decodes nothing.
                          auto samples = audio_decoder_push(it->second, body);
                          if (!samples) return core::fail(samples.error());
                          return pcm_reply(*samples);
                        });
      },
      AppHandle{}, Raw{}, Respond{}));

  table.add(page_api::async_command(
      "audio_decoder_flush",
      [](host::App& app, const std::string& id, host::Responder& respond) -> page_api::Deferred {
        auto table = app.states.try_get<AudioDecoderSessions>();
        return blocking(app, respond, [table, id]() -> core::Result<host::Reply> {
          std::lock_guard lock(table->mutex);
          auto it = table->sessions.find(id);
          if (it == table->sessions.end()) return core::fail(no_decoder(id));
          auto samples = audio_decoder_flush(it->second);
          if (!samples) return core::fail(samples.error());
          return pcm_reply(*samples);
        });
      },
      AppHandle{}, Arg<std::string>{"sessionId"}, Respond{}));

  table.add(page_api::async_command(
      "audio_decoder_close",
      [](const std::string& id, AudioDecoderSessions& table) {
        // Same pattern as audio_encoder_close: the session is destroyed after the lock is
        // released.
        AudioDecoderSession removed;
        std::lock_guard lock(table.mutex);
        if (auto it = table.sessions.find(id); it != table.sessions.end()) {
          removed = std::move(it->second);
          table.sessions.erase(it);
        }
        return Json(nullptr);
      },
      Arg<std::string>{"sessionId"}, State<AudioDecoderSessions>{}));
}

// ---- fragment repair ------------------------------------------------------------------------------

// A file of the recording that is running or being saved is still being written: repairing it would
// rewrite boxes under its writer.
bool being_written(host::App& app, std::string_view name) {
  // Without capture state, no recording can be writing the file.
  auto state = app.states.try_get<capture::CaptureState>();
  if (!state) return false;
  auto belongs = [&](const std::optional<std::string>& id) {
    // The name must be the id followed by a dot and more. For id "rec1", "rec1.mp4" matches, while
    // "rec10.mp4" (the character after the id is '0') and "rec1" (no longer than the id) do not.
    return id && name.size() > id->size() && name.starts_with(*id) && name[id->size()] == '.';
  };
  if (belongs(capture::capture_recording_owner(*state))) return true;
  // The saving slot is read through its own accessor and only its id is copied out.
  auto saving = state->saving.with([](auto& slot) -> std::optional<std::string> {
    if (!slot) return std::nullopt;
    return slot->id;
  });
  return belongs(saving);
}

void register_repair_command(page_api::CommandTable& table) {
  table.add(page_api::async_command(
      "media_repair_fragments",
      [](host::App& app, const std::string& name, media::MediaDir& dir, host::Responder& respond) -> page_api::Deferred {
        // The name is checked against the media directory first, and a bad one is answered at
        // once.
        auto path = media::media_path(dir, name);
        if (!path) {
          answer_error(respond, path.error());
          return {};
        }
        // The check runs before the repair is queued; a match answers Busy.
        if (being_written(app, name)) {
          answer_error(respond, core::AppError::busy(fmt::format("the recording is still being written: {}", name)));
          return {};
        }
        // This calls the pool directly so that failures of the blocking work answer Io rather than
        // the Capture used by blocking().
        return page_api::on_blocking_pool(
            app, respond, "{}",
            [path = *path]() -> core::Result<Json> {
              auto count = fmp4_repair_durations(path);
              if (!count) return core::fail(count.error());
              return Json(*count);
            },
            core::ErrorKind::Io);
      },
      AppHandle{}, Arg<std::string>{"name"}, State<media::MediaDir>{}, Respond{}));
}

}  // namespace

// Video, audio, repair and edit-export commands all go into the same table.
void register_commands(page_api::CommandTable& table) {
  register_video_commands(table);
  register_audio_commands(table);
  register_repair_command(table);
  register_edit_export_commands(table);
}

// Manages the video encoder state and the edit exports, returning the first failure. It then gives
// the recording engine a hook that runs the same fragment repair and keeps only its success or
// failure, not its count.
core::VoidResult av_setup(host::App& app) {
  if (auto r = app.states.manage(std::make_shared<EncoderState>()); !r) return r;
  if (auto r = app.states.manage(std::make_shared<EditExports>()); !r) return r;
  capture::recording_engine(app).neighbours.fmp4_repair_durations =
      [](const std::filesystem::path& path) -> core::VoidResult {
    auto repaired = fmp4_repair_durations(path);
    if (!repaired) return core::fail(repaired.error());
    return {};
  };
  return {};
}

// The two audio tables are managed on their own; the decoder table is not added if the encoder
// table fails.
core::VoidResult register_audio_sessions(host::App& app) {
  if (auto r = app.states.manage(std::make_shared<AudioEncoderSessions>()); !r) return r;
  return app.states.manage(std::make_shared<AudioDecoderSessions>());
}

// Drops the video encoder sessions, edit exports and audio encoder sessions tied to the window.
// Audio decoder sessions carry no window and stay as they are.
void av_window_destroyed(host::App& app, const std::string& label) {
  if (auto state = app.states.try_get<EncoderState>()) drop_window_sessions(*state, label);
  edit_export_window_gone(app, label);
  if (auto table = app.states.try_get<AudioEncoderSessions>()) {
    // Declared before the lock, so the ended codecs are freed after it is released.
    std::vector<AudioEncoderSession> ended;  // released after the lock
    std::lock_guard lock(table->mutex);
    for (auto it = table->sessions.begin(); it != table->sessions.end();) {
      if (it->second.window == label) {
        ended.push_back(std::move(it->second));
        it = table->sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace kestrovia::av
