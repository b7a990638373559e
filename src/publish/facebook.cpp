/*
 * Publishes videos and photos to a Facebook Page through the Graph API, as a platform whose steps
 * the engine runs one at a time. A video moves through a start request, repeated chunk transfers
 * and a finish request; each step stores the session that the next step reads back. A photo goes
 * out in one streamed multipart request, or, when scheduled, first as a temporary unpublished
 * photo and then as a scheduled feed post that attaches it. After each network call a step rereads
 * the stored job and acts only while it is still uploading, so a cancel or exit that came
 * meanwhile wins. A "finalizing" mark, stored before a request that cannot be undone, keeps that
 * request from going out twice and makes cancel and retry refuse.
 */
#include "publish/facebook.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "publish/accounts.h"
#include "publish/endpoints.h"
#include "publish/facebook_graph.h"
#include "publish/time_text.h"

namespace kestrovia::publish {

using namespace facebook;

namespace {

constexpr std::string_view kCreatingPost =
    "Facebook is creating the post. Wait for its result, then manage it on your Page.";
constexpr std::string_view kSchedulePassed =
    "The scheduled time is too close or has passed. Publish again with a new time.";
constexpr std::string_view kPhotoMayExist =
    "Facebook may have posted this photo. Check your Page before posting again.";
constexpr std::string_view kVideoMayExist =
    "Facebook may have published this video. Check your Page before publishing again.";
constexpr std::string_view kPhotoFinalizingSession = R"({"photo":true,"finalizing":true})";
// Seconds a scheduled time must lie ahead of now; the same 600 appears in facebook_start_check's
// "at least 10 minutes ahead".
constexpr std::int64_t kLeastLead = 600;
// How long, in milliseconds, a finished unscheduled video is polled for its processing status:
// 7,200,000 ms is two hours after video_complete.
constexpr std::int64_t kProcessingWindowMs = 7'200'000;
// Photos above this many bytes fail as "rejected" with the detail "too large" before any bytes are
// sent.
constexpr std::uint64_t kLargestPhoto = 30'000'000;

// Any text that does not parse comes back as a null Json, so callers test is_object() instead of
// handling a parse error.
Json parse_or_null(std::string_view text) {
  return core::parse_json(text).value_or(Json());
}

// Gives "" both for a missing member and for one that is not a string, so callers cannot tell
// absent from empty.
std::string string_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_2xx(long status) {
  return status >= 200 && status <= 299;
}

// The job as stored now, while its upload still belongs to the step.
std::optional<JobRecord> reread_uploading(PublishDb& db, const std::string& id) {
  // Three outcomes give nothing: a database error, no such job, or a job that has left the
  // uploading states (cancelled, failed, done). Steps treat nothing as "this step no longer owns
  // the job" and return without writing.
  auto stored = job_get(db, id);
  if (!stored || !*stored || !job_state_uploading((*stored)->state)) return std::nullopt;
  return **stored;
}

// Head bytes, then a file range, then closing bytes; the file is read as the client asks for more and is
// never held whole. `before_tail` runs once, just before the closing bytes leave, and may stop the body.
struct PieceBody {
  // Whole multipart preamble; sent before any file byte.
  std::string head;
  std::FILE* file = nullptr;
  // File bytes still to send; reaching 0 closes the file at once.
  std::uint64_t left = 0;
  std::string tail;
  std::function<std::optional<std::string>()> before_tail;
  // Shared so the progress callback in send_watched can read the count of file bytes sent while
  // the body is owned by the request's read lambda.
  std::shared_ptr<std::atomic<std::uint64_t>> counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // head_pos and tail_pos are how far head and tail have been copied out.
  std::size_t head_pos = 0;
  std::size_t tail_pos = 0;
  bool tail_ready = false;

  // Not copyable: a copy would share the FILE* and close it twice.
  PieceBody() = default;
  PieceBody(const PieceBody&) = delete;
  PieceBody& operator=(const PieceBody&) = delete;
  ~PieceBody() { close(); }

  void close() {
    if (file) std::fclose(file);
    file = nullptr;
  }
  std::uint64_t length() const { return head.size() + left + tail.size(); }

  // Serves the three parts in order, never mixing two in one call, so a call may return fewer
  // bytes than asked. Each file read is capped at the smallest of the caller's size, the bytes
  // left and kFileReadPiece. Once the tail is exhausted it returns 0, which ends the body.
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) {
    if (head_pos < head.size()) {
      std::size_t n = std::min(size, head.size() - head_pos);
      std::memcpy(buffer, head.data() + head_pos, n);
      head_pos += n;
      return n;
    }
    if (left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({size, left, kFileReadPiece}));
      std::size_t got = file ? std::fread(buffer, 1, n, file) : 0;
      // A short read means the staged file shrank after open_staged checked its size; the request
      // fails instead of sending a body shorter than its declared length.
      if (got != n) return std::unexpected(std::string("the file ended before the bytes it should hold"));
      left -= n;
      counter->fetch_add(n, std::memory_order_relaxed);
      if (left == 0) close();
      return n;
    }
    // The hook runs exactly once, after the last file byte and before the first tail byte; a
    // string from it fails the read and so ends the request.
    if (!tail_ready) {
      if (before_tail) {
        if (auto stop = before_tail()) return std::unexpected(*stop);
      }
      tail_ready = true;
    }
    std::size_t n = std::min(size, tail.size() - tail_pos);
    std::memcpy(buffer, tail.data() + tail_pos, n);
    tail_pos += n;
    return n;
  }
};

