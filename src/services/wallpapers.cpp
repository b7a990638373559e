/*
 * Builds the wallpaper catalogue, either from the names compiled in here or from a JSON list named
 * by the environment, and runs verified downloads of its files into the state's folder.
 * wallpapers_open makes the shared Wallpapers state; wallpaper_fetch then answers at once for a
 * complete file, and otherwise parks the caller's responder in in_flight under the mutex, starting
 * one long-running download per name. That download emits throttled progress events, then takes
 * every parked responder out under the lock and answers them all with the same result.
 * wallpapers_shutdown sets the abort flag that each running fetch is handed.
 */
#include "services/wallpapers.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/fs.h"
#include "core/log.h"

namespace kestrovia::services {

namespace {

// Catalogue order for wallpaper_download_names; the embedded catalogue itself is a name-sorted
// map, so this order is kept only through the span.
constexpr std::array<std::string_view, 72> kDownloadNames = {
    // Pictures.
    "27-Golden-Gate-Bridge.webp",
    "27-Golden-Gate.webp",
    "27-Golden-Gate-Dark.webp",
    "26-Tahoe-Light-6K.webp",
    "26-Tahoe-Dark-6K.webp",
    "26-Tahoe-Beach-Dawn.webp",
    "26-Tahoe-Beach-Day.webp",
    "26-Tahoe-Beach-Dusk.webp",
    "26-Tahoe-Beach-Night.webp",
    "15-Sequoia-Light-6K.webp",
    "15-Sequoia-Dark-6K.webp",
    "15-Sequoia-Sunrise.webp",
    "14-Sonoma-Light.webp",
    "14-Sonoma-Dark.webp",
    "14-Sonoma-Horizon.webp",
    "13-Ventura-Light.webp",
    "13-Ventura-Dark.webp",
    "12-Monterey-Light.webp",
    "12-Monterey-Dark.webp",
    "11-Big-Sur-Color-Day-6k.webp",
    "11-Big-Sur-Color-Night-6k.webp",
    "11-Big-Sur-Day-6k.webp",
    "11-Big-Sur-Night-6k.webp",
    "10-15-Day-6k.webp",
    "10-15-Night-6k.webp",
    "10-14-Day-6k.webp",
    "10-14-Night-6k.webp",
    "10-13-6k.webp",
    "10-12-6k.webp",
    "10-11-6k.webp",
    "10-10-6k.webp",
    "10-9-6k.webp",
    "10-8-6k.webp",
    "10-7-6k.webp",
    "10-6-6k.webp",
    "10-6-Server-6k.webp",
    "10-5-6k.webp",
    "10-5-Server-6k.webp",
    "10-4-6k.webp",
    "10-3-6k.webp",
    "10-2-6k.webp",
    "10-0_10-1-6k.webp",
    "nasa-space.webp",
    // Gradients of our own.
    "tidal-silk.webp",
    "apricot-dunes.webp",
    "sage-fold.webp",
    "iris-current.webp",
    "glacier-veil.webp",
    "coral-drift.webp",
    "obsidian-bloom.webp",
    "citrus-arc.webp",
    "cobalt-ribbon.webp",
    "amber-halo.webp",
    "mint-cascade.webp",
    "pearl-orbit.webp",
    "mulberry-velvet.webp",
    "lisbon-golden-hour.webp",
    "kyoto-river-morning.webp",
    "istanbul-bosphorus-light.webp",
    "azure-estuary.webp",
    "cobalt-contours.webp",
    "blue-hour-ridges.webp",
    "alpine-stillwater.webp",
    "atlantic-headlands.webp",
    "desert-afterglow.webp",
    "tidal-silk-v2.webp",
    "glacier-veil-v2.webp",
    "cobalt-ribbon-v2.webp",
    "fernfall-glen.webp",
    "amberwood-trail.webp",
    "copperbend-river.webp",
    "heatherlake-dusk.webp",
};

// The lengths of the service's copies known here. A digest that is not known yet is left empty: an empty
// listed digest never matches, so such a file is refused rather than accepted unverified.
struct Known {
  std::string_view download;
  std::uint64_t bytes;
  std::string_view sha256;
};
// Only these names get a byte count and digest; every other embedded name is built with 0 bytes
// and an empty digest.
constexpr std::array<Known, 4> kKnown = {{
    {"27-Golden-Gate-Bridge.webp", 518440, ""},
    {"11-Big-Sur-Day-6k.webp", 2247764, ""},
    {"tidal-silk.webp", 160230, ""},
    {"citrus-arc.webp", 57260, ""},
}};

// Each name starts with 0 bytes and an empty digest and takes the values of a kKnown row with the
// same name; if kKnown held a name twice, the later row would win, and a name repeated in
// kDownloadNames would overwrite its earlier map entry rather than add a second.
WallpaperCatalogue build_embedded() {
  WallpaperCatalogue out;
  for (auto name : kDownloadNames) {
    Entry entry{std::string(name), 0, ""};
    for (const auto& k : kKnown) {
      if (k.download == name) entry = Entry{std::string(name), k.bytes, std::string(k.sha256)};
    }
    out.insert_or_assign(entry.download, entry);
  }
  return out;
}

// Lists of another service's copies replace the embedded ones; unreadable lists are refused whole.
core::Result<std::shared_ptr<const WallpaperCatalogue>> catalogue_from_environment() {
  const char* file = std::getenv("KESTROVIA_WALLPAPER_LISTS");
  // An unset or empty variable selects the embedded catalogue; the no-op deleter keeps the shared
  // pointer from deleting the function-local static it points at.
  if (!file || !*file) return std::shared_ptr<const WallpaperCatalogue>(&embedded_wallpaper_catalogue(), [](auto*) {});
  auto text = core::read_file(file);
  if (!text) return core::fail(text.error());
  auto json = core::parse_json(*text);
  // Text that is not JSON and JSON that read_entries rejects end in the same error, and no entry
  // of a rejected list is used.
  auto entries = json ? read_entries(*json) : std::nullopt;
  if (!entries) return core::fail(core::AppError::json(fmt::format("{} is not a list of wallpapers", file)));
  auto out = std::make_shared<WallpaperCatalogue>();
  // A name listed twice keeps its last entry.
  for (auto& e : *entries) out->insert_or_assign(e.download, e);
  return std::shared_ptr<const WallpaperCatalogue>(std::move(out));
}

void emit_progress(host::App& app, const std::string& file, std::uint64_t received, std::uint64_t total) {
  Json payload = Json::object();
  payload["file"] = file;
  payload["received"] = received;
  payload["total"] = total;
  app.events().emit("wallpaper://progress", payload);
}

// Success answers null; each failure kind maps to its own error category, and a kind outside the
// switch falls through to null.
Json answer_of(const std::expected<void, VerifiedError>& outcome) {
  if (outcome) return nullptr;
  switch (outcome.error().kind) {
    case VerifiedError::Kind::Network: return core::AppError::network(outcome.error().text).to_json();
    case VerifiedError::Kind::Mismatch: return core::AppError::invalid(outcome.error().text).to_json();
    case VerifiedError::Kind::Io: return core::AppError::io(outcome.error().text).to_json();
  }
  return nullptr;
}

void download(host::App& app, const std::shared_ptr<Wallpapers>& w, const Entry& entry) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last{};
  // Reports with zero bytes received always pass; others are dropped until progress_interval has
  // passed since the last emitted one. With the default 250 ms, reports at 100 ms and 200 ms after
  // an emit are dropped and one at 300 ms goes out.
  auto progress = [&](std::uint64_t received, std::uint64_t total) {
    auto now = Clock::now();
    if (received != 0 && now - last < w->progress_interval) return;
    last = now;
    emit_progress(app, entry.download, received, total);
  };
  // The state's shared abort flag is passed in, so wallpapers_shutdown can end this fetch.
  auto outcome = verified_fetch(w->source, w->folder, entry, progress, w->stopping);
  if (outcome) {
    // A success always ends with a report of received equal to total, even when throttling dropped
    // the last real one.
    emit_progress(app, entry.download, entry.bytes, entry.bytes);
    core::log_info(kWallpapersTarget, "wallpapers: kept {}", entry.download);
  } else {
    core::log_warn(kWallpapersTarget, "wallpapers: {}: {}", entry.download, outcome.error().debug());
  }
  // The responders are moved out and the name erased under the lock, so a fetch arriving
  // afterwards starts a new download instead of joining this finished one; they are answered after
  // the lock is released.
  std::vector<host::Responder> waiting;
  {
    std::lock_guard lock(w->mutex);
    auto it = w->in_flight.find(entry.download);
    if (it != w->in_flight.end()) {
      waiting = std::move(it->second);
      w->in_flight.erase(it);
    }
  }
  // One answer is built once and sent to every waiting caller.
  Json answer = answer_of(outcome);
  for (const auto& r : waiting) {
    if (outcome) {
      r.ok(nullptr);
    } else {
      r.err(answer);
    }
  }
}

}  // namespace

