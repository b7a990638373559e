/*
 * Keeps one process-wide endpoint table, loaded lazily from the JSON file named by the environment
 * variable and then shared as a pointer to a const table. current() loads it on first use under
 * the holder's mutex. After that, every lookup and every mapped address reads the same table until
 * set_endpoint_map swaps in another. Callers get their own shared_ptr copy, so a swap never frees
 * a table that a caller is still reading.
 */
#include "publish/endpoints.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"

namespace kestrovia::publish::endpoints {

namespace {

bool is_web_address(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

std::string trim_slashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

struct Holder {
  std::mutex mutex;
  std::shared_ptr<const EndpointMap> map;
};

Holder& holder() {
  static Holder h;
  return h;
}

// An unset or empty variable and an unreadable or invalid file all end in an empty table, whose
// map() returns every address unchanged.
std::shared_ptr<const EndpointMap> from_environment() {
  const char* file = std::getenv(kEndpointsVariable);
  if (file == nullptr || *file == '\0') return std::make_shared<EndpointMap>();
  auto loaded = load_endpoint_map(file);
  if (!loaded) {
    core::Log::write(core::LogLevel::Warn, "kestrovia_lib::publish",
                     fmt::format("publish: endpoint table ignored: {}", loaded.error().message));
    return std::make_shared<EndpointMap>();
  }
  return std::make_shared<EndpointMap>(std::move(*loaded));
}

// The first caller loads the table; once h.map is set, the environment is never read again, even
// after set_endpoint_map.
std::shared_ptr<const EndpointMap> current() {
  auto& h = holder();
  std::lock_guard lock(h.mutex);
  if (!h.map) h.map = from_environment();
  return h.map;
}

}  // namespace

std::string EndpointMap::map(std::string_view url) const {
  const std::pair<std::string, std::string>* best = nullptr;
  for (const auto& entry : bases) {
    const std::string& base = entry.first;
    if (!url.starts_with(base)) continue;
    if (url.size() > base.size()) {
      const char next = url[base.size()];
      if (next != '/' && next != '?' && next != '#') continue;
    }
    if (best == nullptr || base.size() > best->first.size()) best = &entry;
  }
  if (best == nullptr) return std::string(url);
  return best->second + std::string(url.substr(best->first.size()));
}

// Members that are neither "ca_file" nor web addresses are skipped. A web-address member with a
// non-web value rejects the whole table.
core::Result<EndpointMap> parse_endpoint_map(std::string_view json_text) {
  auto parsed = core::read_json(json_text);
  if (!parsed) return std::unexpected(core::AppError::json(fmt::format("endpoint table: {}", parsed.error())));
  if (!parsed->is_object()) return std::unexpected(core::AppError::invalid("endpoint table: not a JSON object"));
  EndpointMap out;
  for (const auto& [key, value] : parsed->items()) {
    if (key == "ca_file") {
      if (!value.is_string()) return std::unexpected(core::AppError::invalid("endpoint table: ca_file is not a text"));
      out.ca_file = std::filesystem::path(value.get<std::string>());
      continue;
    }
    if (!is_web_address(key)) continue;
    if (!value.is_string() || !is_web_address(value.get_ref<const std::string&>()))
      return std::unexpected(core::AppError::invalid(fmt::format("endpoint table: {} needs a web address", key)));
    out.bases.emplace_back(trim_slashes(key), trim_slashes(value.get<std::string>()));
  }
  return out;
}

core::Result<EndpointMap> load_endpoint_map(const std::filesystem::path& file) {
  auto text = core::read_file(file);
  if (!text) return std::unexpected(text.error());
  return parse_endpoint_map(*text);
}

std::shared_ptr<const EndpointMap> endpoint_map() {
  return current();
}

// Later callers see the new table, while pointers handed out earlier keep the old one alive.
void set_endpoint_map(EndpointMap map) {
  auto& h = holder();
  std::lock_guard lock(h.mutex);
  h.map = std::make_shared<EndpointMap>(std::move(map));
}

std::string map_endpoint(std::string_view url) {
  return current()->map(url);
}

std::optional<std::filesystem::path> extra_ca_file() {
  return current()->ca_file;
}

}  // namespace kestrovia::publish::endpoints