// Opens the staged file at `offset`; nothing when the name is refused, the file is missing, or it holds
// fewer than `need` bytes. A file shorter than the job says can never finish, so it fails the job rather
// than sending the same broken request again after every back-off.
std::FILE* open_staged(PublishDb& db, const std::string& name, std::uint64_t offset, std::uint64_t need) {
  // The name check comes first, so no path is built from a refused name.
  if (!publish_file_name_check(name)) return nullptr;
  auto path = db.staging / name;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // `need` is the end offset the caller will read to, so a file that cannot hold the whole range
  // is refused here rather than failing midway.
  if (ec || size < need) return nullptr;
  // "e" asks for close-on-exec on the platforms that support it.
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return nullptr;
  // A failed seek also gives nothing, and the file is closed so it does not leak.
  if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) {
    std::fclose(f);
    return nullptr;
  }
  return f;
}

// One text field of a multipart/form-data body, ending in CRLF so the next boundary line follows
// directly.
std::string field_part(std::string_view boundary, std::string_view name, std::string_view value) {
  return fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, name, value);
}

// Allows one second per 16,384 bytes, never under 300 seconds: an 8,388,608-byte chunk gets 512 s,
// a 1,000,000-byte photo 300 s.
std::chrono::seconds body_time_limit(std::uint64_t bytes) {
  return std::chrono::seconds(std::max<std::uint64_t>(300, bytes / 16'384));
}

// Builds a new client from the shared client's options; the idle timeout is raised to at least the
// total limit so a slow but moving body is not cut off sooner.
core::http::Client limited_client(const core::http::Client& client, std::chrono::seconds limit) {
  auto options = client.options();
  options.total_timeout = limit;
  options.idle_timeout = std::max(options.idle_timeout, std::chrono::milliseconds(limit));
  return core::http::Client(options);
}

// What every step of one job needs: the engine, this platform's config, the engine's client, the
// Page id and the Page token. It holds references and must not outlive the step that built it.
struct Ctx {
  PublishEngine& engine;
  const FacebookConfig& config;
  const core::http::Client& client;
  std::string page_id;
  std::string token;

  PublishDb& db() { return engine.db(); }
};

// Sends a request that streams a file while writing its progress every pause. A cancel of the job ends
// the request at once; so does the exit, and a check every pause finds a job that another way left the
// upload. Nothing when the upload was abandoned.
std::optional<core::http::Result<core::http::Response>> send_watched(Ctx& ctx, const core::http::Client& client,
                                                                     core::http::Request& request,
                                                                     const std::string& job_id,
                                                                     const std::function<std::uint64_t()>& sent,
                                                                     std::uint64_t total, std::uint64_t last_percent) {
  // A fresh abort flag per request, so a cancel ends only this transfer and not every request of
  // the shared client.
  request.abort = core::http::make_abort_flag();
  // Unregisters the transfer on every return path, including the early one below.
  struct Watch {
    PublishEngine& engine;
    std::uint64_t id;
    ~Watch() { engine.transfer_unwatch(id); }
  } watch{ctx.engine, ctx.engine.transfer_watch(job_id, request.abort)};
  // A cancel stored before the watch began finds no transfer to end: the first check runs before sending.
  if (!reread_uploading(ctx.db(), job_id)) return std::nullopt;
  // The request runs on a worker thread while this thread wakes every config.pause to check the
  // job and report progress.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<core::http::Result<core::http::Response>> reply;
  std::thread worker([&] {
    auto r = graph_send(client, request);
    std::lock_guard lock(mutex);
    reply = std::move(r);
    done = true;
    done_cv.notify_all();
  });
  bool abandoned = false;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      // Leaves the loop as soon as the worker is done; otherwise a pause has passed and the checks
      // below run.
      if (done_cv.wait_for(lock, ctx.config.pause, [&] { return done; })) break;
    }
    // The exit or a job that left the uploading states (cancel, another writer) abandons the
    // request.
    if (ctx.engine.stopping() || !reread_uploading(ctx.db(), job_id)) {
      abandoned = true;
      break;
    }
    // Progress is clamped to the total. For example total 1000 and 250 sent gives 25 percent; a
    // write is made only when the percent changes, and last_percent moves only if the stored row
    // changed.
    std::uint64_t now_sent = std::min(sent(), total);
    std::uint64_t percent = total == 0 ? 0 : now_sent * 100 / total;
    if (percent != last_percent) {
      auto changed = job_write_progress(ctx.db(), job_id, now_sent);
      if (changed && *changed) {
        last_percent = percent;
        ctx.engine.jobs_broadcast();
      }
    }
  }
  // The abort is set before join so the worker's request ends promptly instead of running to
  // completion.
  if (abandoned) request.abort->store(true, std::memory_order_release);
  worker.join();
  if (abandoned) return std::nullopt;
  // An Aborted error came from a cancel or the exit through another flag, and is treated like an
  // abandoned upload.
  if (!*reply && reply->error().kind == core::http::ErrorKind::Aborted) return std::nullopt;
  return reply;
}

// ---- video ----

void video_complete(Ctx& ctx, JobRecord job, const Session& session, std::optional<std::int64_t> publish_at) {
  // Only scheduled videos read back the time Facebook stored for the video.
  if (publish_at) {
    facebook_read_back_time(
        ctx.client, job, ctx.token,
        fmt::format("{}/{}/{}", ctx.config.graph_base, kGraphVersion, form_encode(session.video_id)));
  }
  job.video_id = session.video_id;
  job.privacy_status = "public";
  job.bytes_done = job.bytes_total;
  std::int64_t now = ctx.db().now_ms();
  // Without a schedule the video is still being processed by Facebook, so the job is polled from
  // now until the two-hour window ends; a scheduled video is done at once.
  if (!job.publish_at) {
    job.state = JobState::Processing;
    job.poll_until = now + kProcessingWindowMs;
    job.next_poll = now;
  } else {
    job.state = JobState::Done;
    job.poll_until.reset();
    job.next_poll.reset();
  }
  job.session.reset();
  job.note.reset();
  job.needs_query = false;
  // Clears back-off counters so a later step of this job does not inherit them.
  ctx.engine.retry_forget(job.id);
  // The staged file is removed and the list broadcast only after the done state is stored; a
  // failed write keeps the file.
  if (job_write(ctx.db(), job)) {
    staged_file_remove(ctx.db(), job.file);
    ctx.engine.jobs_broadcast();
  }
  if (auto platform = ctx.engine.platform(job.target)) {
    auto notice = platform->done_notice(job);
    // Set to alert here, while the platform builds the notice with alert off.
    notice.alert = true;
    ctx.engine.observe(NoticeSignal{std::move(notice)});
  }
}

