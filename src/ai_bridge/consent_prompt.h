#pragma once

#include <string_view>

#include "ai_bridge/bridge.h"
#include "core/app_error.h"
#include "platform/confirm.h"

namespace kestrovia::ai_bridge {

// Shows the question and waits for it; true only when the person confirmed while the bridge kept running
// and the worker kept holding the job. Blocks for up to the dialog's time-out: blocking work only.
bool confirm_dialog_for_job(host::App& app, Bridge& bridge, std::string_view job_id,
                            const platform::ConfirmRequest& request);

// Asks the person once per assistant client. Null when the client is (now) allowed; Permission errors for
// a refusal.
core::VoidResult authorize_job(host::App& app, Bridge& bridge, const WorkerJob& job);

// The trash question of a held trash_item job.
core::Result<bool> confirm_trash(host::App& app, Bridge& bridge, const std::string& id, const std::string& name,
                                 const std::string& kind, bool pinned);

}  // namespace kestrovia::ai_bridge
