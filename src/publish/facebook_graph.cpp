/*
 * Helpers behind the Facebook target: parsing and checking Graph answers, keeping an upload
 * session as JSON text on the job, sorting Graph failures into step errors, sending capped
 * requests and making guarded updates to the jobs table. A session is written by session_to_json
 * and read back strictly by session_from_json. Offsets come either from an upload-start answer or
 * from an error body with one particular subcode. Every database write goes through run_update,
 * which holds the database mutex and reports whether exactly one row matched its guarded WHERE
 * clause.
 */
#include "publish/facebook_graph.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "core/json_raw.h"
#include "core/log.h"
#include "publish/accounts.h"
#include "publish/time_text.h"

namespace kestrovia::publish::facebook {

namespace {

// Also true for an empty string, so every caller checks emptiness itself; only ASCII 0-9 count.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An unsigned decimal with an optional leading "+"; nothing on overflow or any other character.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // "+12" gives 12, while "+" alone becomes empty and is refused below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  // from_chars reports out of range past 2^64-1, so a 20-digit "99999999999999999999" yields
  // nullopt, not a wrapped value.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Signed decimal with an optional "+" or "-", refused on the same terms as parse_u64.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !all_digits(s)) return std::nullopt;
  // The sign is put back so from_chars sees "-N". That lets "-9223372036854775808" parse, while
  // any magnitude beyond the int64 range fails.
  std::string text = negative ? "-" + std::string(s) : std::string(s);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Accepts a JSON unsigned number, a non-negative signed integer or a digit string. A negative
// integer such as -1, a float or any other type gives nullopt.
std::optional<std::uint64_t> offset_of(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (value.is_string()) return parse_u64(value.get_ref<const std::string&>());
  return std::nullopt;
}

// Null when the value is not an object or lacks the key, so callers can chain checks without
// exceptions.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Unparsable text becomes JSON null, which member() then treats as having no members.
Json parse_or_null(std::string_view text) {
  return core::parse_json(text).value_or(Json());
}

// Prepare, bind and step all run under db.mutex. The result is true only when exactly one row
// changed, so a guard that matches nothing yields false rather than an error.
core::Result<bool> run_update(PublishDb& db, std::string_view sql,
                              const std::function<core::VoidResult(core::sqlite::Statement&)>& bind) {
  std::lock_guard lock(db.mutex);
  auto stmt = db.connection.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = bind(*stmt); !b) return std::unexpected(b.error());
  if (auto r = stmt->step(); !r) return std::unexpected(r.error());
  // Read under the same lock, so no other statement on this connection can change the count in
  // between.
  return db.connection.changes() == 1;
}

}  // namespace

std::string session_to_json(const Session& s) {
  Json j = Json::object();
  j["video_id"] = s.video_id;
  j["upload_session_id"] = s.upload_session_id;
  j["start"] = s.start;
  j["end"] = s.end;
  j["finalizing"] = s.finalizing;
  return core::dump_json(j);
}