void video_start(Ctx& ctx, JobRecord job, const std::string& url) {
  // Start phase: declares the file size and expects an upload session with the first byte range
  // back.
  auto request = graph_request("POST", url, ctx.token);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_body({{"upload_phase", "start"}, {"file_size", std::to_string(job.bytes_total)}});
  auto reply = graph_send(ctx.client, request);
  if (reply) {
    core::log_info(kLogTarget, "publish: facebook start answered {}: {}", reply->head.status,
                   graph_body_log_text(reply->body));
  }
  // The reread runs after the request, so a cancel that arrived during it is not overwritten by
  // the reply.
  auto fresh = reread_uploading(ctx.db(), job.id);
  if (!fresh) return;
  if (!reply) return ctx.engine.retry_backoff(*fresh, StepError::transient());
  if (is_2xx(reply->head.status)) {
    // facebook_read_start is given the stored byte total to check the session against; an unusable
    // answer fails the job rather than retrying.
    if (auto session = facebook_read_start(reply->body, fresh->bytes_total)) {
      return facebook_session_save(ctx.engine, *fresh, *session);
    }
    return ctx.engine.job_fail(*fresh, "bad_session", std::nullopt);
  }
  ctx.engine.retry_backoff(*fresh, graph_step_error(reply->head.status, reply->body));
}

void video_chunk(Ctx& ctx, JobRecord job, const std::string& url, const Session& session) {
  // Transfer phase: sends the byte range [session.start, session.end) of the staged file as the
  // video_file_chunk part.
  std::string boundary = multipart_boundary(job.id);
  auto body = std::make_shared<PieceBody>();
  body->head = field_part(boundary, "upload_phase", "transfer") +
               field_part(boundary, "upload_session_id", session.upload_session_id) +
               field_part(boundary, "start_offset", std::to_string(session.start)) +
               fmt::format(
                   "--{}\r\nContent-Disposition: form-data; name=\"video_file_chunk\"; filename=\"chunk\"\r\n"
                   "Content-Type: application/octet-stream\r\n\r\n",
                   boundary);
  body->tail = fmt::format("\r\n--{}--\r\n", boundary);
  body->left = session.end - session.start;
  // `need` is session.end, so the file must hold at least the end of this range.
  body->file = open_staged(ctx.db(), job.file, session.start, session.end);
  if (!body->file) return ctx.engine.job_fail(job, "file_gone", std::nullopt);

  auto request = graph_request("POST", url, ctx.token);
  request.headers.emplace_back("Content-Type", fmt::format("multipart/form-data; boundary={}", boundary));
  request.body = core::http::StreamBody{body->length(),
                                        [body](char* buffer, std::size_t size) { return body->read(buffer, size); }};
  // The time limit is sized to this chunk only, not the whole file.
  auto client = limited_client(ctx.client, body_time_limit(session.end - session.start));
  std::uint64_t total = job.bytes_total;
  // Progress restarts from the chunk's start: at start 4,000,000 of 10,000,000 it begins at 40
  // percent.
  std::uint64_t first_percent = total == 0 ? 0 : session.start * 100 / total;
  auto counter = body->counter;
  auto reply = send_watched(
      ctx, client, request, job.id, [&] { return session.start + counter->load(std::memory_order_relaxed); }, total,
      first_percent);
  // Closes the file even when the reader never reached the end of the range.
  body->close();
  if (!reply) return;
  auto fresh = reread_uploading(ctx.db(), job.id);
  if (!fresh) return;
  if (!*reply) {
    core::log_warn(kLogTarget, "publish: facebook transfer {}..{} of {} failed: {}", session.start, session.end, total,
                   reply->error().message);
    return ctx.engine.retry_backoff(*fresh, StepError::transient());
  }
  const auto& answer = **reply;
  core::log_info(kLogTarget, "publish: facebook transfer {}..{} of {} answered {}: {}", session.start, session.end,
                 total, answer.head.status, graph_body_log_text(answer.body));
  if (is_2xx(answer.head.status)) {
    auto next = facebook_read_offsets(session.video_id, session.upload_session_id, parse_or_null(answer.body),
                                      fresh->bytes_total);
    // An answer that moves the start backwards fails the job, since the offsets must only move
    // forward.
    if (!next || next->start < session.start) return ctx.engine.job_fail(*fresh, "bad_session", std::nullopt);
    return facebook_session_save(ctx.engine, *fresh, *next);
  }
  // An error answer may carry the offsets Facebook expects; a different range is stored and tried
  // next, and the same range only backs off.
  if (auto moved =
          facebook_read_offset_error(session.video_id, session.upload_session_id, answer.body, fresh->bytes_total)) {
    if (!session_same(*moved, session)) return facebook_session_save(ctx.engine, *fresh, *moved);
    return ctx.engine.retry_backoff(*fresh, StepError::transient());
  }
  ctx.engine.retry_backoff(*fresh, graph_step_error(answer.head.status, answer.body));
}