const WallpaperCatalogue& embedded_wallpaper_catalogue() {
  static const WallpaperCatalogue catalogue = build_embedded();
  return catalogue;
}

std::span<const std::string_view> wallpaper_download_names() {
  return kDownloadNames;
}

// The map's transparent comparator lets a string_view name be looked up without building a
// std::string.
core::Result<Entry> wallpaper_lookup(const WallpaperCatalogue& catalogue, std::string_view name) {
  auto it = catalogue.find(name);
  if (it == catalogue.end()) {
    return core::fail(core::AppError::invalid(fmt::format("not a Kestrovia wallpaper: {}", name)));
  }
  return it->second;
}

core::Result<Entry> wallpaper_lookup(std::string_view name) {
  return wallpaper_lookup(embedded_wallpaper_catalogue(), name);
}

core::Result<std::shared_ptr<Wallpapers>> wallpapers_open(host::App& app, std::string_view service) {
  // An unknown data folder fails before anything is created on disk.
  if (app.paths.data_dir.empty()) return core::fail(core::AppError::shell("the application data folder is unknown"));
  auto folder = app.paths.data_dir / "wallpapers";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return core::fail(core::AppError::io(ec));
  // Part files are swept before this state exists, so none of its downloads can be running yet.
  remove_partial_downloads(folder);
  // A bad list named by the environment makes the whole open fail; there is no fallback to the
  // embedded catalogue.
  auto catalogue = catalogue_from_environment();
  if (!catalogue) return core::fail(catalogue.error());
  auto state = std::make_shared<Wallpapers>();
  state->folder = folder;
  state->source = make_download_source(service, kWallpapersPath, "wallpapers");
  state->catalogue = *catalogue;
  return state;
}