// Duplicate keys reject the text, and unknown keys are ignored. finalizing is optional and
// otherwise keeps the value a default Session has.
std::optional<Session> session_from_json(std::string_view text) {
  auto members = core::read_raw_object(text, core::DuplicateMembers::Refuse);
  if (!members) return std::nullopt;
  Session s;
  bool video = false, upload = false, start = false, end = false;
  for (const auto& m : *members) {
    auto value = core::parse_json(m.value);
    if (!value) return std::nullopt;
    if (m.key == "video_id" || m.key == "upload_session_id") {
      if (!value->is_string()) return std::nullopt;
      (m.key == "video_id" ? s.video_id : s.upload_session_id) = value->get<std::string>();
      (m.key == "video_id" ? video : upload) = true;
    } else if (m.key == "start" || m.key == "end") {
      // start and end must be non-negative integers; -5 or 3.0 rejects the whole text.
      if (!value->is_number_unsigned() && !(value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
        return std::nullopt;
      }
      (m.key == "start" ? s.start : s.end) = value->get<std::uint64_t>();
      (m.key == "start" ? start : end) = true;
    } else if (m.key == "finalizing") {
      if (!value->is_boolean()) return std::nullopt;
      s.finalizing = value->get<bool>();
    }
  }
  // All four of video_id, upload_session_id, start and end are required.
  if (!video || !upload || !start || !end) return std::nullopt;
  return s;
}

bool session_same(const Session& a, const Session& b) {
  return a.start == b.start && a.end == b.end && a.finalizing == b.finalizing && a.video_id == b.video_id &&
         a.upload_session_id == b.upload_session_id;
}

// Requires start <= end <= file_size. For a 5000000-byte file, start 0 and end 1048576 pass, but
// end 6000000 fails. Both ids must pass facebook_id_ok, and the result is never finalizing.
std::optional<Session> facebook_read_offsets(std::string_view video_id, std::string_view upload_session_id,
                                             const Json& answer, std::uint64_t file_size) {
  const Json* start = member(answer, "start_offset");
  const Json* end = member(answer, "end_offset");
  if (!start || !end) return std::nullopt;
  auto s = offset_of(*start);
  auto e = offset_of(*end);
  if (!s || !e || *s > *e || *e > file_size) return std::nullopt;
  if (!facebook_id_ok(video_id) || !facebook_id_ok(upload_session_id)) return std::nullopt;
  return Session{std::string(video_id), std::string(upload_session_id), *s, *e, false};
}

// Both ids and both offsets must be in the same answer body.
std::optional<Session> facebook_read_start(std::string_view body, std::uint64_t file_size) {
  auto value = core::parse_json(body);
  if (!value) return std::nullopt;
  const Json* video = member(*value, "video_id");
  const Json* upload = member(*value, "upload_session_id");
  if (!video || !upload || !video->is_string() || !upload->is_string()) return std::nullopt;
  return facebook_read_offsets(video->get_ref<const std::string&>(), upload->get_ref<const std::string&>(), *value,
                               file_size);
}

// Only an error whose error_subcode equals 1363037 counts. Its error_data supplies the offsets,
// while the ids come from the caller.
std::optional<Session> facebook_read_offset_error(std::string_view video_id, std::string_view upload_session_id,
                                                  std::string_view body, std::uint64_t file_size) {
  auto value = core::parse_json(body);
  if (!value) return std::nullopt;
  const Json* error = member(*value, "error");
  if (!error || !error->is_object()) return std::nullopt;
  const Json* sub = member(*error, "error_subcode");
  if (!sub || !sub->is_number_integer() || sub->get<std::int64_t>() != 1363037) return std::nullopt;
  const Json* data = member(*error, "error_data");
  if (!data) return std::nullopt;
  // error_data given as a string holds JSON text. An unparsable string becomes null and so yields
  // nullopt.
  if (data->is_string()) {
    return facebook_read_offsets(video_id, upload_session_id, parse_or_null(data->get_ref<const std::string&>()),
                                 file_size);
  }
  return facebook_read_offsets(video_id, upload_session_id, *data, file_size);
}

bool facebook_id_ok(std::string_view id) {
  // Between 1 and 32 ASCII digits.
  return !id.empty() && id.size() <= 32 && all_digits(id);
}

// Split at the first underscore: "123_456" passes, but "123_456_7" fails because "456_7" is not
// all digits.
bool facebook_post_id_ok(std::string_view id) {
  auto cut = id.find('_');
  if (cut == std::string_view::npos) return false;
  return facebook_id_ok(id.substr(0, cut)) && facebook_id_ok(id.substr(cut + 1));
}

// "facebook:1234" gives "1234"; any other prefix or a non-numeric rest gives nullopt.
std::optional<std::string> facebook_page_id(std::string_view account_id) {
  constexpr std::string_view kPrefix = "facebook:";
  if (!account_id.starts_with(kPrefix)) return std::nullopt;
  auto rest = account_id.substr(kPrefix.size());
  if (!facebook_id_ok(rest)) return std::nullopt;
  return std::string(rest);
}

// Pairs are kept in order and joined by "&", with names and values encoded by form_encode. An
// empty list gives an empty string.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += form_encode(name);
    out.push_back('=');
    out += form_encode(value);
  }
  return out;
}

// Keeps only ASCII letters and digits of the job id, so "a-b_1" gives "kestrovia-ab1".
std::string multipart_boundary(std::string_view job_id) {
  std::string out = "kestrovia-";
  for (char c : job_id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

// Strings longer than 24 characters become a length marker, so a 40-character token logs as "<40
// chars>". Arrays and objects are walked recursively.
Json graph_log_shorten(const Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() <= 24) return value;
    return fmt::format("<{} chars>", s.size());
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(graph_log_shorten(item));
    return out;
  }
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : value.items()) keys.push_back(k);
    // Sorted keys give the log line a fixed member order.
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) {
      const Json& v = value.at(k);
      // The three readable error texts are logged whole when they are strings.
      bool whole = (k == "message" || k == "error_user_msg" || k == "error_user_title") && v.is_string();
      out[k] = whole ? v : graph_log_shorten(v);
    }
    return out;
  }
  return value;
}