void video_finish(Ctx& ctx, JobRecord job, const std::string& url, const Session& session) {
  std::optional<std::int64_t> publish_at;
  // A publish_at that does not parse makes the finish unscheduled.
  if (job.publish_at) publish_at = parse_rfc3339(*job.publish_at);
  // A schedule less than 600 s ahead cannot be sent. If an earlier finish was already marked,
  // Facebook may have the video, so the failure is "finalization_unknown" instead of
  // "schedule_passed".
  if (publish_at && *publish_at - now_seconds(ctx.db()) < kLeastLead) {
    return ctx.engine.job_fail(job, session.finalizing ? "finalization_unknown" : "schedule_passed", std::nullopt);
  }
  Json request_json = parse_or_null(job.request);
  std::vector<std::pair<std::string, std::string>> fields = {{"upload_phase", "finish"},
                                                             {"upload_session_id", session.upload_session_id}};
  // The title in the stored request wins over the job's title when it is a string.
  auto title = request_json.is_object() && request_json.contains("title") && request_json["title"].is_string()
                   ? request_json["title"].get<std::string>()
                   : job.title;
  fields.emplace_back("title", title);
  fields.emplace_back("description", string_member(request_json, "description"));
  if (publish_at) {
    fields.emplace_back("published", "false");
    fields.emplace_back("scheduled_publish_time", std::to_string(*publish_at));
  }
  // The finalizing mark is stored before the finish request, and only if the stored session still
  // equals the one this step read.
  Session marked = session;
  marked.finalizing = true;
  auto changed = facebook_mark_video_finalizing(ctx.db(), job.id, job.session.value_or(""), session_to_json(marked));
  // A database error holds the job for backoff_cap without counting an attempt; no change means
  // the job moved on and this step stops.
  if (!changed) return ctx.engine.retry_hold(job.id);
  if (!*changed) return;
  ctx.engine.jobs_broadcast();

  auto request = graph_request("POST", url, ctx.token);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_body(fields);
  auto reply = graph_send(ctx.client, request);
  if (!reply) {
    core::log_warn(kLogTarget, "publish: facebook finish failed: {}", reply.error().message);
  } else {
    core::log_info(kLogTarget, "publish: facebook finish answered {}: {}", reply->head.status,
                   graph_body_log_text(reply->body));
  }
  auto fresh = reread_uploading(ctx.db(), job.id);
  if (!fresh) return;
  if (!reply) return ctx.engine.retry_backoff(*fresh, StepError::transient());
  if (is_2xx(reply->head.status)) {
    auto answer = parse_or_null(reply->body);
    auto success = answer.is_object() ? answer.find("success") : answer.end();
    // Only a JSON object whose "success" is the boolean true counts as finished; any other 2xx
    // body leaves the outcome unknown and fails the job.
    if (answer.is_object() && success != answer.end() && success->is_boolean() && success->get<bool>()) {
      return video_complete(ctx, std::move(*fresh), marked, publish_at);
    }
    return ctx.engine.job_fail(*fresh, "finalization_unknown", std::nullopt);
  }
  // A transient error keeps the mark, so a cancel stays refused while the outcome of the finish
  // request is unknown; any other verdict removes it so the job can be cancelled or sent again.
  auto verdict = graph_step_error(reply->head.status, reply->body);
  if (verdict.kind != StepError::Kind::Transient) {
    Session unmarked = marked;
    unmarked.finalizing = false;
    fresh->session = session_to_json(unmarked);
    fresh->note.reset();
  }
  ctx.engine.retry_backoff(*fresh, verdict);
}

// Picks the phase from the stored session: none means start, a non-empty range means a chunk, and
// an empty range ending at the file size means finish.
void video_upload(Ctx& ctx, JobRecord job) {
  std::string url = fmt::format("{}/{}/{}/videos", ctx.config.video_base, kGraphVersion, ctx.page_id);
  if (!job.session) return video_start(ctx, std::move(job), url);
  auto session = session_from_json(*job.session);
  if (!session) return ctx.engine.job_fail(job, "bad_session", std::nullopt);
  if (session->start < session->end) return video_chunk(ctx, std::move(job), url, *session);
  // An empty range that does not end at bytes_total cannot be finished or continued.
  if (session->end != job.bytes_total) return ctx.engine.job_fail(job, "bad_session", std::nullopt);
  video_finish(ctx, std::move(job), url, *session);
}

// ---- photo ----

void photo_done(Ctx& ctx, JobRecord job, const std::string& id) {
  // The photo's id is stored in video_id, which done_notice and the links read.
  job.video_id = id;
  job.privacy_status.reset();
  job.session.reset();
  job.note.reset();
  job.bytes_done = job.bytes_total;
  job.state = JobState::Done;
  job.needs_query = false;
  job.next_poll.reset();
  ctx.engine.retry_forget(job.id);
  ctx.engine.job_save(job);
  // The staged file is removed only if the stored row really reached Done.
  if (auto stored = job_get(ctx.db(), job.id); stored && *stored && (*stored)->state == JobState::Done) {
    staged_file_remove(ctx.db(), job.file);
  }
  if (auto platform = ctx.engine.platform(job.target)) {
    ctx.engine.observe(NoticeSignal{platform->done_notice(job)});
  }
}

// "2025-01-02T03:04:05+0000" as Graph writes times, or RFC 3339.
std::optional<std::int64_t> graph_time(std::string text) {
  if (auto t = parse_rfc3339(text)) return t;
  if (text.size() >= 5) {
    auto zone = text.size() - 5;
    if ((text[zone] == '+' || text[zone] == '-') && text.find(':', zone) == std::string::npos) {
      text.insert(zone + 3, ":");
      return parse_rfc3339(text);
    }
  }
  return std::nullopt;
}

