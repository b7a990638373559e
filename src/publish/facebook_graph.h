#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/http.h"
#include "core/json.h"
#include "publish/db.h"
#include "publish/engine.h"
#include "publish/form.h"

// What the Facebook steps share: Graph requests and their answers, the video upload session kept in a
// job, and the narrow writes that let a step and a cancel race safely.
namespace kestrovia::publish::facebook {

inline constexpr std::string_view kLogTarget = "kestrovia_lib::publish::facebook";
inline constexpr std::string_view kGraphVersion = "v25.0";
inline constexpr std::uint64_t kGraphAnswerLimit = 1'048'576;
inline constexpr std::uint64_t kFileReadPiece = 262'144;

// The resumable state of a video upload, as the job's `session` column holds it.
struct Session {
  std::string video_id;
  std::string upload_session_id;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool finalizing = false;
};

std::string session_to_json(const Session& session);
// Nothing for a text that is not the object session_to_json writes (a member twice, one missing or of
// another type).
std::optional<Session> session_from_json(std::string_view text);
bool session_same(const Session& a, const Session& b);

std::optional<Session> facebook_read_start(std::string_view body, std::uint64_t file_size);
std::optional<Session> facebook_read_offsets(std::string_view video_id, std::string_view upload_session_id,
                                             const Json& answer, std::uint64_t file_size);
// The offsets Facebook names in an offset-mismatch error (subcode 1363037).
std::optional<Session> facebook_read_offset_error(std::string_view video_id, std::string_view upload_session_id,
                                                  std::string_view body, std::uint64_t file_size);

// 1 to 32 ASCII digits.
bool facebook_id_ok(std::string_view id);
// Two such runs joined by "_".
bool facebook_post_id_ok(std::string_view id);
// The Page id of "facebook:<digits>", or nothing.
std::optional<std::string> facebook_page_id(std::string_view account_id);

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);
// "kestrovia-" and the job id's ASCII letters and digits.
std::string multipart_boundary(std::string_view job_id);

Json graph_log_shorten(const Json& value);
std::string graph_body_log_text(std::string_view body);
StepError graph_step_error(long status, std::string_view body);
void graph_mark_reconnect(PublishEngine& engine, const std::string& account_id, const StepError& error);

// A Graph request with the Page token as a bearer; the token travels only in that header.
core::http::Request graph_request(std::string method, std::string url, std::string_view token);
// Sends a request and keeps at most 1 MiB of the answer; a longer one reads as 413 with an empty body.
core::http::Result<core::http::Response> graph_send(const core::http::Client& client,
                                                    const core::http::Request& request);

// "2025-01-02T03:04:05Z" for Unix seconds.
std::string utc_text(std::int64_t seconds);
std::int64_t now_seconds(PublishDb& db);

// Asks Facebook for the time it scheduled a post at; replaces the job's publish_at with it when read.
void facebook_read_back_time(const core::http::Client& client, JobRecord& job, std::string_view token,
                             const std::string& post_url);

// Each runs one statement under the database lock and answers whether it changed a row.
core::Result<bool> facebook_mark_video_finalizing(PublishDb& db, std::string_view id, std::string_view old_session,
                                                  std::string_view new_session);
core::Result<bool> facebook_mark_finalizing(PublishDb& db, std::string_view id, std::string_view session);
core::Result<bool> job_write_progress(PublishDb& db, std::string_view id, std::uint64_t bytes_done);
core::Result<bool> facebook_cancel_row(PublishDb& db, std::string_view id);

// Stores a new upload session as the job's progress and saves the job.
void facebook_session_save(PublishEngine& engine, JobRecord& job, const Session& session);

}  // namespace kestrovia::publish::facebook
