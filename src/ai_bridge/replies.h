#pragma once

#include <optional>
#include <string>

#include "ai_bridge/bridge.h"
#include "core/app_error.h"

namespace kestrovia::ai_bridge {

inline constexpr std::size_t kReplyBodyLimit = 933'892;
inline constexpr std::size_t kReplyMetadataLimit = 524'288;

struct ReplyMetadata {
  std::optional<Json> result;
  std::optional<Failure> error;
};

// The metadata and the picture of a raw reply body, or the refusal of the body.
struct ReplyBody {
  ReplyMetadata metadata;
  std::string picture;
};
core::Result<ReplyBody> read_reply_body(const std::string& body);

// Checks the worker's reply against the held job and hands the outcome to the waiting connection.
core::VoidResult apply_job_reply(host::App& app, Bridge& bridge, const std::string& id, const ReplyBody& reply);

// Hands out the next job to the worker: the person is asked first when the assistant is new, and a job
// the person refused never reaches the page. Nothing when no job waits.
core::Result<std::optional<WorkerJob>> prepare_worker_job(host::App& app, Bridge& bridge);

}  // namespace kestrovia::ai_bridge
