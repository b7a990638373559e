/*
 * Validates the worker page's reply to an assistant job and turns it into the job's outcome, and
 * hands the next job to that worker. read_reply_body splits a raw body into a length-prefixed JSON
 * metadata block and the picture bytes that follow it. read_metadata accepts the metadata either
 * as a two-element [result, error] array or as an object with only those keys. apply_job_reply
 * picks exactly one outcome for the held job: a consent refusal, a malformed reply, a filtered
 * worker failure, or a result that has passed every fence in result_outcome. prepare_worker_job
 * takes queued jobs until one survives the consent and argument checks.
 */
#include "ai_bridge/replies.h"

#include <cstring>

#include "ai_bridge/consent_prompt.h"
#include "ai_bridge/failure_sentences.h"
#include "ai_bridge/fences.h"
#include "ai_bridge/job_input.h"
#include "ai_bridge/save_copy.h"
#include "ai_bridge/store_io.h"
#include "common/tools.h"
#include "core/base64.h"
#include "core/json_raw.h"
#include "host/app.h"
#include "media/media_dir.h"
#include "services/store.h"

namespace kestrovia::ai_bridge {

namespace {

using K = common::FailureKind;

// The one failure that every fence refusal in result_outcome collapses to, so the outcome does not
// say which check turned the reply down.
const Failure kUnexpected{K::Failed, "Kestrovia refused an unexpected assistant reply."};

// Needs an object with a string `code`, mapped to a kind by failure_kind_from_code. A missing or
// null `message` leaves the message at its default, but any other non-string message fails the
// whole metadata.
std::expected<Failure, std::string> read_failure(const Json& v) {
  if (!v.is_object()) return std::unexpected("error must be an object");
  Failure f;
  auto code = v.find("code");
  if (code == v.end() || !code->is_string()) return std::unexpected("error.code must be a string");
  f.kind = common::failure_kind_from_code(code->get<std::string>());
  if (auto m = v.find("message"); m != v.end() && !m->is_null()) {
    if (!m->is_string()) return std::unexpected("error.message must be a string");
    f.message = m->get<std::string>();
  }
  return f;
}

// A null `result` or `error` counts as absent, so {"result": null, "error": {"code": "x"}} carries
// only an error. The object form takes its keys in any order and rejects every key other than
// these two. Whether the reply holds exactly one of the two is left to apply_job_reply.
std::expected<ReplyMetadata, std::string> read_metadata(std::string_view text) {
  auto parsed = core::parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  ReplyMetadata out;
  // Shared by both forms. It stops at the first error that read_failure refuses.
  auto take = [&](const Json* result, const Json* error) -> std::expected<void, std::string> {
    if (result && !result->is_null()) out.result = *result;
    if (error && !error->is_null()) {
      auto f = read_failure(*error);
      if (!f) return std::unexpected(f.error());
      out.error = *f;
    }
    return {};
  };
  // The array form is positional. For example, [{"a": 1}, null] sets only the result, and any
  // length other than 2 is refused.
  if (parsed->is_array()) {
    if (parsed->size() != 2) return std::unexpected("a reply array holds exactly result and error");
    if (auto r = take(&(*parsed)[0], &(*parsed)[1]); !r) return std::unexpected(r.error());
    return out;
  }
  if (!parsed->is_object()) return std::unexpected("the reply metadata must be an object");
  const Json* result = nullptr;
  const Json* error = nullptr;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (it.key() == "result") {
      result = &it.value();
    } else if (it.key() == "error") {
      error = &it.value();
    } else {
      return std::unexpected("unknown field `" + it.key() + "`, expected `result` or `error`");
    }
  }
  if (auto r = take(result, error); !r) return std::unexpected(r.error());
  return out;
}

// The fences run in a fixed order: save folder, output schema, secrets, paths, then picture. Each
// one works on the schema-cleaned copy of the result, and the first refusal ends the check. A job
// without `save_to` passes the first step with no folder.
JobOutcome result_outcome(host::App& app, Bridge& bridge, const WorkerJob& job, const Json& result,
                          const std::string& picture) {
  auto save_folder = job_save_folder(app, job);
  // A save folder that may not be used gives an Invalid failure with a blank message rather than
  // kUnexpected.
  if (!save_folder) return Failure{K::Invalid, ""};
  const auto* spec = common::find_tool(job.tool);
  if (!spec) return kUnexpected;
  auto schema = Json::parse(spec->output_schema, nullptr, false);
  if (schema.is_discarded()) return kUnexpected;
  auto cleaned = fence_check_schema(schema, result);
  if (!cleaned) return kUnexpected;

  // The install id is the only secret checked. A store that lacks the key, or holds a non-string
  // value, adds no secret. A store read error refuses the reply.
  auto install = store_read_key(app, "kestrovia_install_id");
  if (!install) return kUnexpected;
  std::vector<std::string> secrets;
  if (*install && (*install)->is_string()) secrets.push_back((*install)->get<std::string>());
  if (!fence_no_secret(*cleaned, secrets)) return kUnexpected;

  PathFolders folders;
  // Without a MediaDir state, `current` and `own` stay empty, and the path fence sees only the
  // recently-saved check and the save folder.
  if (auto dir = app.states.try_get<media::MediaDir>()) {
    folders.current = media::media_dir_current(*dir);
    folders.own = dir->own();
  }
  folders.recently_saved = bridge.recently_saved;
  folders.save_folder = *save_folder;
  if (!fence_reply_paths(*cleaned, folders, job.tool)) return kUnexpected;

  // A reply without picture bytes is done at once, whatever the preview setting says.
  if (picture.empty()) return JobDone{sorted_members(*cleaned), std::nullopt};
  // The preview setting defaults to on. When it is off, a picture is dropped silently rather than
  // refused.
  auto previews = services::store_get_bool(app, "kestrovia_ai_previews", true);
  if (!previews) return kUnexpected;
  if (!*previews) return JobDone{sorted_members(*cleaned), std::nullopt};
  // A picture is kept only for a tool that takes one, and only when it passes the JPEG fence. It
  // travels base64-encoded beside the sorted result.
  if (!tool_takes_picture(job.tool) || !fence_check_jpeg(picture)) return kUnexpected;
  return JobDone{sorted_members(*cleaned), core::base64_encode(std::string_view(picture))};
}

}  // namespace

