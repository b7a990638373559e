#pragma once

#include "core/app_error.h"
#include "core/json.h"
#include "page_api/command.h"

namespace kestrovia::publish {

struct PublishState;

// The page command: cancels a job that has not finished uploading.
core::Result<Json> publish_cancel(PublishState& state, std::string id);

void register_commands(page_api::CommandTable& table);

}  // namespace kestrovia::publish
