/*
 * Builds argument refusal texts and keeps the table of page commands keyed by exact name.
 */
#include "page_api/command.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kestrovia::page_api {

std::string argument_refusal(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

void CommandTable::add(CommandEntry entry) {
  // Copied first because the entry is moved into the map on the next line.
  std::string name = entry.name;
  // try_emplace keeps the first entry of a name untouched; the duplicate aborts the process.
  auto [_, inserted] = entries_.try_emplace(name, std::move(entry));
  if (!inserted) {
    std::fprintf(stderr, "command %s is registered twice\n", name.c_str());
    std::abort();
  }
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : entries_) out.push_back(name);
  // The map's iteration order is unspecified; sorting gives the same list each call.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kestrovia::page_api
