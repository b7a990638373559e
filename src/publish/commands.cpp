/*
 * Implements the page commands that stage media, start, list, retry, cancel and discard publish
 * jobs. It registers them together with the history, channel-list and Facebook login commands.
 * Media reaches the staging folder first: publish_stage sends it in create/append/commit pieces,
 * publish_stage_export copies a saved export, and publish_stage_thumbnail adds an optional
 * thumbnail. publish_start then checks the staged files and the request and inserts a queued row
 * into the jobs table. The other commands read or rewrite that row through the db functions, then
 * have the engine broadcast the job list and, where work may follow, kick it.
 */
#include "publish/commands.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "core/json_decode.h"
#include "media/downloads.h"
#include "publish/channel_lists.h"
#include "publish/facebook_login.h"
#include "publish/history.h"
#include "publish/publish.h"
#include "publish/staging.h"
#include "publish/target_rules.h"

// Decodes the publish_start job argument from its camelCase JSON keys. The reader gathers problems
// with missing or mistyped required keys, and r.ok() is checked only after every field has been
// read.
template <>
struct kestrovia::core::JsonDecode<kestrovia::publish::StartArgs> {
  static std::expected<kestrovia::publish::StartArgs, std::string> decode(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct StartArgs"));
    JsonObjectReader r(value, "StartArgs");
    kestrovia::publish::StartArgs a;
    a.id = r.required<std::string>("id");
    a.target = r.required<std::string>("target");
    a.account_id = r.required<std::string>("accountId");
    a.title = r.required<std::string>("title");
    a.request = r.required<std::string>("request");
    a.ext = r.required<std::string>("ext");
    a.requested_privacy = r.required<std::string>("requestedPrivacy");
    a.playlist_id = r.optional<std::string>("playlistId");
    a.account_name = r.optional<std::string>("accountName");
    a.thumb_ext = r.optional<std::string>("thumbExt");
    a.source = r.optional<std::string>("source");
    if (!r.ok()) return std::unexpected(r.error());
    return a;
  }
};

