// g++ 12 reports a false -Wmaybe-uninitialized in the raw-body decoder's variant move when it is emitted here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "av/edit_export_commands.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>

#include "av/edit_export.h"
#include "core/base64.h"
#include "media/downloads.h"
#include "media/media_dir.h"
#include "notify/notify.h"
#include "page_api/blocking.h"

namespace kestrovia::av {

namespace {

namespace fs = std::filesystem;

using page_api::AppHandle;
using page_api::Arg;
using page_api::CallingWindow;
using page_api::OptionalArg;
using page_api::Raw;
using page_api::RawRequest;
using page_api::Respond;
using page_api::State;
using page_api::Window;

// The largest frame a push may carry: RGBA at the 16384 × 16384 canvas limit that read_spec
// allows, 16384 × 16384 × 4 = 1,073,741,824 bytes.
constexpr std::size_t kMaxFrameBytes = 16384ull * 16384 * 4;
// A drawn frame may come before the one before it is taken (the page keeps four on their way): how far ahead
// one may be, and how long it waits for its turn.
constexpr std::int64_t kPushAhead = 4;
// How long a numbered frame waits in edit_export_push for the ones before it and for room in the
// queue before it is refused.
constexpr std::chrono::seconds kPushTurn{60};
// Drawn frames taken and not yet encoded: the page is answered while they wait, and draws on.
constexpr std::size_t kQueuedFrames = 4;
// About a second of a 1080p recording's packets: few calls, little held.
constexpr std::size_t kPacketBatchBytes = 1 << 20;

// Runs a command's work on the blocking pool rather than on the calling thread, with the same
// fixed arguments every time; the work's result or error answers `respond`.
template <class F>
page_api::Deferred blocking(host::App& app, const host::Responder& respond, F work) {
  return page_api::on_blocking_pool(app, respond, "{}", std::move(work), core::ErrorKind::Capture);
}

// The running export only when both the session id and the calling window match it, so one window
// cannot drive another's export. The shared_ptr copy keeps the job alive after the slot is
// cleared.
core::Result<std::shared_ptr<EditExport>> find_export(EditExports& exports, const std::string& id,
                                                      const std::string& window) {
  std::lock_guard lock(exports.mutex);
  auto& running = exports.running;
  if (!running || running->id != id || running->window != window) {
    return core::fail(core::AppError::invalid(kNoExport));
  }
  return running;
}

// The export a raw call names in its header x-session-id, when the calling window opened it.
core::Result<std::shared_ptr<EditExport>> export_of_request(EditExports& exports, const RawRequest& request,
                                                            const CallingWindow& window) {
  // A request without the header is looked up with an empty id.
  auto id = request.visible_header("x-session-id");
  return find_export(exports, id ? std::string(*id) : std::string(), window.label);
}

// Clears the slot only if it still holds this job. A late call for an export that already ended
// then leaves a newer export running.
void end_export(EditExports& exports, const std::shared_ptr<EditExport>& job) {
  std::lock_guard lock(exports.mutex);
  if (exports.running == job) exports.running.reset();
}

// A sound file the export may read: a capture by its name, or a file in the person's home they named.
core::Result<fs::path> sound_input(host::App& app, media::MediaDir& media, const std::string& file) {
  // A bare name, with no slash, is looked up among the captures; anything with a slash is taken as
  // a path.
  if (file.find('/') == std::string::npos) return media::media_resolve(media, file);
  std::error_code ec;
  // canonical resolves links, so a link inside home that points outside it fails the home check
  // below. A path that does not exist gives an empty result, which is refused.
  fs::path real = fs::canonical(file, ec);
  const fs::path home = fs::weakly_canonical(app.paths.home, ec);
  struct stat st {};
  // Compares whole path components, not characters. Home /home/a admits /home/a/music/x.wav, but
  // /home/ab/x.wav differs at "ab" vs "a" and is refused.
  auto [end, _] = std::mismatch(home.begin(), home.end(), real.begin(), real.end());
  // Besides lying under home, the file must exist and be a regular file; a directory or device is
  // refused.
  if (real.empty() || home.empty() || end != home.end() || ::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return core::fail(core::AppError::invalid(fmt::format("{} is not a sound Kestrovia can add", file)));
  }
  return real;
}

core::Result<ExportSpec> read_spec(host::App& app, media::MediaDir& media, const fs::path& recording,
                                   const SourceInfo& info, const Json& args) {
  ExportSpec spec;
  // The format defaults to mp4 when the options leave it out.
  auto format = export_format_from(args.value("format", std::string("mp4")));
  if (!format) return core::fail(core::AppError::invalid("format is webm, mp4 or gif."));
  spec.format = *format;
  spec.canvas_width = args.value("canvasWidth", 0);
  spec.canvas_height = args.value("canvasHeight", 0);
  const int height = args.value("height", 0);
  if (height != 0 && height != 480 && height != 720 && height != 1080 && height != 1440 && height != 2160) {
    return core::fail(
        core::AppError::invalid("height is 0 (the recording's own) or one of 480, 720, 1080, 1440, 2160."));
  }
  // The canvas must be 2 to 16384 pixels each way, which also bounds kMaxFrameBytes.
  if (spec.canvas_width < 2 || spec.canvas_height < 2 || spec.canvas_width > 16384 || spec.canvas_height > 16384) {
    return core::fail(core::AppError::invalid("the export has no picture"));
  }
  std::tie(spec.width, spec.height) = export_size(spec.canvas_width, spec.canvas_height, height);
  // The frame rate is the recording's own; the page cannot choose one.
  spec.frame_rate = info.frame_rate;
  // Milliseconds become seconds, and a negative duration becomes 0.
  spec.duration = std::max(0.0, args.value("durationMs", 0.0) / 1000);
  // A GIF carries no sound, so the sound list and voice levelling are left at their defaults.
  if (spec.format == ExportFormat::Gif) return spec;
  spec.level_voice = args.value("levelVoice", false);
  const Json sound = args.value("sound", Json::array());
  if (!sound.is_array()) return core::fail(core::AppError::invalid("sound is a list of stretches"));
  for (const auto& item : sound) {
    if (!item.is_object()) return core::fail(core::AppError::invalid("sound is a list of stretches"));
    SoundPart part;
    // A stretch without a string file plays the recording's own sound.
    const Json file = item.value("file", Json(nullptr));
    if (file.is_string()) {
      auto input = sound_input(app, media, file.get<std::string>());
      if (!input) return core::fail(input.error());
      part.input = *input;
    } else {
      // A stretch of the recording's own sound is dropped when the recording has no audio.
      if (!info.audio) continue;
      part.input = recording;
    }
    // Each time comes in milliseconds: fromMs 1500 becomes 1.5 seconds.
    part.from = item.value("fromMs", 0.0) / 1000;
    part.to = item.value("toMs", 0.0) / 1000;
    part.at = item.value("atMs", 0.0) / 1000;
    part.tempo = item.value("tempo", 1.0);
    part.volume = item.value("volume", 1.0);
    part.fade_in = item.value("fadeInMs", 0.0) / 1000;
    part.fade_out = item.value("fadeOutMs", 0.0) / 1000;
    const bool finite = std::isfinite(part.from) && std::isfinite(part.to) && std::isfinite(part.at) &&
                        std::isfinite(part.tempo) && std::isfinite(part.volume);
    // A stretch that is not finite, is empty or reversed, or has no positive tempo or volume is
    // dropped quietly; the rest of the export goes on.
    if (!finite || part.to <= part.from || part.tempo <= 0 || part.volume <= 0) continue;
    spec.sound.push_back(std::move(part));
  }
  return spec;
}

// Opens the file at `destination` (written under its partial name) and answers the picture's size.
core::Result<ExportSpec> spec_from(host::App& app, media::MediaDir& media, const fs::path& recording,
                                   const SourceInfo& info, const Json& args) {
  // An exception that read_spec lets out becomes one invalid-options error rather than leaving the
  // command.
  try {
    return read_spec(app, media, recording, info, args);
  } catch (const std::exception&) {
    return core::fail(core::AppError::invalid("the export's options are not valid"));
  }
}

// Runs under writer_mutex, so a frame waiting in edit_export_push sees the writer appear, and a
// cancel cannot slip in between the checks and the open.
core::Result<Json> start_writer(const std::shared_ptr<EditExport>& job, fs::path destination, bool chosen) {
  std::lock_guard lock(job->writer_mutex);
  // A second start, or a start after a cancel, is refused.
  if (job->writer || job->cancelled) return core::fail(core::AppError::invalid(kNoExport));
  job->destination = destination;
  job->chosen = chosen;
  // The file is written under a partial name derived from the destination and moved into place
  // only at finish.
  job->partial = media::export_partial_path(destination);
  auto writer = ExportWriter::open(job->partial, job->spec);
  if (!writer) {
    std::error_code ec;
    // A failed open leaves no partial file behind.
    fs::remove(job->partial, ec);
    return core::fail(writer.error());
  }
  job->writer = std::move(*writer);
  // The encoder thread starts only once the writer is set, since it writes through it.
  job->start_encoder();
  return Json{{"width", job->spec.width}, {"height", job->spec.height}, {"frameRate", job->spec.frame_rate}};
}

std::string text_of(const fs::path& path) { return media::path_text(path); }

}  // namespace

// Each command checks the session id and calling window against the single running export, except
// open, which takes the slot.
void register_edit_export_commands(page_api::CommandTable& table) {
  // The recording to export is opened and the export is held: a second one is refused until it ends.
  table.add(page_api::async_command(
      "edit_export_open",
      [](host::App& app, const std::string& id, const std::string& name, const CallingWindow& window,
         media::MediaDir& media, EditExports& exports, host::Responder& respond) -> page_api::Deferred {
        // The recording is resolved before the export slot is taken, so a bad name holds nothing.
        auto path = media::media_resolve(media, name);
        if (!path) {
          respond.err(path.error().to_json());
          return {};
        }
        auto job = std::make_shared<EditExport>();
        job->id = id;
        job->window = window.label;
        {
          // The check and the claim happen under one lock, so two opens at once cannot both win
          // the slot.
          std::lock_guard lock(exports.mutex);
          if (exports.running) {
            respond.err(core::AppError::busy(kExportBusy).to_json());
            return {};
          }
          // Records whether the opening page had finished loading; edit_export_page_load uses it
          // to decide whether a new load ends this export.
          job->page_loaded = exports.loaded.contains(window.label);
          exports.running = job;
        }
        // A handle to the shared state, so the pool work can free the slot if the recording cannot
        // be read.
        auto keep = app.states.try_get<EditExports>();
        return blocking(app, respond, [keep, job, path = *path]() -> core::Result<Json> {
          auto source = FrameSource::open(path);
          if (!source) {
            // An unreadable recording releases the slot at once.
            end_export(*keep, job);
            return core::fail(source.error());
          }
          const auto info = (*source)->info();
          // The page may decode the picture itself from its packets; the decoded frames stay the fallback.
          auto packets = PacketSource::open(path);
          Json answer{{"width", info.width},
                      {"height", info.height},
                      {"frameRate", info.frame_rate},
                      {"durationMs", std::llround(info.duration * 1000)},
                      {"audio", info.audio}};
          if (packets && (*packets)->config()) {
            const auto& config = *(*packets)->config();
            // The set-up bytes are base64 so they can travel in the JSON answer.
            answer["video"] = Json{{"codec", config.codec},
                                   {"description", core::base64_encode(config.description)},
                                   {"codedWidth", config.width},
                                   {"codedHeight", config.height}};
          }
          // Until this point source is empty, so start, frame and packet calls made before open's
          // work ends are refused.
          std::lock_guard lock(job->source_mutex);
          job->source = std::move(*source);
          if (packets) job->packets = std::move(*packets);
          return answer;
        });
      },
      AppHandle{}, Arg<std::string>{"sessionId"}, Arg<std::string>{"name"}, Window{}, State<media::MediaDir>{},
      State<EditExports>{}, Respond{}));

  // The file is opened in the export folder, or where the person chooses in the save panel (null when they
  // close it without choosing).
  table.add(page_api::async_command(
      "edit_export_start",
      [](host::App& app, const std::string& id, const Json& args, const CallingWindow& window, media::MediaDir& media,
         media::ExportDir& folder, EditExports& exports, host::Responder& respond) -> page_api::Deferred {
        auto job = find_export(exports, id, window.label);
        if (!job) {
          respond.err(job.error().to_json());
          return {};
        }
        if (!args.is_object()) {
          respond.err(core::AppError::invalid("the export's options are not valid").to_json());
          return {};
        }
        SourceInfo info;
        {
          // The source is present only after open's pool work has finished.
          std::lock_guard lock(job->get()->source_mutex);
          if (!job->get()->source) {
            respond.err(core::AppError::invalid(kNoExport).to_json());
            return {};
          }
          info = job->get()->source->info();
        }
        const Json name = args.is_object() ? args.value("name", Json()) : Json();
        // This recording is the input for every sound stretch that names no file.
        auto recording = media::media_resolve(media, name.is_string() ? name.get<std::string>() : std::string());
        if (!recording) {
          respond.err(recording.error().to_json());
          return {};
        }
        auto spec = spec_from(app, media, *recording, info, args);
        if (!spec) {
          respond.err(spec.error().to_json());
          return {};
        }
        (*job)->spec = *spec;
        const Json suggested = args.value("fileName", Json());
        std::string file_name =
            media::download_file_name(suggested.is_string() ? suggested.get<std::string>() : std::string("Recording"));
        const auto ext = std::string(".") + export_extension(spec->format);
        // The extension is added only when missing: "Trip" for mp4 becomes "Trip.mp4", and
        // "Trip.mp4" stays as it is.
        if (!file_name.ends_with(ext)) file_name += ext;
        // Only a literal true opens the panel; any other value exports to the folder.
        if (args.value("saveAs", Json(false)) == Json(true)) {
          app.host.save_panel(window.label, file_name,
                              [&app, job = *job, respond](std::optional<std::string> answer) {
                                std::optional<fs::path> place;
                                // Only an absolute path is accepted; a closed panel or any other
                                // answer is answered null and no file is started.
                                if (answer && answer->starts_with('/')) place = fs::path(*answer);
                                if (!place) {
                                  respond.ok(nullptr);
                                  return;
                                }
                                page_api::on_blocking_pool(app, respond, "{}", [job, place = *place] {
                                  return start_writer(job, place, true);
                                });
                              });
          return {};
        }
        if (auto ready = media::export_folder_check(folder); !ready) {
          respond.err(ready.error().to_json());
          return {};
        }
        // A name not yet used in the current export folder, so an earlier export is not
        // overwritten.
        auto destination = media::unique_export_path(media::export_dir_current(folder), file_name);
        if (!destination) {
          respond.err(destination.error().to_json());
          return {};
        }
        return blocking(app, respond,
                        [job = *job, destination = *destination] { return start_writer(job, destination, false); });
      },
      AppHandle{}, Arg<std::string>{"sessionId"}, Arg<Json>{"options"}, Window{}, State<media::MediaDir>{},
      State<media::ExportDir>{}, State<EditExports>{}, Respond{}));

  // The recording's frame shown at the time x-source-ms, RGBA at its own size. A raw call, so that the pixels
  // travel as bytes both ways; x-session-id names the export.
  table.add(page_api::async_command(
      "edit_export_frame",
      [](host::App& app, RawRequest request, const CallingWindow& window, EditExports& exports,
         host::Responder& respond) -> page_api::Deferred {
        auto job = export_of_request(exports, request, window);
        if (!job) {
          respond.err(job.error().to_json());
          return {};
        }
        auto at = request.visible_header("x-source-ms");
        // A missing header or unparsable text gives time 0.
        const double source_ms = at ? std::strtod(std::string(*at).c_str(), nullptr) : 0;
        return blocking(app, respond, [job = *job, source_ms]() -> core::Result<host::Reply> {
          // Frame and packet reads share source_mutex, so one reader of the recording runs at a
          // time.
          std::lock_guard lock(job->source_mutex);
          if (!job->source || job->cancelled) return core::fail(core::AppError::invalid(kNoExport));
          // Milliseconds become seconds (2500 becomes 2.5); a non-finite time reads the first
          // frame.
          auto frame = job->source->frame_at(std::isfinite(source_ms) ? source_ms / 1000 : 0);
          if (!frame) return core::fail(frame.error());
          return host::Reply::bytes(std::move(*frame));
        });
      },
      AppHandle{}, Raw{}, Window{}, State<EditExports>{}, Respond{}));

  // The recording's next packets in decoding order, for a page that decodes the picture itself (the format is
  // PacketSource::next's; an empty answer is the end). With x-seek-ms they start at the key frame before that
  // time; x-session-id names the export.
  table.add(page_api::async_command(
      "edit_export_packets",
      [](host::App& app, RawRequest request, const CallingWindow& window, EditExports& exports,
         host::Responder& respond) -> page_api::Deferred {
        auto job = export_of_request(exports, request, window);
        if (!job) {
          respond.err(job.error().to_json());
          return {};
        }
        std::optional<double> seek_ms;
        if (auto at = request.visible_header("x-seek-ms")) {
          const double ms = std::strtod(std::string(*at).c_str(), nullptr);
          // A non-finite seek time seeks to the start.
          seek_ms = std::isfinite(ms) ? ms : 0;
        }
        return blocking(app, respond, [job = *job, seek_ms]() -> core::Result<host::Reply> {
          std::lock_guard lock(job->source_mutex);
          if (!job->packets || job->cancelled) return core::fail(core::AppError::invalid(kNoExport));
          // With a seek, this batch begins at the key frame; without one, reading goes on where
          // the last batch stopped.
          if (seek_ms) job->packets->seek(*seek_ms / 1000);
          auto batch = job->packets->next(kPacketBatchBytes);
          if (!batch) return core::fail(batch.error());
          return host::Reply::bytes(std::move(*batch));
        });
      },
      AppHandle{}, Raw{}, Window{}, State<EditExports>{}, Respond{}));

  // The next drawn frame at the canvas's size: RGBA, or with x-layout "nv12" the encoder's own form
  // (ExportWriter::push_nv12); the header x-session-id names the export.
  table.add(page_api::async_command(
      "edit_export_push",
      [](host::App& app, RawRequest request, const CallingWindow& window, EditExports& exports,
         host::Responder& respond) -> page_api::Deferred {
        auto job = export_of_request(exports, request, window);
        if (!job) {
          respond.err(job.error().to_json());
          return {};
        }
        auto* bytes = std::get_if<host::Bytes>(&request.body);
        // A JSON body, or one larger than the biggest canvas, is refused before any waiting.
        if (!bytes || bytes->size() > kMaxFrameBytes) {
          respond.err(core::AppError::invalid("a frame is a raw body of its pixels").to_json());
          return {};
        }
        // Only the exact header value counts; anything else means top row first.
        const bool bottom_up = request.visible_header("x-rows") == std::optional<std::string_view>("bottom-up");
        const bool nv12 = request.visible_header("x-layout") == std::optional<std::string_view>("nv12");
        // x-frame says which frame it is; each waits its turn. Without it, a frame is the next one.
        std::optional<std::int64_t> index;
        if (auto at = request.visible_header("x-frame")) {
          std::int64_t n = -1;
          // The whole header must parse as a non-negative integer: "12a" and "-1" are refused.
          auto [end, ec] = std::from_chars(at->data(), at->data() + at->size(), n);
          if (ec != std::errc() || end != at->data() + at->size() || n < 0) {
            respond.err(core::AppError::invalid("x-frame is a frame's number").to_json());
            return {};
          }
          index = n;
        }
        return blocking(app, respond, [job = *job, frame = std::move(*bytes), bottom_up, nv12, index]() mutable -> core::Result<Json> {
          std::unique_lock lock(job->writer_mutex);
          // Without x-frame, the frame is the next in line.
          const std::int64_t turn = index.value_or(job->taken);
          // With 10 frames taken, frame 14 may wait for its turn but frame 15 is refused at once.
          if (turn > job->taken + kPushAhead) {
            return core::fail(core::AppError::invalid("that frame came too far ahead of the ones before it"));
          }
          // Its turn, and room in the encoder's queue.
          if (!job->pushed.wait_for(lock, kPushTurn, [&] {
                return !job->writer || job->cancelled || job->failure ||
                       (job->taken >= turn && job->queue.size() < kQueuedFrames);
              })) {
            return core::fail(core::AppError::invalid("the frames before that one never came"));
          }
          if (job->failure) return core::fail(*job->failure);
          // A frame after the finish began would be taken by no one.
          if (!job->writer || job->cancelled || job->closing) return core::fail(core::AppError::invalid(kNoExport));
          // A number below the count taken is a frame already written, such as a resend.
          if (job->taken != turn) return core::fail(core::AppError::invalid("that frame was written already"));
          job->take(DrawnFrame{std::move(frame), nv12, bottom_up});
          job->pushed.notify_all();
          // Answers the count of frames taken, which is this frame's number plus one.
          return Json(job->taken);
        });
      },
      AppHandle{}, Raw{}, Window{}, State<EditExports>{}, Respond{}));

  // The file completed and put in place: {path, bytes, width, height, durationMs}; the "video" notice.
  table.add(page_api::async_command(
      "edit_export_finish",
      [](host::App& app, const std::string& id, const CallingWindow& window, EditExports& exports,
         host::Responder& respond) -> page_api::Deferred {
        auto job = find_export(exports, id, window.label);
        if (!job) {
          respond.err(job.error().to_json());
          return {};
        }
        auto keep = app.states.try_get<EditExports>();
        return blocking(app, respond, [&app, keep, job = *job, label = window.label]() -> core::Result<Json> {
          // Drained without the lock, since the encoder takes writer_mutex to write what it holds.
          auto drained = job->drain();
          std::unique_lock lock(job->writer_mutex);
          if (!job->writer || job->cancelled) return core::fail(core::AppError::invalid(kNoExport));
          // The file is finished only when every queued frame was written; otherwise the encoder's
          // failure is the answer.
          auto done = drained ? job->writer->finish() : drained;
          // Read before the writer is released; it gives the duration in the answer.
          const auto frames = job->writer->frames();
          // The writer is released before the partial file is moved.
          job->writer.reset();
          // On failure the slot is freed; the partial file is removed with the job, since finished
          // stays false.
          if (!done) {
            lock.unlock();
            end_export(*keep, job);
            return core::fail(done.error());
          }
          fs::path placed = job->destination;
          if (job->chosen) {
            // A place chosen in the panel is taken as it is, by rename; errno is read before
            // anything else can change it.
            if (::rename(job->partial.c_str(), job->destination.c_str()) != 0) {
              const int err = errno;
              lock.unlock();
              end_export(*keep, job);
              return core::fail(core::AppError::io_errno(err));
            }
          } else {
            // A folder export may be placed under another name; `placed` follows it.
            auto moved = media::export_place(job->partial, job->destination);
            if (!moved) {
              lock.unlock();
              end_export(*keep, job);
              return core::fail(moved.error());
            }
            placed = *moved;
          }
          // Set before the slot is freed, so the job's destruction keeps the placed file.
          job->finished = true;
          lock.unlock();
          end_export(*keep, job);
          std::error_code ec, canonical_ec;
          // A size that cannot be read is answered as 0 bytes.
          const auto size = fs::file_size(placed, ec);
          auto canonical = fs::canonical(placed, canonical_ec);
          if (auto saved = app.states.try_get<media::downloads::Saved>()) {
            media::downloads::saved_remember(*saved, canonical.empty() ? placed : canonical);
          }
          // The saved-file notice is shown only for folder exports; someone who chose the place in
          // the panel already knows it.
          if (!job->chosen) {
            notify::notify_show(app, media::notify_file_saved(media::SavedFileKind::Video, placed, label));
          }
          return Json{{"path", text_of(placed)},
                      {"bytes", ec ? 0 : size},
                      {"width", job->spec.width},
                      {"height", job->spec.height},
                      {"durationMs", std::llround(double(frames) * 1000 / job->spec.frame_rate)}};
        });
      },
      AppHandle{}, Arg<std::string>{"sessionId"}, Window{}, State<EditExports>{}, Respond{}));

  // Stops the export; its partial file goes once the request in flight is done with it.
  table.add(page_api::async_command(
      "edit_export_cancel",
      [](host::App& app, const std::string& id, const CallingWindow& window, EditExports& exports,
         host::Responder& respond) -> page_api::Deferred {
        // Cancelling an export that is not running, or has already ended, answers success.
        auto job = find_export(exports, id, window.label);
        if (!job) {
          respond.ok(nullptr);
          return {};
        }
        (*job)->stop();
        end_export(exports, *job);
        return blocking(app, respond, [job = *job]() -> core::Result<Json> {
          // After the join the writer is used by no other thread, so it can be dropped.
          job->join_encoder();
          std::lock_guard lock(job->writer_mutex);
          job->writer.reset();
          // The partial file is removed unless finish already placed it.
          if (!job->partial.empty() && !job->finished) {
            std::error_code ec;
            fs::remove(job->partial, ec);
          }
          return Json(nullptr);
        });
      },
      AppHandle{}, Arg<std::string>{"sessionId"}, Window{}, State<EditExports>{}, Respond{}));
}

void edit_export_window_gone(host::App& app, const std::string& label) {
  auto exports = app.states.try_get<EditExports>();
  if (!exports) return;
  std::shared_ptr<EditExport> ended;
  {
    std::lock_guard lock(exports->mutex);
    // The job is moved out so the slot is free for a new export even before it stops.
    if (exports->running && exports->running->window == label) ended = std::move(exports->running);
    exports->loaded.erase(label);
  }
  // Stopped outside the state's lock, since stop takes the job's writer_mutex.
  if (ended) ended->stop();
}

void edit_export_page_load(host::App& app, const std::string& label, bool started) {
  auto exports = app.states.try_get<EditExports>();
  if (!exports) return;
  std::shared_ptr<EditExport> ended;
  {
    std::lock_guard lock(exports->mutex);
    // started false means a load has finished, so the window is recorded as loaded.
    if (!started) {
      exports->loaded.insert(label);
      return;
    }
    exports->loaded.erase(label);
    // A new load starting ends only an export opened by a page that had finished loading; one
    // opened before that load completed is left running.
    if (exports->running && exports->running->window == label && exports->running->page_loaded) {
      ended = std::move(exports->running);
    }
  }
  if (ended) ended->stop();
}

}  // namespace kestrovia::av
