// The backdrops a recording's style can show, by the ids a style takes: the 72 wallpapers of the catalogue
// (downloaded on first use, by their download name), and plain colours and gradients of our own, which need no
// download. Ids of our own: "color_" plus a slug for a plain colour, "gradient_" plus a slug for a gradient.
// Shared by the studio, the worker page and the edit model; no DOM.

// [id, download name, name, tone]
const WALLPAPERS = [
  ["macos_27_golden_gate_bridge", "27-Golden-Gate-Bridge.webp", "Golden Gate Bridge", "light"],
  ["macos_27_golden_gate", "27-Golden-Gate.webp", "Golden Gate", "light"],
  ["macos_27_golden_gate_dark", "27-Golden-Gate-Dark.webp", "Golden Gate Dark", "dark"],
  ["macos_26_tahoe_light_6k", "26-Tahoe-Light-6K.webp", "Tahoe Light", "light"],
  ["macos_26_tahoe_dark_6k", "26-Tahoe-Dark-6K.webp", "Tahoe Dark", "dark"],
  ["macos_26_tahoe_beach_dawn", "26-Tahoe-Beach-Dawn.webp", "Tahoe Beach Dawn", "light"],
  ["macos_26_tahoe_beach_day", "26-Tahoe-Beach-Day.webp", "Tahoe Beach Day", "light"],
  ["macos_26_tahoe_beach_dusk", "26-Tahoe-Beach-Dusk.webp", "Tahoe Beach Dusk", "dark"],
  ["macos_26_tahoe_beach_night", "26-Tahoe-Beach-Night.webp", "Tahoe Beach Night", "dark"],
  ["macos_15_sequoia_light_6k", "15-Sequoia-Light-6K.webp", "Sequoia Light", "light"],
  ["macos_15_sequoia_dark_6k", "15-Sequoia-Dark-6K.webp", "Sequoia Dark", "dark"],
  ["macos_15_sequoia_sunrise", "15-Sequoia-Sunrise.webp", "Sequoia Sunrise", "light"],
  ["macos_14_sonoma_light", "14-Sonoma-Light.webp", "Sonoma Light", "light"],
  ["macos_14_sonoma_dark", "14-Sonoma-Dark.webp", "Sonoma Dark", "dark"],
  ["macos_14_sonoma_horizon", "14-Sonoma-Horizon.webp", "Sonoma Horizon", "light"],
  ["macos_13_ventura_light", "13-Ventura-Light.webp", "Ventura Light", "light"],
  ["macos_13_ventura_dark", "13-Ventura-Dark.webp", "Ventura Dark", "dark"],
  ["macos_12_monterey_light", "12-Monterey-Light.webp", "Monterey Light", "light"],
  ["macos_12_monterey_dark", "12-Monterey-Dark.webp", "Monterey Dark", "dark"],
  ["macos_11_big_sur_color_day_6k", "11-Big-Sur-Color-Day-6k.webp", "Big Sur Color Day", "light"],
  ["macos_11_big_sur_color_night_6k", "11-Big-Sur-Color-Night-6k.webp", "Big Sur Color Night", "dark"],
  ["macos_11_big_sur_day_6k", "11-Big-Sur-Day-6k.webp", "Big Sur Day", "light"],
  ["macos_11_big_sur_night_6k", "11-Big-Sur-Night-6k.webp", "Big Sur Night", "dark"],
  ["macos_10_15_day_6k", "10-15-Day-6k.webp", "Catalina Day", "light"],
  ["macos_10_15_night_6k", "10-15-Night-6k.webp", "Catalina Night", "dark"],
  ["macos_10_14_day_6k", "10-14-Day-6k.webp", "Mojave Day", "light"],
  ["macos_10_14_night_6k", "10-14-Night-6k.webp", "Mojave Night", "dark"],
  ["macos_10_13_6k", "10-13-6k.webp", "High Sierra", "dark"],
  ["macos_10_12_6k", "10-12-6k.webp", "Sierra", "dark"],
  ["macos_10_11_6k", "10-11-6k.webp", "El Capitan", "dark"],
  ["macos_10_10_6k", "10-10-6k.webp", "Yosemite", "light"],
  ["macos_10_9_6k", "10-9-6k.webp", "Mavericks", "dark"],
  ["macos_10_8_6k", "10-8-6k.webp", "Mountain Lion", "dark"],
  ["macos_10_7_6k", "10-7-6k.webp", "Lion", "dark"],
  ["macos_10_6_6k", "10-6-6k.webp", "Snow Leopard", "dark"],
  ["macos_10_6_server_6k", "10-6-Server-6k.webp", "Snow Leopard Server", "dark"],
  ["macos_10_5_6k", "10-5-6k.webp", "Leopard", "dark"],
  ["macos_10_5_server_6k", "10-5-Server-6k.webp", "Leopard Server", "dark"],
  ["macos_10_4_6k", "10-4-6k.webp", "Tiger", "dark"],
  ["macos_10_3_6k", "10-3-6k.webp", "Panther", "dark"],
  ["macos_10_2_6k", "10-2-6k.webp", "Jaguar", "dark"],
  ["macos_10_0_10_1_6k", "10-0_10-1-6k.webp", "Cheetah and Puma", "dark"],
  ["nasa_space", "nasa-space.webp", "Space", "dark"],
  ["kestro_tidal_silk", "tidal-silk.webp", "Tidal Silk", "light"],
  ["kestro_apricot_dunes", "apricot-dunes.webp", "Apricot Dunes", "light"],
  ["kestro_sage_fold", "sage-fold.webp", "Sage Fold", "light"],
  ["kestro_iris_current", "iris-current.webp", "Iris Current", "dark"],
  ["kestro_glacier_veil", "glacier-veil.webp", "Glacier Veil", "light"],
  ["kestro_coral_drift", "coral-drift.webp", "Coral Drift", "light"],
  ["kestro_obsidian_bloom", "obsidian-bloom.webp", "Obsidian Bloom", "dark"],
  ["kestro_citrus_arc", "citrus-arc.webp", "Citrus Arc", "light"],
  ["kestro_cobalt_ribbon", "cobalt-ribbon.webp", "Cobalt Ribbon", "dark"],
  ["kestro_amber_halo", "amber-halo.webp", "Amber Halo", "light"],
  ["kestro_mint_cascade", "mint-cascade.webp", "Mint Cascade", "light"],
  ["kestro_pearl_orbit", "pearl-orbit.webp", "Pearl Orbit", "light"],
  ["kestro_mulberry_velvet", "mulberry-velvet.webp", "Mulberry Velvet", "dark"],
  ["kestro_lisbon_golden_hour", "lisbon-golden-hour.webp", "Lisbon Golden Hour", "light"],
  ["kestro_kyoto_river_morning", "kyoto-river-morning.webp", "Kyoto River Morning", "light"],
  ["kestro_istanbul_bosphorus_light", "istanbul-bosphorus-light.webp", "Istanbul Bosphorus Light", "light"],
  ["kestro_azure_estuary", "azure-estuary.webp", "Azure Estuary", "light"],
  ["kestro_cobalt_contours", "cobalt-contours.webp", "Cobalt Contours", "dark"],
  ["kestro_blue_hour_ridges", "blue-hour-ridges.webp", "Blue Hour Ridges", "dark"],
  ["kestro_alpine_stillwater", "alpine-stillwater.webp", "Alpine Stillwater", "light"],
  ["kestro_atlantic_headlands", "atlantic-headlands.webp", "Atlantic Headlands", "light"],
  ["kestro_desert_afterglow", "desert-afterglow.webp", "Desert Afterglow", "light"],
  ["kestro_tidal_filaments", "tidal-silk-v2.webp", "Tidal Filaments", "light"],
  ["kestro_glacier_mist", "glacier-veil-v2.webp", "Glacier Mist", "light"],
  ["kestro_cobalt_flow", "cobalt-ribbon-v2.webp", "Cobalt Flow", "dark"],
  ["kestro_fernfall_glen", "fernfall-glen.webp", "Fernfall Glen", "dark"],
  ["kestro_amberwood_trail", "amberwood-trail.webp", "Amberwood Trail", "dark"],
  ["kestro_copperbend_river", "copperbend-river.webp", "Copperbend River", "dark"],
  ["kestro_heatherlake_dusk", "heatherlake-dusk.webp", "Heatherlake Dusk", "dark"],
];

