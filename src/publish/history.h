#pragma once

#include <string_view>

#include "core/app_error.h"
#include "page_api/command.h"

namespace kestrovia::publish {

// A recording id: a publish file name, or "shot:" and one, at most 160 bytes in all.
core::VoidResult recording_id_check(std::string_view text);

void register_history_commands(page_api::CommandTable& table);

}  // namespace kestrovia::publish
