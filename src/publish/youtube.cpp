/*
 * Drives a YouTube resumable upload one engine step at a time, then finishes the video in
 * follow-up steps. An upload_step sends one request: the session POST when the job has no session,
 * a status query when one is needed or nothing is left, or else one chunk from the staged file.
 * After each request the job is read again, and the answer is dropped if the job has left its
 * state. upload_finished moves the job to Processing, and each follow_up_step then sets the
 * thumbnail, adds the playlist item or polls the processing status.
 */
#include "publish/youtube.h"

#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/log.h"
#include "publish/accounts.h"
#include "publish/requests.h"
#include "publish/time_text.h"

namespace kestrovia::publish {

namespace {

constexpr std::string_view kLogTarget = "kestrovia_lib::publish::youtube";

// A header value as text when it holds only printable ASCII and tabs, else the empty text.
std::string printable_header(const core::http::Headers& headers, std::string_view name) {
  const std::string* value = core::http::find_header(headers, name);
  if (!value) return {};
  for (char c : *value) {
    // One control or non-ASCII byte empties the whole value rather than being dropped on its own,
    // so a Location holding a line break reads as "".
    if (c != '\t' && (c < ' ' || c > '~')) return {};
  }
  return *value;
}

// The job as stored now, when it still is in a state this step serves.
std::optional<JobRecord> reread(PublishEngine& engine, const std::string& id, bool uploading) {
  // A read error and a missing job both give nothing here; uploading picks between any upload
  // state and Processing as the states that qualify.
  auto stored = job_get(engine.db(), id);
  if (!stored || !*stored) return std::nullopt;
  JobRecord job = std::move(**stored);
  if (uploading ? !job_state_uploading(job.state) : job.state != JobState::Processing) return std::nullopt;
  return job;
}

void reset_retry(PublishEngine& engine, const std::string& id) {
  engine.mark_progress(id);
}

std::string studio_query(const JobRecord& job) {
  return fmt::format("id={}", *job.source);
}

notify::Target studio_target(const JobRecord& job) {
  if (job.source) return notify::StudioTarget{studio_query(job)};
  return notify::StudioTarget{std::nullopt};
}

}  // namespace

std::uint64_t upload_range_received(const core::http::Headers& headers) {
  std::string range = printable_header(headers, "Range");
  std::string_view rest(range);
  // Only ranges that start at byte 0 count: "bytes=0-524287" gives 524288, while a missing header,
  // another start, a non-digit or a value too large for 64 bits gives 0.
  if (!rest.starts_with("bytes=0-")) return 0;
  rest.remove_prefix(8);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return 0;
  for (char c : rest)
    if (c < '0' || c > '9') return 0;
  std::uint64_t last = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), last);
  if (ec != std::errc() || end != rest.data() + rest.size()) return 0;
  // N + 1 of the largest 64-bit number wraps to 0, which the caller then reads as "nothing held".
  return last + 1;
}

// Records progress with the engine and folds any upload sub-state back into plain Uploading; jobs
// in other states keep their state.
void publish_mark_progress(PublishEngine& engine, JobRecord& job) {
  reset_retry(engine, job.id);
  if (job_state_uploading(job.state)) job.state = JobState::Uploading;
}