// The body must hold at least the 4-byte length prefix and at most kReplyBodyLimit bytes.
core::Result<ReplyBody> read_reply_body(const std::string& body) {
  if (body.size() < 4 || body.size() > kReplyBodyLimit) {
    return core::fail(core::AppError::invalid("Invalid assistant reply size."));
  }
  // The length is read little-endian. For example, bytes 10 00 00 00 give n = 16, so the metadata
  // is body[4..20) and the picture is everything after it, possibly empty.
  std::uint32_t n = static_cast<unsigned char>(body[0]) | (static_cast<unsigned char>(body[1]) << 8) |
                    (static_cast<unsigned char>(body[2]) << 16) |
                    (static_cast<std::uint32_t>(static_cast<unsigned char>(body[3])) << 24);
  // `body.size() - 4` cannot wrap here, because the size was already checked to be at least 4. For
  // example, a 10-byte body that claims n = 7 is refused.
  if (n > kReplyMetadataLimit || n > body.size() - 4) {
    return core::fail(core::AppError::invalid("Invalid assistant reply metadata."));
  }
  auto metadata = read_metadata(std::string_view(body).substr(4, n));
  if (!metadata) return core::fail(core::AppError::json(metadata.error()));
  return ReplyBody{std::move(*metadata), body.substr(4 + n)};
}

// Consent is checked first, so a blocked client fails even with a well-formed reply. A reply must
// carry exactly one of result and error, and an error reply may not carry a picture.
core::VoidResult apply_job_reply(host::App& app, Bridge& bridge, const std::string& id, const ReplyBody& reply) {
  auto job = bridge.queue->held_job(id);
  if (!job) return core::fail(core::AppError::invalid("That assistant job is no longer active."));
  JobOutcome outcome;
  const auto& meta = reply.metadata;
  if (consent_is_blocked(*bridge.consent, job->client)) {
    outcome = Failure{K::Consent, ""};
  } else if (meta.result.has_value() == meta.error.has_value() || (meta.error && !reply.picture.empty())) {
    outcome = Failure{K::Failed, "Invalid assistant reply."};
  } else if (meta.error) {
    Failure f = *meta.error;
    // A worker's message is passed on only when it is a known worker failure sentence and the kind
    // is neither Off nor Consent. Otherwise only the kind survives.
    bool passes = f.kind != K::Off && f.kind != K::Consent && is_worker_failure_sentence(f.message);
    if (!passes) f.message.clear();
    outcome = f;
  } else {
    outcome = result_outcome(app, bridge, *job, *meta.result, reply.picture);
  }
  // When finish hands back a failure, the call reports it as an Invalid error. A message that is
  // empty or only whitespace is replaced by the kind's default text. The worker close is armed
  // only when finish hands back nothing.
  if (auto failed = bridge.queue->finish(id, std::move(outcome))) {
    bool blank = failed->message.find_first_not_of(" \t\r\n") == std::string::npos;
    return core::fail(
        core::AppError::invalid(blank ? std::string(common::failure_default_text(failed->kind)) : failed->message));
  }
  bridge_arm_worker_close(app, bridge);
  return {};
}

// Loops until a job passes both checks or the queue is empty. Each refused job is finished with
// its refusal in the queue, so it never reaches the page and does not stall the jobs behind it.
core::Result<std::optional<WorkerJob>> prepare_worker_job(host::App& app, Bridge& bridge) {
  if (app.paths.data_dir.empty() || app.paths.home.empty()) {
    return core::fail(core::AppError::shell("the application data folder is unknown"));
  }
  while (true) {
    auto job = bridge.queue->take_next();
    if (!job) {
      bridge_arm_worker_close(app, bridge);
      return std::optional<WorkerJob>();
    }
    // The person's consent is asked here, before the page sees the job, so that no page can run a tool
    // for an assistant the person did not allow.
    auto allowed = authorize_job(app, bridge, *job);
    if (!allowed) {
      // Only this exact refusal text becomes a Consent failure with no message. Every other
      // authorization error becomes a Failed failure that carries its text.
      Failure refusal = allowed.error().message == "The person did not allow this assistant to use Kestrovia."
                            ? Failure{K::Consent, ""}
                            : Failure{K::Failed, allowed.error().message};
      (void)bridge.queue->finish(job->id, refusal);
      continue;
    }
    PickRegister pick;
    if (bridge.register_picked) {
      // Left empty when the bridge has no register_picked. Otherwise it unpacks the registered
      // file's four fields into a PickedFile, and turns a failed registration into nothing.
      pick = [&bridge](const std::filesystem::path& path) -> std::optional<PickedFile> {
        auto picked = bridge.register_picked(path);
        if (!picked) return std::nullopt;
        auto& [token, name, text, bytes] = *picked;
        return PickedFile{token, name, text, bytes};
      };
    }
    // A non-empty result from prepare_job_args is the job's refusal. The job is finished with it,
    // and the loop moves on to the next queued job.
    if (auto refused = prepare_job_args(job->tool, job->args, app.paths.home, app.paths.data_dir, pick)) {
      (void)bridge.queue->finish(job->id, *refused);
      continue;
    }
    return job;
  }
}

}  // namespace kestrovia::ai_bridge