// After every byte of a photo went out, an error answer does not prove that no post was made. Asks the
// Page for its photos made since the step began: the id of one that carries this caption, "" when the
// Page shows none, nothing when the Page could not be asked.
std::optional<std::string> photo_on_page(Ctx& ctx, std::string_view caption, std::int64_t since_seconds) {
  // Only the 25 most recent uploaded photos are asked for, with id, caption and creation time.
  auto url = fmt::format("{}/{}/{}/photos?type=uploaded&fields=id%2Cname%2Ccreated_time&limit=25",
                         ctx.config.graph_base, kGraphVersion, form_encode(ctx.page_id));
  auto reply = graph_send(ctx.client, graph_request("GET", url, ctx.token));
  if (!reply || !is_2xx(reply->head.status)) return std::nullopt;
  auto answer = core::parse_json(reply->body);
  if (!answer || !answer->is_object() || !answer->contains("data") || !(*answer)["data"].is_array()) {
    return std::nullopt;
  }
  for (const auto& item : (*answer)["data"]) {
    std::string id = string_member(item, "id");
    // A photo counts only when its id is usable and its caption equals this job's caption exactly.
    if (!facebook_id_ok(id) || string_member(item, "name") != caption) continue;
    auto made = graph_time(string_member(item, "created_time"));
    // A minute of slack for the two clocks.
    if (made && *made + 60 >= since_seconds) return id;
  }
  return std::string();
}

// Second step of a scheduled photo: posts to the Page feed an unpublished post that attaches the
// uploaded media id and names the scheduled time.
void photo_feed_post(Ctx& ctx, JobRecord job, const std::string& media_id) {
  // A missing or unparseable schedule here means the stored session cannot be used.
  if (!job.publish_at) return ctx.engine.job_fail(job, "bad_session", std::nullopt);
  auto publish_at = parse_rfc3339(*job.publish_at);
  if (!publish_at) return ctx.engine.job_fail(job, "bad_session", std::nullopt);
  if (*publish_at - now_seconds(ctx.db()) < kLeastLead)
    return ctx.engine.job_fail(job, "schedule_passed", std::nullopt);
  Json request_json = parse_or_null(job.request);
  Json attached = Json::array({Json::object({{"media_fbid", media_id}})});
  auto form = form_body({{"message", string_member(request_json, "caption")},
                         {"attached_media", core::dump_json(attached)},
                         {"published", "false"},
                         {"scheduled_publish_time", std::to_string(*publish_at)}});
  // Kept so that, on an error answer, the session with the media id is put back and the feed post
  // can be tried again.
  auto kept_session = job.session;
  Json marked = Json::object({{"finalizing", true}, {"media_fbid", media_id}, {"photo", true}});
  // The finalizing mark replaces the session before the request; no change or an error stops the
  // step.
  auto changed = facebook_mark_finalizing(ctx.db(), job.id, core::dump_json(marked));
  if (!changed || !*changed) return;
  ctx.engine.jobs_broadcast();

  auto request =
      graph_request("POST", fmt::format("{}/{}/{}/feed", ctx.config.graph_base, kGraphVersion, ctx.page_id), ctx.token);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = form;
  auto reply = graph_send(ctx.client, request);
  if (!reply) {
    core::log_warn(kLogTarget, "publish: facebook scheduled photo post failed: {}", reply.error().message);
  } else {
    core::log_info(kLogTarget, "publish: facebook scheduled photo post answered {}: {}", reply->head.status,
                   graph_body_log_text(reply->body));
  }
  auto fresh = reread_uploading(ctx.db(), job.id);
  if (!fresh) return;
  // With no answer at all the post may exist, so the job fails as unknown instead of retrying.
  if (!reply) return ctx.engine.job_fail(*fresh, "finalization_unknown", std::nullopt);
  if (is_2xx(reply->head.status)) {
    std::string post_id = string_member(parse_or_null(reply->body), "id");
    if (!facebook_post_id_ok(post_id)) return ctx.engine.job_fail(*fresh, "finalization_unknown", std::nullopt);
    facebook_read_back_time(ctx.client, *fresh, ctx.token,
                            fmt::format("{}/{}/{}", ctx.config.graph_base, kGraphVersion, form_encode(post_id)));
    return photo_done(ctx, std::move(*fresh), media_id);
  }
  fresh->session = kept_session;
  fresh->note.reset();
  auto verdict = graph_step_error(reply->head.status, reply->body);
  // SessionGone becomes a "refused" failure, since there is no upload session to restart here.
  if (verdict.kind == StepError::Kind::SessionGone) verdict = StepError::failed("refused");
  ctx.engine.retry_backoff(*fresh, verdict);
}

