#include "services/wallpapers.h"

#include <algorithm>
#include <array>

namespace kestrovia::services {

namespace {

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

}  // namespace

std::span<const std::string_view> wallpaper_download_names() { return kDownloadNames; }

core::Result<WallpaperEntry> wallpaper_lookup(std::string_view name) {
  if (std::find(kDownloadNames.begin(), kDownloadNames.end(), name) == kDownloadNames.end()) {
    return core::fail(core::AppError::invalid(fmt::format("not a Kestrovia wallpaper: {}", name)));
  }
  return WallpaperEntry{std::string(name)};
}

}  // namespace kestrovia::services
