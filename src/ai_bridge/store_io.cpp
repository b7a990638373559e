/*
 * Reads and writes single keys of the application store as JSON. A write wraps the value in a
 * one-key object, limits its serialized size, and passes it to store_write_silent. A read asks the
 * store for that key and picks the key out of the object the store returns.
 */
#include "ai_bridge/store_io.h"

#include <string>
#include <vector>

#include "services/store.h"

namespace kestrovia::ai_bridge {

namespace {
// The limit applies to the whole serialized {"key": value} text, the key included.
constexpr std::size_t kEntryLimit = 16384;
}

core::VoidResult store_write_quiet(host::App& app, std::string_view key, const Json& value) {
  std::string text;
  try {
    Json entry = Json::object();
    entry[std::string(key)] = value;
    // dump can throw on strings that are not valid UTF-8. That ends the write as a JSON error.
    text = entry.dump();
  } catch (const std::exception& e) {
    return core::fail(core::AppError::json(e.what()));
  }
  if (text.size() > kEntryLimit) return core::fail(core::AppError::invalid("the entry is too large"));
  return services::store_write_silent(app, text);
}

// When no Store state exists yet, the key reads as absent rather than as an error.
core::Result<std::optional<Json>> store_read_key(host::App& app, std::string_view key) {
  auto store = app.states.try_get<services::Store>();
  if (!store) return std::optional<Json>();
  auto text = services::store_get_json(*store, std::vector<std::string>{std::string(key)});
  if (!text) return core::fail(text.error());
  auto parsed = Json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return core::fail(core::AppError::json("unreadable store answer"));
  auto it = parsed.find(std::string(key));
  if (it == parsed.end()) return std::optional<Json>();
  return std::optional<Json>(*it);
}

}  // namespace kestrovia::ai_bridge