std::string graph_body_log_text(std::string_view body) {
  if (auto value = core::parse_json(body)) return core::dump_json(graph_log_shorten(*value));
  // A non-JSON body is logged by size only, never by content.
  return fmt::format("<{} bytes, not JSON>", body.size());
}

// The Graph error code decides first, then the error's is_transient flag, then the HTTP status. A
// code outside the listed ones falls through to those later checks.
StepError graph_step_error(long status, std::string_view body) {
  if (auto value = core::parse_json(body)) {
    if (const Json* error = member(*value, "error"); error && error->is_object()) {
      if (const Json* code = member(*error, "code"); code && code->is_number_integer()) {
        // An unsigned code above the int64 maximum maps to -1, so it matches no listed code.
        bool unsigned_big = code->is_number_unsigned() &&
                            code->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max());
        std::int64_t c = unsigned_big ? -1 : code->get<std::int64_t>();
        if (c == 4 || c == 17 || c == 32 || c == 613) return StepError::transient();
        if (c == 10 || c == 200) return StepError::failed("permission");
        if (c == 190) return StepError::failed("reconnect");
      }
      if (const Json* t = member(*error, "is_transient"); t && t->is_boolean() && t->get<bool>()) {
        return StepError::transient();
      }
    }
  }
  // A 403 with no usable error object ends here as "refused".
  if (status == 401) return StepError::failed("reconnect");
  if (status == 404) return StepError::session_gone();
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return StepError::transient();
  return StepError::failed("refused");
}

// Only "reconnect" failures mark the account, and only when the engine has an accounts store.
void graph_mark_reconnect(PublishEngine& engine, const std::string& account_id, const StepError& error) {
  if (error.kind == StepError::Kind::Failed && error.failed_kind == "reconnect" && engine.accounts()) {
    engine.accounts()->mark_reconnect(account_id);
  }
}

core::http::Request graph_request(std::string method, std::string url, std::string_view token) {
  core::http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  return request;
}

// Streams the answer and stops at kGraphAnswerLimit. An oversized answer comes back as a
// successful 413 with an empty body, so callers handle it like any HTTP refusal.
core::http::Result<core::http::Response> graph_send(const core::http::Client& client,
                                                    const core::http::Request& request) {
  core::http::Response out;
  bool too_large = false;
  core::http::Sink sink;
  sink.on_head = [&](const core::http::ResponseHead& head) {
    out.head = head;
    return true;
  };
  sink.on_data = [&](std::string_view chunk) {
    // Checked before appending, so the body never grows past the limit.
    if (out.body.size() + chunk.size() > kGraphAnswerLimit) {
      too_large = true;
      sink.why = "the answer is larger than 1 MiB";
      return false;
    }
    out.body.append(chunk);
    return true;
  };
  auto head = client.stream(request, sink);
  // Tested before the stream result, so the size cap decides the outcome even though the sink
  // aborted the transfer.
  if (too_large) {
    out.head.status = 413;
    out.body.clear();
    return out;
  }
  if (!head) return std::unexpected(head.error());
  // The head returned by stream() replaces the one stored in on_head.
  out.head = std::move(*head);
  return out;
}