void YouTubePlatform::upload_step(PublishEngine& engine, JobRecord job) {
  auto token = youtube_refresh_token(engine, job.account_id);
  if (!token) {
    // The job is read again before backing off, so a job that has left the upload states gets no
    // retry.
    if (auto stored = reread(engine, job.id, true)) engine.retry_backoff(*stored, token.error());
    return;
  }

  if (!publish_file_name_check(job.file)) {
    engine.job_fail(job, "file_gone", std::nullopt);
    return;
  }
  const std::filesystem::path path = engine.db().staging / job.file;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    engine.job_fail(job, "file_gone", std::nullopt);
    return;
  }

  enum class Kind { Session, Query, Chunk } kind;
  core::http::Request request;
  request.headers = {{"Authorization", bearer(*token)}};
  // done is clamped to bytes_total so the subtraction cannot wrap; with bytes_total 1000,
  // bytes_done 600 and a chunk size of 256, n is 256, the range reads "bytes 600-855/1000", and
  // the next step sends "bytes 856-999/1000".
  const std::uint64_t done = std::min(job.bytes_done, job.bytes_total);
  const std::uint64_t n = std::min(engine.config().chunk_size, job.bytes_total - done);
  if (!job.session) {
    kind = Kind::Session;
    request.method = "POST";
    request.url = api_.upload_session_url();
    request.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
    request.headers.emplace_back("X-Upload-Content-Type", job.mime);
    request.headers.emplace_back("X-Upload-Content-Length", std::to_string(job.bytes_total));
    request.body = job.request;
  } else if (job.needs_query || n == 0) {
    // With nothing left to send (an empty file, or a 308 that reported every byte) the status query is
    // what makes YouTube answer with the finished video.
    kind = Kind::Query;
    request.method = "PUT";
    request.url = *job.session;
    request.headers.emplace_back("Content-Range", fmt::format("bytes */{}", job.bytes_total));
    request.body = std::string();
  } else {
    kind = Kind::Chunk;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size < done + n) {
      engine.job_fail(job, "file_gone", std::nullopt);
      return;
    }
    request.method = "PUT";
    request.url = *job.session;
    request.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", done, done + n - 1, job.bytes_total));
    // The chunk streams from the file; a waiting "100 Continue" would only cost a round trip.
    request.headers.emplace_back("Expect", "");
    request.body = core::http::FileBody{path, done, n};
  }

  auto reply = publish_send(engine, request);
  auto stored = reread(engine, job.id, true);
  if (!stored) return;
  job = std::move(*stored);
  if (!reply) {
    engine.retry_backoff(job, StepError::transient());
    return;
  }

  if (kind == Kind::Session) {
    if (reply->status != 200) {
      StepError error = YouTubeApi::classify_upload_error(reply->status, reply->body);
      // A session-gone answer to the session request itself becomes a final "refused" failure;
      // every other class is passed on as classified.
      if (error.kind == StepError::Kind::SessionGone) error = StepError::failed("refused");
      engine.retry_backoff(job, error);
      return;
    }
    std::string location = printable_header(reply->headers, "Location");
    // The session address is taken from the reply only when the endpoints object accepts it as an
    // upload URL, because later chunks send the bearer token to it.
    if (!api_.is_upload_url(location)) {
      core::log_warn(kLogTarget, "publish: a session outside the upload host was refused");
      engine.job_fail(job, "bad_session", std::nullopt);
      return;
    }
    job.session = std::move(location);
    job.bytes_done = 0;
    job.needs_query = false;
    publish_mark_progress(engine, job);
    engine.job_save(job);
    return;
  }

  if (reply->status == 200 || reply->status == 201) {
    upload_finished(engine, job, reply->body);
    return;
  }
  if (reply->status == 308) {
    // The service's own count wins over what was sent: a 308 without a usable Range sets
    // bytes_done to 0, and the next chunk starts over. Only a chunk counts as progress; a bare
    // query does not.
    job.bytes_done = std::min(job.bytes_total, upload_range_received(reply->headers));
    job.needs_query = false;
    if (kind == Kind::Chunk) publish_mark_progress(engine, job);
    engine.job_save(job);
    return;
  }
  engine.retry_backoff(job, YouTubeApi::classify_upload_error(reply->status, reply->body));
}

void YouTubePlatform::upload_finished(PublishEngine& engine, JobRecord& job, std::string_view body) {
  auto answer = YouTubeApi::read_insert_answer(body);
  // A successful body without a readable video id ends the job as refused, with no retry.
  if (!answer) {
    engine.job_fail(job, "refused", "YouTube did not say which video it made");
    return;
  }
  // The staged video is removed before the save; the thumbnail file stays for follow_up_step.
  staged_file_remove(engine.db(), job.file);
  const std::int64_t now = engine.db().now_ms();
  job.video_id = answer->video_id;
  job.privacy_status = answer->privacy_status;
  job.publish_at = answer->publish_at;
  job.bytes_done = job.bytes_total;
  job.session.reset();
  job.needs_query = false;
  job.state = JobState::Processing;
  // poll_until closes the processing window that poll measures from; the first status poll comes
  // 15 poll units later.
  job.poll_until = now + kPollWindowMs;
  job.next_poll = now + 15 * engine.config().poll_unit.count();
  if (job.thumb_file) job.thumb_state = "pending";
  if (job.playlist_id) job.playlist_state = "pending";
  engine.retry_forget(job.id);
  engine.job_save(job);
  // alert is set here for the finished upload; when no platform is registered for the target, no
  // notice goes out.
  if (auto platform = engine.platform(job.target)) {
    auto notice = platform->done_notice(job);
    notice.alert = true;
    engine.observe(NoticeSignal{std::move(notice)});
  }
}

