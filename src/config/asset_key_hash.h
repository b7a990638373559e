#pragma once

#include <cstdint>
#include <string_view>

// The hash of the embedded table's perfect-hash lookup: seeded FNV-1a with a 64-bit finaliser so that the low bits,
// which pick bucket and slot, depend on every byte. tools/pack_web computes the seeds with this very function.
namespace kestrovia::config {

constexpr std::uint64_t asset_key_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (const char c : key) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

}  // namespace kestrovia::config