// 0 gives "1970-01-01T00:00:00Z".
std::string utc_text(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// A negative clock is clamped to 0 before dividing: 1700000000123 ms gives 1700000000.
std::int64_t now_seconds(PublishDb& db) {
  return std::max<std::int64_t>(0, db.now_ms()) / 1000;
}

void facebook_read_back_time(const core::http::Client& client, JobRecord& job, std::string_view token,
                             const std::string& post_url) {
  core::http::Options options = client.options();
  options.total_timeout = std::chrono::seconds(15);
  core::http::Client limited(options);
  auto reply = graph_send(limited, graph_request("GET", post_url + "?fields=scheduled_publish_time", token));
  std::optional<std::int64_t> instant;
  if (reply && reply->head.status >= 200 && reply->head.status <= 299) {
    if (auto value = core::parse_json(reply->body)) {
      if (const Json* t = member(*value, "scheduled_publish_time")) {
        // Signed integers are taken directly. Unsigned ones are taken only up to the int64
        // maximum, and strings are tried as RFC 3339 first, then as plain decimal seconds.
        if (t->is_number_integer() && !t->is_number_unsigned()) {
          instant = t->get<std::int64_t>();
        } else if (t->is_number_unsigned() &&
                   t->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
          instant = static_cast<std::int64_t>(t->get<std::uint64_t>());
        } else if (t->is_string()) {
          const auto& s = t->get_ref<const std::string&>();
          instant = parse_rfc3339(s);
          if (!instant) instant = parse_i64(s);
        }
      }
    }
  }
  if (!instant) {
    core::log_info(kLogTarget, "publish: facebook scheduled time not read back; keeping the time asked");
    return;
  }
  // A stored time is always rewritten in utc_text form.
  job.publish_at = utc_text(*instant);
}

// Compare-and-set: the row changes only while its session still equals old_session and the job is
// still active. false tells the caller another write got there first.
core::Result<bool> facebook_mark_video_finalizing(PublishDb& db, std::string_view id, std::string_view old_session,
                                                  std::string_view new_session) {
  std::int64_t now = db.now_ms();
  return run_update(db,
                    "UPDATE jobs SET session=?3, note='finalizing', updated_at=?4 WHERE id=?1 AND target='facebook'\n"
                    "             AND session=?2 AND state IN ('queued','uploading','waiting_network')",
                    [&](core::sqlite::Statement& s) -> core::VoidResult {
                      if (auto b = s.bind_text(1, id); !b) return b;
                      if (auto b = s.bind_text(2, old_session); !b) return b;
                      if (auto b = s.bind_text(3, new_session); !b) return b;
                      return s.bind_int64(4, now);
                    });
}

// A row already marked finalizing does not match, so a second call returns false.
core::Result<bool> facebook_mark_finalizing(PublishDb& db, std::string_view id, std::string_view session) {
  std::int64_t now = db.now_ms();
  return run_update(db,
                    "UPDATE jobs SET session=?2, note='finalizing', updated_at=?3 WHERE id=?1 AND target='facebook'\n"
                    "             AND state IN ('queued','uploading','waiting_network') AND (note IS NULL OR note <> "
                    "'finalizing')",
                    [&](core::sqlite::Statement& s) -> core::VoidResult {
                      if (auto b = s.bind_text(1, id); !b) return b;
                      if (auto b = s.bind_text(2, session); !b) return b;
                      return s.bind_int64(3, now);
                    });
}

// Unlike the Facebook-only updates, this one has no target guard. A job that has left the active
// states is not touched.
core::Result<bool> job_write_progress(PublishDb& db, std::string_view id, std::uint64_t bytes_done) {
  std::int64_t now = db.now_ms();
  return run_update(
      db,
      "UPDATE jobs SET bytes_done=?2, updated_at=?3 WHERE id=?1 AND state IN ('queued','uploading','waiting_network')",
      [&](core::sqlite::Statement& s) -> core::VoidResult {
        if (auto b = s.bind_text(1, id); !b) return b;
        if (auto b = s.bind_int64(2, static_cast<std::int64_t>(bytes_done)); !b) return b;
        return s.bind_int64(3, now);
      });
}

// Cancel is refused for rows already finalizing as well as inactive ones, and both cases show up
// as false.
core::Result<bool> facebook_cancel_row(PublishDb& db, std::string_view id) {
  std::int64_t now = db.now_ms();
  return run_update(db,
                    "UPDATE jobs SET state='cancelled', updated_at=?2 WHERE id=?1 AND target='facebook'\n"
                    "             AND state IN ('queued','uploading','waiting_network') AND (note IS NULL OR note <> "
                    "'finalizing')",
                    [&](core::sqlite::Statement& s) -> core::VoidResult {
                      if (auto b = s.bind_text(1, id); !b) return b;
                      return s.bind_int64(2, now);
                    });
}

// bytes_done becomes the session's start offset. The state becomes Uploading only when
// job_state_uploading accepts it, and the whole record is then saved through the engine.
void facebook_session_save(PublishEngine& engine, JobRecord& job, const Session& session) {
  job.session = session_to_json(session);
  job.bytes_done = session.start;
  job.needs_query = false;
  engine.mark_progress(job.id);
  if (job_state_uploading(job.state)) job.state = JobState::Uploading;
  engine.job_save(job);
}

}  // namespace kestrovia::publish::facebook
