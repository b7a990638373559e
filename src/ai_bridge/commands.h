#pragma once

namespace kestrovia::page_api {
class CommandTable;
}

namespace kestrovia::ai_bridge {

// The assistant bridge's page commands: Settings' switches and lists, the worker's job commands and
// the status readers.
void register_commands(page_api::CommandTable& table);

}  // namespace kestrovia::ai_bridge