namespace kestrovia::publish {
namespace {

using page_api::Arg;
using page_api::Raw;
using page_api::RawRequest;
using page_api::State;

// Byte limits: 30,000,000 for a staged photo, 4,194,304 (4 MiB) for a thumbnail, and 65,536 for
// the request text given to publish_start.
constexpr std::uint64_t kPhotoLimit = 30'000'000;
constexpr std::size_t kThumbLimit = 4'194'304;
// An exported edit is copied into the staging folder in pieces of this size.
constexpr std::size_t kExportPiece = 4 * 1024 * 1024;
constexpr std::size_t kRequestLimit = 65'536;

core::AppError invalid(std::string text) {
  return core::AppError::invalid(std::move(text));
}

// How a value that may be missing is shown in a refusal.
std::string debug_option(std::optional<std::string_view> value) {
  // Quotes, backslashes and tabs are escaped, so the header value x"y is shown as Some("x\"y"),
  // and a missing header as None.
  if (!value) return "None";
  std::string out = "Some(\"";
  for (char c : *value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  return out + "\")";
}

// Cuts text to its first n UTF-8 code points by counting only bytes that are not continuation
// bytes (10xxxxxx), so a multi-byte character is never split. For "héllo" and n = 2 the bytes h,
// C3, A9 are kept and the cut falls before the first l, giving "hé". Shorter text is returned
// whole.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

// With follow set this uses stat, which measures the file a symlink points to; otherwise lstat,
// which measures the link itself. A failed call, such as on a missing file, gives nullopt.
std::optional<std::uint64_t> file_size(const std::filesystem::path& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

core::Result<Json> publish_stage(PublishState& state, RawRequest raw) {
  std::string id(raw.visible_header("x-id").value_or(""));
  std::string ext(raw.visible_header("x-ext").value_or(""));
  auto mode_text = raw.visible_header("x-mode");
  StageMode mode;
  // x-mode must be exactly create, append or commit; a missing header matches none of them and is
  // refused.
  if (mode_text == "create") {
    mode = StageMode::Create;
  } else if (mode_text == "append") {
    mode = StageMode::Append;
  } else if (mode_text == "commit") {
    mode = StageMode::Commit;
  } else {
    return std::unexpected(invalid(fmt::format("unknown x-mode {}", debug_option(mode_text))));
  }
  std::string_view piece;
  // A raw byte body is the piece. A JSON body is allowed only when it is null, and then the piece
  // is empty.
  if (const auto* bytes = raw.bytes()) {
    piece = *bytes;
  } else if (!std::get<Json>(raw.body).is_null()) {
    return std::unexpected(invalid("publish_stage takes a raw body"));
  }
  std::string name = fmt::format("{}.{}", id, ext);
  const auto& folder = state.engine->db().staging;
  std::uint64_t staged = 0;
  // For append and commit, the size already written to the .part file counts toward the photo
  // limit. lstat is used here, and a name that fails the check or a missing part counts as 0.
  if (mode != StageMode::Create) {
    std::string part = name + ".part";
    if (publish_file_name_check(part)) staged = file_size(folder / part, false).value_or(0);
  }
  // Photos go in one create and one commit, so their whole size is known at commit. With
  // 29,000,000 bytes staged, a 2,000,000-byte commit piece makes 31,000,000, above 30,000,000, and
  // is refused.
  if (ext == "png" || ext == "jpg") {
    if (mode == StageMode::Append) return std::unexpected(invalid("a photo is staged in one create and one commit"));
    if (staged + piece.size() > kPhotoLimit) return std::unexpected(invalid("that photo is too large to post"));
  } else if (ext != "mp4" && ext != "webm") {
    return std::unexpected(invalid(fmt::format("publishing takes MP4, WebM, PNG or JPEG, not {}", ext)));
  }
  if (auto w = publish_stage_write(folder, name, mode, piece); !w) return std::unexpected(w.error());
  return Json(nullptr);
}

// A recording's edit that the studio exported for publishing, staged whole from the file. Only a file this run
// of the application saved itself is taken: a page cannot hand the upload any other file of the person's.
core::Result<Json> publish_stage_export(PublishState& state, const media::downloads::Saved& saved, const std::string& id,
                                        const std::string& ext, const std::string& path) {
  if (ext != "mp4" && ext != "webm") {
    return std::unexpected(invalid(fmt::format("publishing takes MP4 or WebM exports, not {}", ext)));
  }
  std::error_code ec;
  // canonical resolves symlinks and dot segments before the saved-file check, so a path is judged
  // by the file it ends at. A missing file fails here.
  const auto file = std::filesystem::canonical(path, ec);
  if (ec || !media::downloads::saved_contains(saved, file)) {
    return std::unexpected(invalid("only a file Kestrovia exported can be published this way"));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(core::AppError::io(fmt::format("{} could not be read", file.string())));
  const std::string name = fmt::format("{}.{}", id, ext);
  const auto& folder = state.engine->db().staging;
  // One reused buffer of kExportPiece bytes; the first piece creates the staged file and each
  // later one appends.
  std::string piece(kExportPiece, '\0');
  StageMode mode = StageMode::Create;
  for (;;) {
    in.read(piece.data(), std::streamsize(piece.size()));
    const auto got = std::size_t(in.gcount());
    if (in.bad()) return std::unexpected(core::AppError::io(fmt::format("{} could not be read", file.string())));
    if (auto w = publish_stage_write(folder, name, mode, std::string_view(piece.data(), got)); !w) {
      return std::unexpected(w.error());
    }
    mode = StageMode::Append;
    // A short read ends the loop. A 10 MiB file goes as a 4 MiB create, a 4 MiB append and a 2 MiB
    // append. A file of exactly 8 MiB ends with an empty append, and an empty file stages one
    // empty create.
    if (got < piece.size()) break;
  }
  // The commit carries no bytes of its own.
  if (auto w = publish_stage_write(folder, name, StageMode::Commit, {}); !w) return std::unexpected(w.error());
  return Json(nullptr);
}

core::Result<Json> publish_stage_thumbnail(PublishState& state, RawRequest raw) {
  std::string id(raw.visible_header("x-id").value_or(""));
  std::string ext(raw.visible_header("x-ext").value_or(""));
  if (ext != "jpg" && ext != "png") {
    return std::unexpected(invalid(fmt::format("thumbnails are JPEG or PNG, not {}", ext)));
  }
  const auto* bytes = raw.bytes();
  if (!bytes) return std::unexpected(invalid("publish_stage_thumbnail takes a raw body"));
  // The size is checked before anything touches the staging folder.
  if (bytes->size() > kThumbLimit) return std::unexpected(invalid("that thumbnail is too large"));
  std::string name = fmt::format("{}.thumb.{}", id, ext);
  const auto& folder = state.engine->db().staging;
  // A thumbnail is written as an empty create followed by a commit that carries all of its bytes.
  if (auto w = publish_stage_write(folder, name, StageMode::Create, {}); !w) return std::unexpected(w.error());
  if (auto w = publish_stage_write(folder, name, StageMode::Commit, *bytes); !w) return std::unexpected(w.error());
  return Json(nullptr);
}

core::Result<Json> publish_start(PublishState& state, StartArgs job) {
  auto& engine = *state.engine;
  auto& db = engine.db();
  std::string file = fmt::format("{}.{}", job.id, job.ext);
  if (auto ok = publish_file_name_check(file); !ok) return std::unexpected(ok.error());
  // The staged file must already exist. stat follows links here, and the size it gives becomes the
  // job's bytes_total.
  auto size = file_size(db.staging / file, true);
  if (!size) return std::unexpected(invalid("the export to publish is not staged"));
  std::int64_t now = db.now_ms();
  // The account id must begin with the target and a colon: target youtube needs an id like
  // youtube:abc. Targets other than youtube and facebook are refused.
  if ((job.target != "youtube" && job.target != "facebook") || !job.account_id.starts_with(job.target + ":")) {
    return std::unexpected(invalid("no such publish target"));
  }
  if (job.source) {
    if (auto ok = recording_id_check(*job.source); !ok) return std::unexpected(ok.error());
  }
  // The request text gets a cheap check before parsing: at most 65,536 bytes, with { as the first
  // non-whitespace character. An empty or all-whitespace request is refused too.
  auto lead = job.request.find_first_not_of(" \t\r\n");
  if (job.request.size() > kRequestLimit || lead == std::string::npos || job.request[lead] != '{') {
    return std::unexpected(invalid("the publish request is not an object"));
  }
  auto request = core::read_json(job.request);
  if (!request) return std::unexpected(core::AppError::json(request.error()));
  // A target may have no rules, or rules without a start_check; then no extra check runs.
  const TargetRules* rules = target_rules(job.target);
  if (rules && rules->start_check) {
    if (auto refusal = rules->start_check(job, *request)) return std::unexpected(invalid(*refusal));
  }
  // The MIME type follows ext. Any other ext gets an empty type and is refused just below, after
  // the staged-file and request checks above have already passed.
  std::string mime = job.ext == "mp4"    ? "video/mp4"
                     : job.ext == "webm" ? "video/webm"
                     : job.ext == "png"  ? "image/png"
                     : job.ext == "jpg"  ? "image/jpeg"
                                         : "";
  if (mime.empty())
    return std::unexpected(invalid(fmt::format("publishing takes MP4, WebM, PNG or JPEG, not {}", job.ext)));
  // Only image types are held to the photo limit here; this function sets no size limit for
  // videos.
  if (mime.starts_with("image/") && *size > kPhotoLimit) {
    return std::unexpected(invalid("that photo is too large to post"));
  }
  std::optional<std::string> thumb;
  // The thumbnail name <id>.thumb.<ext> matches what publish_stage_thumbnail writes, and that file
  // must already be staged before the job is queued.
  if (job.thumb_ext) {
    if (*job.thumb_ext != "jpg" && *job.thumb_ext != "png") {
      return std::unexpected(invalid(fmt::format("thumbnails are JPEG or PNG, not {}", *job.thumb_ext)));
    }
    thumb = fmt::format("{}.thumb.{}", job.id, *job.thumb_ext);
  }
  std::optional<std::string> publish_at;
  // publish_at comes only from the target's rules, read from the parsed request.
  if (rules && rules->publish_at) publish_at = rules->publish_at(*request);
  if (thumb) {
    if (auto ok = publish_file_name_check(*thumb); !ok) return std::unexpected(ok.error());
    if (!file_size(db.staging / *thumb, true)) return std::unexpected(invalid("the thumbnail is not staged"));
  }
  {
    // The connection has no mutex of its own, so db.mutex serializes its use. The lock is held
    // through step and changes(), so the count belongs to this insert.
    std::lock_guard lock(db.mutex);
    auto stmt = db.connection.prepare(
        "INSERT OR IGNORE INTO jobs (id, target, account_id, file, bytes_total, bytes_done, needs_query, mime,\n"
        "request, title, session, state, requested_privacy, privacy_status, publish_at, thumb_file,\n"
        "playlist_id, thumb_state, playlist_state, processing_percent, video_id, error_kind, error_detail,\n"
        "note, created_at, updated_at, poll_until, next_poll, source, account_name)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20,\n"
        "?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30)");
    if (!stmt) return std::unexpected(stmt.error());
    auto& s = *stmt;
    // Binds text for a present value and NULL for an absent one.
    auto opt = [&s](int i, const std::optional<std::string>& v) { return v ? s.bind_text(i, *v) : s.bind_null(i); };
    // An empty playlist id is stored as NULL, the same as none.
    std::optional<std::string> playlist = job.playlist_id && !job.playlist_id->empty() ? job.playlist_id : std::nullopt;
    std::optional<std::string> account_name;
    // Titles and account names are stored cut to 200 code points.
    if (job.account_name) account_name = first_chars(*job.account_name, 200);
    // Each bind result is checked in order. The job starts queued, with nothing uploaded, no
    // session and no outcome columns, and created_at equals updated_at.
    for (auto b : {s.bind_text(1, job.id),
                   s.bind_text(2, job.target),
                   s.bind_text(3, job.account_id),
                   s.bind_text(4, file),
                   s.bind_int64(5, static_cast<std::int64_t>(*size)),
                   s.bind_int64(6, 0),
                   s.bind_int64(7, 0),
                   s.bind_text(8, mime),
                   s.bind_text(9, job.request),
                   s.bind_text(10, first_chars(job.title, 200)),
                   s.bind_null(11),
                   s.bind_text(12, "queued"),
                   s.bind_text(13, job.requested_privacy),
                   s.bind_null(14),
                   opt(15, publish_at),
                   opt(16, thumb),
                   opt(17, playlist),
                   s.bind_null(18),
                   s.bind_null(19),
                   s.bind_null(20),
                   s.bind_null(21),
                   s.bind_null(22),
                   s.bind_null(23),
                   s.bind_null(24),
                   s.bind_int64(25, now),
                   s.bind_int64(26, now),
                   s.bind_null(27),
                   s.bind_null(28),
                   opt(29, job.source),
                   opt(30, account_name)}) {
      if (!b) return std::unexpected(b.error());
    }
    if (auto r = s.step(); !r) return std::unexpected(r.error());
    // INSERT OR IGNORE leaves an existing row untouched, so zero changes means the id is taken,
    // and the call is refused without overwriting that job.
    if (db.connection.changes() == 0) {
      return std::unexpected(invalid(fmt::format("a publish job {} already exists", job.id)));
    }
  }
  // The usage signal, the job-list broadcast and the kick run only after the row is stored.
  engine.observe(UsageSignal{"publish_started", job.target, std::nullopt});
  engine.jobs_broadcast();
  engine.kick();
  return Json(nullptr);
}

core::Result<Json> publish_jobs(PublishState& state) {
  auto jobs = jobs_for_pages(state.engine->db());
  if (!jobs) return std::unexpected(jobs.error());
  return publish_jobs_json(*jobs);
}

// Turns a missing row into an invalid-input error, so callers see either a found job or an error.
core::Result<JobRecord> existing_job(PublishDb& db, const std::string& id) {
  auto job = job_get(db, id);
  if (!job) return std::unexpected(job.error());
  if (!*job) return std::unexpected(invalid("no such publish job"));
  return std::move(**job);
}

core::Result<Json> publish_retry(PublishState& state, std::string id) {
  auto& engine = *state.engine;
  auto job = existing_job(engine.db(), id);
  if (!job) return std::unexpected(job.error());
  // Only failed jobs without a video id may be retried, and the target's platform may refuse as
  // well.
  if (job->state != JobState::Failed || job->video_id) return std::unexpected(invalid("that job cannot be retried"));
  auto platform = engine.platform(job->target);
  if (!platform) return std::unexpected(invalid("no such publish target"));
  if (auto refusal = platform->retry_refusal(*job)) return std::unexpected(invalid(*refusal));
  if (auto ok = publish_file_name_check(job->file); !ok) return std::unexpected(ok.error());
  // The staged file must still exist; if it is gone, the page is told to discard the job and
  // publish again.
  if (!file_size(engine.db().staging / job->file, true)) {
    return std::unexpected(invalid("the prepared file is gone; discard it and publish again"));
  }
  job->state = JobState::Queued;
  job->error_kind.reset();
  job->error_detail.reset();
  // needs_query is set exactly when a session is stored, as the launch sweep also does for waiting
  // jobs that hold one.
  job->needs_query = job->session.has_value();
  // job_write stamps updated_at. Because the stored state is failed, not cancelled, its guard lets
  // the queued state through.
  if (auto w = job_write(engine.db(), *job); !w) return std::unexpected(w.error());
  engine.usage_send("publish_retried", *job);
  // Drops the engine's retry record for the job and its token for the account before the broadcast
  // and kick.
  engine.retry_forget(job->id);
  engine.token_forget(job->account_id);
  engine.jobs_broadcast();
  engine.kick();
  return Json(nullptr);
}

core::Result<Json> publish_discard(PublishState& state, std::string id) {
  auto& engine = *state.engine;
  auto& db = engine.db();
  auto job = job_get(db, id);
  if (!job) return std::unexpected(job.error());
  // With no row, the id may still name staged files that never became a job. After the name check,
  // each possible media, thumbnail and partial file for that id is removed, and a file that is not
  // there is no error.
  if (!*job) {
    if (auto ok = publish_file_name_check(id); !ok) return std::unexpected(ok.error());
    for (const char* ext :
         {"mp4", "webm", "png", "jpg", "thumb.jpg", "thumb.png", "mp4.part", "webm.part", "png.part", "jpg.part"}) {
      staged_file_remove(db, fmt::format("{}.{}", id, ext));
    }
    return Json(nullptr);
  }
  // Active jobs (queued, uploading, waiting_network or processing) must be cancelled before they
  // can be discarded.
  if (job_state_active((*job)->state)) return std::unexpected(invalid("cancel it first"));
  // Both staged files are removed before the row is deleted; staged_file_remove skips a NULL or
  // invalid name.
  staged_file_remove(db, (*job)->file);
  staged_file_remove(db, (*job)->thumb_file);
  if (auto d = job_delete(db, id); !d) return std::unexpected(d.error());
  engine.jobs_broadcast();
  return Json(nullptr);
}

// Records whether the page is rendering and passes the flag to state.awake when one is set;
// answers null synchronously.
Json publish_rendering(PublishState& state, bool active) {
  state.rendering = active;
  if (state.awake) state.awake->set_rendering(active);
  return nullptr;
}

}  // namespace

core::Result<Json> publish_cancel(PublishState& state, std::string id) {
  auto& engine = *state.engine;
  auto job = existing_job(engine.db(), id);
  if (!job) return std::unexpected(job.error());
  auto platform = engine.platform(job->target);
  if (!platform) return std::unexpected(invalid("no such publish target"));
  // The platform may refuse first. Otherwise only queued, uploading and waiting_network jobs can
  // be cancelled, and any other state gets the platform's already-published text.
  if (auto refusal = platform->cancel_refusal(*job)) return std::unexpected(invalid(*refusal));
  if (!job_state_uploading(job->state)) return std::unexpected(invalid(platform->already_published_text()));
  // The state is set in memory first; it is the platform's cancel_job that stores it.
  job->state = JobState::Cancelled;
  if (auto stored = platform->cancel_job(engine.db(), *job); !stored) return std::unexpected(stored.error());
  // A transfer of the job under way ends now, so the next job need not wait for it.
  engine.transfers_abort(job->id);
  engine.observe(UsageSignal{"publish_cancelled", job->target, std::nullopt});
  engine.retry_forget(job->id);
  engine.jobs_broadcast();
  engine.kick();
  return Json(nullptr);
}

// Every command takes the PublishState. publish_stage_export also takes the saved-files state, and
// publish_rendering runs synchronously while the others are async.
void register_commands(page_api::CommandTable& table) {
  table.add(page_api::async_command("publish_stage", publish_stage, State<PublishState>{}, Raw{}));
  table.add(page_api::async_command("publish_stage_export", publish_stage_export, State<PublishState>{},
                                    State<media::downloads::Saved>{}, Arg<std::string>{"id"}, Arg<std::string>{"ext"},
                                    Arg<std::string>{"path"}));
  table.add(page_api::async_command("publish_stage_thumbnail", publish_stage_thumbnail, State<PublishState>{}, Raw{}));
  table.add(page_api::async_command("publish_start", publish_start, State<PublishState>{}, Arg<StartArgs>{"job"}));
  table.add(page_api::async_command("publish_jobs", publish_jobs, State<PublishState>{}));
  table.add(page_api::async_command("publish_cancel", publish_cancel, State<PublishState>{}, Arg<std::string>{"id"}));
  table.add(page_api::async_command("publish_retry", publish_retry, State<PublishState>{}, Arg<std::string>{"id"}));
  table.add(page_api::async_command("publish_discard", publish_discard, State<PublishState>{}, Arg<std::string>{"id"}));
  table.add(page_api::sync_command("publish_rendering", publish_rendering, State<PublishState>{}, Arg<bool>{"active"}));
  register_history_commands(table);
  register_channel_commands(table);
  register_facebook_login_commands(table);
}

}  // namespace kestrovia::publish