void YouTubePlatform::follow_up_step(PublishEngine& engine, JobRecord job) {
  if (!job.video_id) {
    engine.job_fail(job, "refused", std::nullopt);
    return;
  }
  // Each call does one thing: the pending thumbnail first, then the pending playlist item, then a
  // status poll. apply_extra saves a state other than "pending", which moves the next call on.
  if (job.thumb_state == "pending") {
    // A thumbnail file that is absent, badly named or unreadable records "failed:missing" instead
    // of sending a request.
    ExtraOutcome outcome = std::string("failed:missing");
    if (job.thumb_file && publish_file_name_check(*job.thumb_file)) {
      if (auto bytes = core::read_file(engine.db().staging / *job.thumb_file)) {
        std::string_view type = job.thumb_file->ends_with(".png") ? "image/png" : "image/jpeg";
        outcome = extra_request(engine, job, api_.thumbnail_url(*job.video_id), type, std::move(*bytes));
      }
    }
    apply_extra(engine, job, true, outcome);
    return;
  }
  if (job.playlist_state == "pending") {
    auto body = YouTubeApi::playlist_item_body(job.playlist_id.value_or(""), *job.video_id);
    apply_extra(engine, job, false,
                extra_request(engine, job, api_.playlist_items_url(), "application/json", std::move(body)));
    return;
  }
  poll(engine, job);
}

ExtraOutcome YouTubePlatform::extra_request(PublishEngine& engine, const JobRecord& job, const std::string& address,
                                            std::string_view content_type, std::string body) {
  // At most two sends: a 401 forgets the cached token and tries once more with a new one, and a
  // second 401 falls out of the loop as "failed:reconnect".
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = youtube_refresh_token(engine, job.account_id);
    if (!token) {
      // A transient token error comes back as a StepError, which apply_extra turns into a backoff;
      // every other token error settles as "failed:reconnect", and a reconnect failure marks the
      // account first.
      if (token.error().kind == StepError::Kind::Transient) return token.error();
      if (token.error().kind == StepError::Kind::Failed && token.error().failed_kind == "reconnect" &&
          engine.accounts())
        engine.accounts()->mark_reconnect(job.account_id);
      return std::string("failed:reconnect");
    }
    core::http::Request request;
    request.method = "POST";
    request.url = address;
    request.headers = {{"Authorization", bearer(*token)}, {"Content-Type", std::string(content_type)}};
    request.body = body;
    auto reply = publish_send(engine, request);
    if (!reply) return StepError::transient();
    if (reply->status >= 200 && reply->status <= 299) return std::string("done");
    if (reply->status == 401) {
      publish_token_forget(engine, job.account_id);
      continue;
    }
    return YouTubeApi::classify_extra_error(reply->status, reply->body);
  }
  return std::string("failed:reconnect");
}

void YouTubePlatform::apply_extra(PublishEngine& engine, const JobRecord& job, bool thumbnail,
                                  const ExtraOutcome& outcome) {
  auto stored = reread(engine, job.id, false);
  if (!stored) return;
  if (const auto* error = std::get_if<StepError>(&outcome)) {
    engine.retry_backoff(*stored, *error);
    return;
  }
  const auto& text = std::get<std::string>(outcome);
  // The staged thumbnail is removed whatever the outcome text, so a thumbnail that is done or
  // failed is never tried again.
  if (thumbnail) {
    staged_file_remove(engine.db(), stored->thumb_file);
    stored->thumb_file.reset();
    stored->thumb_state = text;
  } else {
    stored->playlist_state = text;
  }
  reset_retry(engine, stored->id);
  engine.job_save(*stored);
}

void YouTubePlatform::poll(PublishEngine& engine, const JobRecord& job) {
  // The status GET renews the token on a 401 by itself; the job is read again afterwards, so an
  // answer for a job that has left Processing is dropped.
  auto reply = publish_authorized_get(engine, job.account_id, api_.video_status_url(*job.video_id));
  auto stored = reread(engine, job.id, false);
  if (!stored) return;
  JobRecord& j = *stored;
  const std::int64_t now = engine.db().now_ms();
  const std::int64_t limit = j.poll_until.value_or(now);
  if (!reply) {
    if (reply.error().kind == StepError::Kind::Transient) {
      engine.poll_postpone(j);
    } else {
      engine.job_still_processing(j);
    }
    return;
  }
  if (reply->status != 200) {
    if (YouTubeApi::classify_upload_error(reply->status, reply->body).kind == StepError::Kind::Transient) {
      engine.poll_postpone(j);
    } else {
      engine.job_still_processing(j);
    }
    return;
  }
  VideoStatus status = YouTubeApi::read_video_status(reply->body, now, limit);
  if (std::holds_alternative<VideoUnreadable>(status)) {
    // Past the window an unreadable answer ends the wait like any other answer that is not final.
    if (now >= limit) {
      engine.job_still_processing(j);
    } else {
      engine.poll_postpone(j);
    }
    return;
  }
  if (auto* processing = std::get_if<VideoProcessing>(&status)) {
    if (processing->percent) {
      j.processing_percent = *processing->percent;
    } else {
      j.processing_percent.reset();
    }
    if (processing->privacy_status) j.privacy_status = processing->privacy_status;
    // limit - kPollWindowMs is when the window began, so the interval depends on the time since
    // the upload finished: 60 seconds after finishing, poll_interval gets 60000 ms.
    j.next_poll = now + engine.poll_interval(now - (limit - kPollWindowMs)).count();
    engine.job_save(j);
    return;
  }
  if (auto* finished = std::get_if<VideoFinished>(&status)) {
    // A finished answer that carries a privacy updates the privacy and the schedule together; a
    // deleted video without one loses its scheduled time.
    if (finished->privacy_status) {
      j.privacy_status = finished->privacy_status;
      j.publish_at = finished->publish_at;
    } else if (finished->note == "deleted") {
      j.publish_at.reset();
    }
    j.note = finished->note;
    j.state = JobState::Done;
    j.processing_percent.reset();
    j.next_poll.reset();
    engine.retry_forget(j.id);
    engine.job_save(j);
    return;
  }
  engine.job_fail(j, std::get<VideoFailed>(status).kind, std::nullopt);
}