// The media id of a scheduled post's uploaded photo, when the session can resume.
std::optional<std::string> photo_session_media(const std::optional<std::string>& session) {
  // Gives the media id only for a stored photo session with a usable id and without the finalizing
  // flag; a session marked finalizing cannot resume.
  if (!session) return std::nullopt;
  auto value = core::parse_json(*session);
  if (!value || !value->is_object()) return std::nullopt;
  auto media = value->find("media_fbid");
  auto photo = value->find("photo");
  auto finalizing = value->find("finalizing");
  if (media == value->end() || !media->is_string() || !facebook_id_ok(media->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  if (photo == value->end() || !photo->is_boolean() || !photo->get<bool>()) return std::nullopt;
  if (finalizing != value->end() && finalizing->is_boolean() && finalizing->get<bool>()) return std::nullopt;
  return media->get<std::string>();
}

void photo_post(Ctx& ctx, JobRecord job) {
  // A note of "finalizing" means an earlier step may already have sent the last bytes, so the
  // photo is never sent again.
  if (job.note == "finalizing") return ctx.engine.job_fail(job, "finalization_unknown", std::nullopt);
  bool scheduled = job.publish_at.has_value();
  if (scheduled) {
    // A scheduled photo whose temporary upload is stored goes straight to the feed post.
    if (auto media = photo_session_media(job.session)) return photo_feed_post(ctx, std::move(job), *media);
  }
  if (!publish_file_name_check(job.file)) return ctx.engine.job_fail(job, "file_gone", std::nullopt);
  std::error_code ec;
  auto size = std::filesystem::file_size(ctx.db().staging / job.file, ec);
  if (ec) return ctx.engine.job_fail(job, "file_gone", std::nullopt);
  if (size > kLargestPhoto) return ctx.engine.job_fail(job, "rejected", std::string("too large"));
  Json request_json = parse_or_null(job.request);
  std::string caption = string_member(request_json, "caption");
  std::string boundary = multipart_boundary(job.id);
  auto body = std::make_shared<PieceBody>();
  // A scheduled photo is uploaded unpublished and temporary without a caption; the caption goes
  // with the later feed post.
  if (scheduled) {
    body->head = field_part(boundary, "published", "false") + field_part(boundary, "temporary", "true");
  } else {
    body->head = field_part(boundary, "caption", caption) + field_part(boundary, "published", "true");
  }
  body->head += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"source\"; filename=\"photo.{}\"\r\nContent-Type: {}\r\n\r\n",
      boundary, job.mime == "image/jpeg" ? "jpg" : "png", job.mime);
  body->tail = fmt::format("\r\n--{}--\r\n", boundary);
  body->left = size;
  body->file = open_staged(ctx.db(), job.file, 0, size);
  if (!body->file) return ctx.engine.job_fail(job, "file_gone", std::nullopt);
  // Only an unscheduled post is irreversible once sent; the scheduled upload makes only a
  // temporary photo.
  if (!scheduled) {
    // The mark goes in before the last bytes leave, so an interrupted post is never sent a second time.
    body->before_tail = [db = ctx.engine.db_ptr(), id = job.id]() -> std::optional<std::string> {
      // A failed or unchanged mark stops the body before the closing boundary, so the request ends
      // incomplete and the step learns through the reread below.
      auto changed = facebook_mark_finalizing(*db, id, kPhotoFinalizingSession);
      if (changed && *changed) return std::nullopt;
      return std::string("stopped before the last bytes");
    };
  }
  auto request = graph_request(
      "POST", fmt::format("{}/{}/{}/photos", ctx.config.graph_base, kGraphVersion, ctx.page_id), ctx.token);
  request.headers.emplace_back("Content-Type", fmt::format("multipart/form-data; boundary={}", boundary));
  request.body =
      core::http::StreamBody{body->length(), [body](char* buffer, std::size_t n) { return body->read(buffer, n); }};
  auto client = limited_client(ctx.client, body_time_limit(size));
  // Wall time before sending, used by photo_on_page to find a post made by this request.
  std::int64_t began = now_seconds(ctx.db());
  auto counter = body->counter;
  auto reply = send_watched(
      ctx, client, request, job.id, [&] { return counter->load(std::memory_order_relaxed); }, size, 0);
  body->close();
  if (!reply) return;
  if (!*reply) {
    core::log_warn(kLogTarget, "publish: facebook photo of {} bytes failed: {}", size, reply->error().message);
  } else {
    core::log_info(kLogTarget, "publish: facebook photo of {} bytes answered {}: {}", size, (*reply)->head.status,
                   graph_body_log_text((*reply)->body));
  }
  auto fresh = reread_uploading(ctx.db(), job.id);
  if (!fresh) return;
  // True only when the before_tail hook stored the mark, meaning every byte went out.
  bool marked = fresh->note == "finalizing";
  if (!*reply) {
    // A failed request that never sent every byte could not have made a post, so it just backs
    // off.
    if (!marked) return ctx.engine.retry_backoff(*fresh, StepError::transient());
    if (auto found = photo_on_page(ctx, caption, began); found && !found->empty()) {
      return photo_done(ctx, std::move(*fresh), *found);
    }
    return ctx.engine.job_fail(*fresh, "finalization_unknown", std::nullopt);
  }
  const auto& answer = **reply;
  if (is_2xx(answer.head.status)) {
    std::string id = string_member(parse_or_null(answer.body), "id");
    if (!scheduled) {
      if (!facebook_id_ok(id)) return ctx.engine.job_fail(*fresh, "finalization_unknown", std::nullopt);
      return photo_done(ctx, std::move(*fresh), id);
    }
    // For a scheduled photo the id is the temporary media, stored as the session the next step
    // reads through photo_session_media.
    if (!facebook_id_ok(id)) return ctx.engine.job_fail(*fresh, "refused", std::nullopt);
    fresh->session = core::dump_json(Json::object({{"media_fbid", id}, {"photo", true}}));
    fresh->bytes_done = fresh->bytes_total;
    ctx.engine.mark_progress(fresh->id);
    // Puts the job back in the plain Uploading state so the engine runs the feed post as another
    // upload step.
    if (job_state_uploading(fresh->state)) fresh->state = JobState::Uploading;
    return ctx.engine.job_save(*fresh);
  }
  if (marked) {
    // Every byte went out: Facebook may have made the post although it answered an error.
    auto found = photo_on_page(ctx, caption, began);
    // When the Page could not be asked the outcome stays unknown; an empty answer falls through to
    // an ordinary retry.
    if (!found) return ctx.engine.job_fail(*fresh, "finalization_unknown", std::nullopt);
    if (!found->empty()) return photo_done(ctx, std::move(*fresh), *found);
  }
  // The session and note are cleared so the next attempt uploads the photo from the start.
  fresh->session.reset();
  fresh->note.reset();
  auto verdict = graph_step_error(answer.head.status, answer.body);
  if (verdict.kind == StepError::Kind::SessionGone) verdict = StepError::failed("refused");
  ctx.engine.retry_backoff(*fresh, verdict);
}

bool scheduled_ahead(const JobRecord& job, std::int64_t now_s) {
  if (!job.publish_at) return false;
  auto t = parse_rfc3339(*job.publish_at);
  return t && *t > now_s;
}

std::int64_t wall_seconds() {
  // Negative clock values clamp to 0 before the division to seconds.
  return std::max<std::int64_t>(0, system_now_ms()) / 1000;
}

notify::Target studio_target(const JobRecord& job) {
  // With a source the target carries "id=" and that source; otherwise an empty studio target.
  if (job.source) return notify::StudioTarget{fmt::format("id={}", *job.source)};
  return notify::StudioTarget{};
}

}  // namespace