// [id, name, colour, tone]
const COLORS = [
  ["color_white", "White", "#ffffff", "light"],
  ["color_paper", "Paper", "#f4f1ea", "light"],
  ["color_sand", "Sand", "#e9d8b4", "light"],
  ["color_sky", "Sky", "#9ccbe8", "light"],
  ["color_mint", "Mint", "#b7e4c7", "light"],
  ["color_coral", "Coral", "#ff8a75", "light"],
  ["color_graphite", "Graphite", "#2b2d31", "dark"],
  ["color_midnight", "Midnight", "#0b1a33", "dark"],
  ["color_forest", "Forest", "#1f3d2b", "dark"],
  ["color_black", "Black", "#000000", "dark"],
];

// [id, name, angle, first colour, last colour, tone]
const GRADIENTS = [
  ["gradient_dusk", "Dusk", 135, "#1f2a6b", "#e76f51", "dark"],
  ["gradient_ember", "Ember", 135, "#3d0c02", "#ff7b00", "dark"],
  ["gradient_berry", "Berry", 135, "#5a189a", "#f72585", "dark"],
  ["gradient_aurora", "Aurora", 160, "#081c15", "#52b788", "dark"],
  ["gradient_deep_sea", "Deep Sea", 180, "#03045e", "#0096c7", "dark"],
  ["gradient_dawn", "Dawn", 135, "#ffd6a5", "#fdffb6", "light"],
  ["gradient_lagoon", "Lagoon", 135, "#00b4d8", "#caf0f8", "light"],
  ["gradient_mist", "Mist", 180, "#dfe7fd", "#f8fafc", "light"],
  ["gradient_peach", "Peach", 120, "#ffafcc", "#ffe5d9", "light"],
  ["gradient_meadow", "Meadow", 150, "#d8f3dc", "#95d5b2", "light"],
];

export const DEFAULT_BACKDROP = "gradient_dusk";

const byId = new Map();
for (const [id, download, name, tone] of WALLPAPERS) byId.set(id, { id, kind: "wallpaper", name, tone, download });
for (const [id, name, color, tone] of COLORS) byId.set(id, { id, kind: "color", name, tone, color });
for (const [id, name, angle, from, to, tone] of GRADIENTS) {
  const gradient = { angle, stops: [{ color: from, position: 0 }, { color: to, position: 100 }], lights: [] };
  byId.set(id, { id, kind: "gradient", name, tone, gradient });
}

// The backdrop of an id, or null: { id, kind: "wallpaper" | "color" | "gradient", name, tone, and its download
// name, colour or gradient }.
export function backdrop(id) {
  return byId.get(id) ?? null;
}

// Every backdrop in the order they are offered; `downloaded` is the set of wallpapers' download names on this
// computer (the answer of wallpaper_list). Colours and gradients are always there.
export function listBackdrops(downloaded = new Set()) {
  return [...byId.values()].map((b) => ({
    id: b.id,
    kind: b.kind,
    name: b.name,
    tone: b.tone,
    downloaded: b.kind === "wallpaper" ? downloaded.has(b.download) : true,
  }));
}