std::string YouTubePlatform::already_published_text() const {
  return "it is on YouTube already; remove it in YouTube Studio";
}

// Cancelling only writes the job; no request is sent to YouTube.
core::VoidResult YouTubePlatform::cancel_job(PublishDb& db, JobRecord& job) const {
  return job_write(db, job);
}

notify::Notice YouTubePlatform::done_notice(const JobRecord& job) const {
  // The reported privacy wins over the requested one; a private video with a schedule reads like
  // "private, goes public 4 Mar, 09:05", or shows the raw text when it does not parse.
  std::string privacy = job.privacy_status.value_or(job.requested_privacy);
  if (privacy == "private" && job.publish_at) {
    privacy = fmt::format("private, goes public {}", format_publish_time(*job.publish_at).value_or(*job.publish_at));
  }
  notify::Notice n;
  n.title = "Published to YouTube";
  n.body = fmt::format("{} ({})", job.title, privacy);
  n.origin = "studio";
  n.tone = notify::Tone::Done;
  // A video id gives a watch link; without one, the notice points at the studio page for the job's
  // source, if it has one.
  if (job.video_id) {
    n.target = notify::VideoTarget{fmt::format("{}/watch?v={}", kYouTubeSite, *job.video_id)};
  } else {
    n.target = studio_target(job);
  }
  return n;
}

std::optional<notify::Notice> YouTubePlatform::failure_notice(const JobRecord& job) const {
  std::string kind = job.error_kind.value_or("");
  // Only the part before the first ':' picks the sentence, so "quota_uploads:channel" reads as
  // quota_uploads; an unknown or missing kind gives no notice.
  kind = kind.substr(0, kind.find(':'));
  const char* title = nullptr;
  const char* sentence = nullptr;
  if (kind == "reconnect") {
    title = "Publish needs you";
    sentence = "YouTube disconnected this channel. Reconnect it in Settings \xE2\x86\x92 Publishing.";
  } else if (kind == "quota_uploads") {
    title = "Publish needs you";
    sentence = "This channel has reached YouTube's daily upload limit. Try again tomorrow.";
  } else if (kind == "quota_api") {
    title = "Publish needs you";
    sentence = "Your Google project has used today's YouTube quota. Try again tomorrow.";
  } else if (kind == "rejected") {
    title = "Publish failed";
    sentence = "YouTube rejected it.";
  } else if (kind == "processing") {
    title = "Publish failed";
    sentence = "YouTube couldn't process this file.";
  } else if (kind == "refused") {
    title = "Publish failed";
    sentence = "YouTube refused the upload.";
  } else {
    return std::nullopt;
  }
  notify::Notice n;
  n.title = title;
  n.body = fmt::format("{}: {}", job.title, sentence);
  n.origin = "studio";
  n.tone = notify::Tone::Failed;
  n.target = studio_target(job);
  return n;
}

std::optional<std::string> youtube_start_check(const StartArgs& args, const Json&) {
  if (args.ext == "mp4" || args.ext == "webm") return std::nullopt;
  return std::string("YouTube publishing takes MP4 or WebM.");
}

std::string youtube_studio_link(std::string_view, std::string_view id) {
  std::string kept;
  // Characters other than letters, digits, '-' and '_' are dropped, so "ab/c?d" links to
  // ".../video/abcd/edit"; the media argument is not used.
  for (char c : id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      kept.push_back(c);
  }
  return fmt::format("{}/video/{}/edit", kYouTubeStudioSite, kept);
}

}  // namespace kestrovia::publish
