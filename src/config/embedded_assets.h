#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The front end packed into the program at build time (the generated embedded_assets.cpp).
namespace kestrovia::config {

struct EmbeddedAsset {
  std::string_view path;                // "/index.html", "/windows/home.html", "/assets/page-AbCd12_-.js"
  std::span<const std::uint8_t> brotli;  // the file as one brotli stream
  std::size_t raw_size;                  // bytes once decompressed
};

// Perfect-hash lookup over the packed keys; nullptr when absent. Nothing is built at start.
const EmbeddedAsset* find_asset(std::string_view key);
std::span<const EmbeddedAsset> all_assets();

// "'sha256-<base64>'" for each script file of the table.
std::span<const std::string_view> script_hashes();

// The decoded pixels (RGBA, 32 x 32) of icons/32x32.png.
std::span<const std::uint8_t> default_window_icon_rgba();

}  // namespace kestrovia::config