FacebookConfig facebook_config_default() {
  FacebookConfig config;
  // Both bases go through the endpoint map, so both can be redirected in one place.
  config.graph_base = endpoints::map_endpoint(endpoints::kGraphBase);
  config.video_base = endpoints::map_endpoint(endpoints::kGraphVideoBase);
  return config;
}

void FacebookPlatform::upload_step(PublishEngine& engine, JobRecord job) {
  std::optional<FacebookGrant> grant;
  // No account store or no grant is treated as a reconnect failure through back-off.
  if (engine.accounts()) grant = engine.accounts()->facebook_grant(job.account_id);
  if (!grant) return engine.retry_backoff(job, StepError::failed("reconnect"));
  auto page = facebook_page_id(job.account_id);
  if (!page) return engine.job_fail(job, "bad_session", std::nullopt);
  // The step uses the engine's shared client and the Page token from the grant.
  Ctx ctx{engine, config_, engine.http(), *page, grant->page_token};
  if (job.is_photo()) return photo_post(ctx, std::move(job));
  video_upload(ctx, std::move(job));
}

void FacebookPlatform::follow_up_step(PublishEngine& engine, JobRecord job) {
  // Follow-up polls a published video, so a job without an id cannot be polled.
  if (!job.video_id) return engine.job_fail(job, "refused", std::nullopt);
  std::optional<FacebookGrant> grant;
  if (engine.accounts()) grant = engine.accounts()->facebook_grant(job.account_id);
  // Without a grant the job ends as Done with the note "still_processing" instead of failing.
  if (!grant) {
    job.state = JobState::Done;
    job.note = "still_processing";
    job.next_poll.reset();
    return engine.job_save(job);
  }
  auto url = fmt::format("{}/{}/{}?fields=status", config_.graph_base, kGraphVersion, form_encode(*job.video_id));
  auto reply = graph_send(engine.http(), graph_request("GET", url, grant->page_token));
  auto stored = job_get(engine.db(), job.id);
  // The reread keeps only a job still in Processing; a cancel or another writer during the request
  // wins.
  if (!stored || !*stored || (*stored)->state != JobState::Processing) return;
  JobRecord fresh = **stored;
  if (!reply) return engine.poll_postpone(fresh);
  if (!is_2xx(reply->head.status)) {
    auto verdict = graph_step_error(reply->head.status, reply->body);
    if (verdict.kind == StepError::Kind::Transient) return engine.poll_postpone(fresh);
    // A non-transient answer may ask for a reconnect; the job itself is left marked as still
    // processing.
    graph_mark_reconnect(engine, fresh.account_id, verdict);
    return engine.job_still_processing(fresh);
  }
  auto answer = parse_or_null(reply->body);
  std::string status;
  if (answer.is_object() && answer.contains("status")) status = string_member(answer["status"], "video_status");
  if (status == "ready") {
    fresh.state = JobState::Done;
    fresh.note.reset();
    fresh.next_poll.reset();
    return engine.job_save(fresh);
  }
  if (status == "failed" || status == "error") return engine.job_fail(fresh, "processing", std::nullopt);
  std::int64_t now = engine.db().now_ms();
  if (fresh.poll_until && now < *fresh.poll_until) {
    // poll_until minus the window is when processing began. Fifteen minutes into a window ending
    // two hours out, poll_interval is given 900,000 ms elapsed.
    fresh.next_poll = now + engine.poll_interval(now - (*fresh.poll_until - kProcessingWindowMs)).count();
    return engine.job_save(fresh);
  }
  engine.job_still_processing(fresh);
}

std::optional<std::string> FacebookPlatform::cancel_refusal(const JobRecord& job) const {
  // Finalizing shows either as the note or as the flag inside the stored session.
  bool finalizing = job.note == "finalizing";
  if (!finalizing && job.session) {
    auto session = session_from_json(*job.session);
    finalizing = session && session->finalizing;
  }
  if (finalizing) return std::string(kCreatingPost);
  return std::nullopt;
}

std::string FacebookPlatform::already_published_text() const {
  return "it is on Facebook already; remove it on your Page";
}

core::VoidResult FacebookPlatform::cancel_job(PublishDb& db, JobRecord& job) const {
  // facebook_cancel_row gives false when it did not cancel the row, and the cancel is then refused
  // with the creating-post sentence.
  auto changed = facebook_cancel_row(db, job.id);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return std::unexpected(core::AppError::invalid(std::string(kCreatingPost)));
  return {};
}

std::optional<std::string> FacebookPlatform::retry_refusal(const JobRecord& job) const {
  // Jobs whose outcome is unknown or whose time has passed cannot simply be retried; the refusal
  // sentence tells the user why.
  if (job.error_kind == "finalization_unknown") {
    return std::string(job.is_photo() ? kPhotoMayExist : kVideoMayExist);
  }
  if (job.error_kind == "schedule_passed") return std::string(kSchedulePassed);
  return std::nullopt;
}