// Names come out in the catalogue map's sorted order, and only those whose file passes
// file_complete.
Json wallpaper_list(const Wallpapers& wallpapers) {
  Json out = Json::array();
  for (const auto& [name, entry] : *wallpapers.catalogue) {
    if (file_complete(wallpapers.folder, entry)) out.push_back(name);
  }
  return out;
}

void wallpaper_fetch(host::App& app, const std::shared_ptr<Wallpapers>& wallpapers, const std::string& file,
                     const host::Responder& respond) {
  auto entry = wallpaper_lookup(*wallpapers->catalogue, file);
  if (!entry) return respond.err(entry.error().to_json());
  // A file already complete is answered at once and never joins or starts a download.
  if (file_complete(wallpapers->folder, *entry)) return respond.ok(nullptr);
  {
    std::lock_guard lock(wallpapers->mutex);
    // Only the call that creates the in_flight slot starts a download; later calls for the same
    // name only add their responder.
    auto [it, first] = wallpapers->in_flight.try_emplace(entry->download);
    it->second.push_back(respond);
    if (!first) return;  // the running download answers this call too
  }
  // The task holds its own shared pointer to the state and a copy of the entry; app is captured by
  // reference.
  app.runtime.spawn_long([&app, wallpapers, entry = *entry] { download(app, wallpapers, entry); });
}

void wallpapers_shutdown(host::App& app) {
  // Does nothing when no Wallpapers state was registered.
  if (auto w = app.states.try_get<Wallpapers>()) w->stopping->store(true, std::memory_order_release);
}

}  // namespace kestrovia::services