notify::Notice FacebookPlatform::done_notice(const JobRecord& job) const {
  notify::Notice n;
  n.origin = "studio";
  n.tone = notify::Tone::Done;
  n.alert = false;
  auto page = facebook_page_id(job.account_id);
  // A post counts as scheduled only while its time is still ahead by the wall clock, and only with
  // a usable Page id for the link.
  if (scheduled_ahead(job, wall_seconds()) && page) {
    n.title = "Scheduled on Facebook";
    n.body =
        fmt::format("{} · Goes live {}", job.title, format_publish_time(*job.publish_at).value_or(*job.publish_at));
    n.target = notify::VideoTarget{*facebook_scheduled_posts_link(*page)};
    return n;
  }
  bool usable = job.video_id && facebook_id_ok(*job.video_id);
  if (job.is_photo()) {
    n.title = "Posted to Facebook";
    // A photo notice shows the account name when it is present and not empty, else the job title.
    n.body = job.account_name && !job.account_name->empty() ? *job.account_name : job.title;
    if (usable) n.target = notify::VideoTarget{*facebook_post_link("photo", *job.video_id)};
    return n;
  }
  n.title = "Published to Facebook";
  n.body = job.title;
  // A video with a usable id links to its watch page; otherwise the notice opens the studio.
  n.target =
      usable ? notify::Target(notify::VideoTarget{*facebook_post_link("video", *job.video_id)}) : studio_target(job);
  return n;
}

std::optional<notify::Notice> FacebookPlatform::failure_notice(const JobRecord& job) const {
  notify::Notice n;
  n.origin = "studio";
  n.tone = notify::Tone::Failed;
  n.alert = false;
  n.title = "Publish needs you";
  std::string sentence;
  // A job without an error kind takes the generic sentence for its media type.
  std::string kind = job.error_kind.value_or("");
  if (kind == "reconnect") {
    sentence = "Reconnect this Page in Settings → Publishing.";
  } else if (kind == "schedule_passed") {
    sentence = kSchedulePassed;
  } else if (kind == "finalization_unknown") {
    sentence = job.is_photo() ? kPhotoMayExist : kVideoMayExist;
  } else if (job.is_photo()) {
    sentence = fmt::format("Facebook could not post this photo. Check the uploads in {}.", "the menu bar");
  } else {
    sentence = "Facebook could not finish publishing this video. Check the uploads list.";
  }
  n.body = fmt::format("{}: {}", job.title, sentence);
  // A photo failure notice carries no target.
  if (!job.is_photo()) n.target = studio_target(job);
  return n;
}

// ---- target rules ----

namespace {

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes, counts as one;
// the limits in facebook_start_check use this count.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The code points Unicode lists as White_Space.
bool unicode_space(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when the text holds something other than Unicode white space.
bool has_visible(std::string_view text) {
  // Reads the sequence length from the lead byte and joins the continuation bits; a sequence cut
  // off by the end of the text is decoded from the bytes that remain.
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else if (c >= 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xC0) {
      len = 2;
      cp = c & 0x1F;
    }
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    if (!unicode_space(cp)) return true;
    i += len;
  }
  return false;
}

}  // namespace

std::optional<std::string> facebook_start_check(const StartArgs& args, const Json& request) {
  // A publishAt member must parse and lie between 600 s and 2,592,000 s (30 days) after the wall
  // clock.
  if (request.is_object() && request.contains("publishAt")) {
    const Json& at = request["publishAt"];
    std::optional<std::int64_t> when;
    if (at.is_string()) when = parse_rfc3339(at.get_ref<const std::string&>());
    if (!when) return std::string("A scheduled time must be a date and time.");
    std::int64_t d = *when - wall_seconds();
    if (d < 600) return std::string("Facebook schedules posts at least 10 minutes ahead.");
    if (d > 2'592'000) return std::string("Facebook schedules posts up to 30 days ahead.");
  }
  // The Page id is whatever follows the 9-character "facebook:" prefix; any other account id gives
  // "" and fails the id check.
  std::string page = args.account_id.starts_with("facebook:") ? args.account_id.substr(9) : std::string();
  // Every Facebook post must be public, with no playlist and no thumbnail.
  bool common = facebook_id_ok(page) && !args.playlist_id && !args.thumb_ext && args.requested_privacy == "public";
  if (args.ext == "png" || args.ext == "jpg") {
    // A photo takes only a string caption of at most 2,000 code points, and no title or
    // description.
    bool ok = common && request.is_object() && !request.contains("title") && !request.contains("description") &&
              request.contains("caption") && request["caption"].is_string() &&
              scalar_count(request["caption"].get_ref<const std::string&>()) <= 2000;
    if (!ok) {
      return std::string(
          "A Facebook photo takes a PNG or JPEG and a caption of at most 2,000 characters for a connected Page.");
    }
    return std::nullopt;
  }
  bool ok = common && args.ext == "mp4" && request.is_object() && request.contains("title") &&
            request["title"].is_string() && request.contains("description") && request["description"].is_string();
  if (ok) {
    const auto& title = request["title"].get_ref<const std::string&>();
    // A video title needs a character other than white space and at most 255 code points.
    ok = has_visible(title) && scalar_count(title) <= 255;
  }
  if (!ok) return std::string("Facebook publishing takes an MP4, a title and post text for a connected Page.");
  return std::nullopt;
}

std::optional<std::string> facebook_post_link(std::string_view media, std::string_view id) {
  if (!facebook_id_ok(id)) return std::nullopt;
  // Media other than "photo" gets the watch link.
  if (media == "photo") return fmt::format("{}/photo/?fbid={}", kFacebookSite, id);
  return fmt::format("{}/watch/?v={}", kFacebookSite, id);
}

std::optional<std::string> facebook_scheduled_posts_link(std::string_view page_id) {
  if (!facebook_id_ok(page_id)) return std::nullopt;
  return fmt::format("{}/latest/posts/scheduled_posts?asset_id={}", kFacebookBusinessSite, page_id);
}

std::optional<std::string> facebook_publish_at(const Json& request) {
  if (!request.is_object() || !request.contains("publishAt") || !request["publishAt"].is_string()) return std::nullopt;
  auto t = parse_rfc3339(request["publishAt"].get_ref<const std::string&>());
  if (!t) return std::nullopt;
  // Rewrites the accepted time in UTC text, so every stored schedule has one form.
  return utc_text(*t);
}

}  // namespace kestrovia::publish
