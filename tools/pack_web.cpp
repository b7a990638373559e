// pack_web <web-dir> <icon-32x32.png> <out.cpp>
//
// Packs the front end into one C++ source: every file as a brotli stream, a perfect-hash lookup over the keys, the
// hashes of the script files for the pages' security policy, and the pixels of the default window icon. Files
// under web/assets/ are renamed "<stem>-<tag><ext>" after their content and every page, script and style sheet is
// rewritten to the new names, so a changed asset never meets a stale copy of itself.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../src/config/asset_key_hash.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAssetsDir = "assets/";
constexpr std::size_t kTagLength = 8;
constexpr int kBrotliQuality = 11;
constexpr unsigned kIconSide = 32;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    fail("SHA-256 failed");
  }
  return digest;
}

std::string base64(std::span<const unsigned char> bytes, bool url_alphabet) {
  const char* alphabet = url_alphabet ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                      : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (!url_alphabet) out.append(3 - rest, '=');
  }
  return out;
}

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> suffixes) {
  return std::ranges::any_of(suffixes, [&](std::string_view s) { return name.ends_with(s); });
}

bool is_text(std::string_view name) { return ends_with_any(name, {".html", ".js", ".css"}); }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// A file-name token starting at `pos`; a trailing "." belongs to the surrounding text, not to the name.
std::string_view name_at(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && is_name_char(text[end])) ++end;
  while (end > pos && text[end - 1] == '.') --end;
  return text.substr(pos, end - pos);
}

// An asset of web/assets/, known by its plain name until it has its tag.
struct Asset {
  std::string plain;
  std::string bytes;
  std::string tagged;
};

using Renames = std::map<std::string, std::string, std::less<>>;  // plain name -> tagged name

// Calls `found(at, prefix, name)` for each "/assets/<name>" and, inside an asset, each relative "./<name>";
// `at` is where the prefix begins.
template <class F>
void for_each_reference(std::string_view text, bool inside_assets, F&& found) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t prefix = 0;
    if (text.substr(i).starts_with("/assets/")) {
      prefix = 8;
    } else if (inside_assets && text.substr(i).starts_with("./") &&
               (i == 0 || !(is_name_char(text[i - 1]) || text[i - 1] == '/'))) {
      prefix = 2;
    }
    if (prefix != 0) found(i, prefix, name_at(text, i + prefix));
  }
}

// Names that no asset carries are left as they are, except after "/assets/", where the page would receive the
// studio's HTML in their place: that is a fault of the front end, caught here rather than in a window.
std::string rewrite(std::string_view text, const Renames& renames, const std::set<std::string, std::less<>>& known,
                    bool inside_assets, std::string_view file) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for_each_reference(text, inside_assets, [&](std::size_t at, std::size_t prefix, std::string_view name) {
    if (at < copied) return;
    if (auto it = renames.find(name); it != renames.end()) {
      out += text.substr(copied, at + prefix - copied);
      out += it->second;
      copied = at + prefix + name.size();
    } else if (prefix == 8 && !name.empty() && !known.contains(name)) {
      fail(std::string(file) + " refers to /assets/" + std::string(name) + ", which web/assets/ does not hold");
    }
  });
  out += text.substr(copied);
  return out;
}

std::set<std::string> references(std::string_view text, const Renames& plain_names) {
  std::set<std::string> found;
  for_each_reference(text, true, [&](std::size_t, std::size_t, std::string_view name) {
    if (plain_names.contains(name)) found.emplace(name);
  });
  return found;
}

std::string tagged_name(std::string_view plain, std::string_view bytes) {
  const auto digest = sha256(bytes);
  const std::string tag = base64(digest, true).substr(0, kTagLength);
  const std::size_t dot = plain.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(plain) + "-" + tag;
  return std::string(plain.substr(0, dot)) + "-" + tag + std::string(plain.substr(dot));
}

// Tags each asset after its final bytes: an asset that imports another is tagged after the import has been
// renamed, so a change anywhere below it gives it a new name too. Assets that import each other in a cycle cannot
// all be tagged after their final bytes; they are tagged in name order over what is known at that point.
Renames tag_assets(std::vector<Asset>& assets, const std::set<std::string, std::less<>>& known) {
  Renames plain_names;
  for (const Asset& asset : assets) plain_names[asset.plain];
  std::map<std::string, std::set<std::string>> pending;  // asset -> the assets it still waits for
  for (const Asset& asset : assets) {
    auto& deps = pending[asset.plain];
    if (is_text(asset.plain)) deps = references(asset.bytes, plain_names);
    deps.erase(asset.plain);
  }
  Renames renames;
  auto tag = [&](Asset& asset) {
    std::string final_bytes =
        is_text(asset.plain) ? rewrite(asset.bytes, renames, known, true, asset.plain) : asset.bytes;
    asset.tagged = tagged_name(asset.plain, final_bytes);
    renames[asset.plain] = asset.tagged;
    pending.erase(asset.plain);
    for (auto& [name, deps] : pending) deps.erase(asset.plain);
  };
  while (!pending.empty()) {
    auto ready = std::ranges::find_if(pending, [](const auto& entry) { return entry.second.empty(); });
    const std::string next = ready != pending.end() ? ready->first : pending.begin()->first;
    tag(*std::ranges::find(assets, next, &Asset::plain));
  }
  return renames;
}

struct Entry {
  std::string bytes;
  std::string brotli;
};

std::string compress(std::string_view key, std::string_view bytes) {
  std::string out(std::max<std::size_t>(BrotliEncoderMaxCompressedSize(bytes.size()), 64), '\0');
  std::size_t size = out.size();
  const BrotliEncoderMode mode = is_text(key)                              ? BROTLI_MODE_TEXT
                                 : ends_with_any(key, {".woff", ".woff2"}) ? BROTLI_MODE_FONT
                                                                           : BROTLI_MODE_GENERIC;
  if (!BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, mode, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("brotli failed on " + std::string(key));
  }
  out.resize(size);
  return out;
}

// Quality 11 is slow; the files are independent, so they are compressed side by side.
void compress_all(std::map<std::string, Entry>& entries) {
  std::vector<std::pair<const std::string, Entry>*> work;
  for (auto& entry : entries) work.push_back(&entry);
  std::atomic<std::size_t> next{0};
  std::vector<std::string> errors(work.size());
  const unsigned workers = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), work.size()));
  {
    std::vector<std::jthread> pool;
    for (unsigned w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < work.size();) {
          try {
            work[i]->second.brotli = compress(work[i]->first, work[i]->second.bytes);
          } catch (const std::exception& e) {
            errors[i] = e.what();
          }
        }
      });
    }
  }
  for (const std::string& error : errors) {
    if (!error.empty()) fail(error);
  }
}

std::map<std::string, Entry> collect(const fs::path& web) {
  std::vector<Asset> assets;
  std::vector<std::pair<std::string, std::string>> others;  // key without "/", bytes
  for (auto it = fs::recursive_directory_iterator(web); it != fs::recursive_directory_iterator(); ++it) {
    // Hidden files and folders are editor and system leftovers, not part of the front end.
    if (it->path().filename().string().starts_with(".")) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::directory_entry& item = *it;
    if (!item.is_regular_file()) continue;
    const std::string rel = fs::relative(item.path(), web).generic_string();
    // Keys are written into C++ literals and comments as they stand.
    if (!std::ranges::all_of(rel, [](char c) { return c > ' ' && c < 127 && c != '"' && c != '\\'; })) {
      fail("file name outside plain printable ASCII: " + rel);
    }
    if (rel.starts_with(kAssetsDir)) {
      const std::string plain = rel.substr(kAssetsDir.size());
      if (plain.find('/') != std::string::npos) fail("web/assets/ holds files only, not folders: " + rel);
      assets.push_back({plain, read_file(item.path()), {}});
    } else {
      others.emplace_back(rel, read_file(item.path()));
    }
  }
  std::ranges::sort(assets, {}, &Asset::plain);
  std::ranges::sort(others);

  std::set<std::string, std::less<>> known;
  for (const Asset& asset : assets) known.insert(asset.plain);
  const Renames renames = tag_assets(assets, known);
  for (const auto& [plain, tagged] : renames) known.insert(tagged);

  std::map<std::string, Entry> entries;
  auto add = [&](std::string key, std::string bytes) {
    if (entries.contains(key)) fail("two files would be packed under " + key);
    entries[std::move(key)] = {std::move(bytes), {}};
  };
  for (Asset& asset : assets) {
    std::string bytes =
        is_text(asset.plain) ? rewrite(asset.bytes, renames, known, true, asset.plain) : std::move(asset.bytes);
    add("/assets/" + asset.tagged, std::move(bytes));
  }
  for (auto& [rel, bytes] : others) {
    add("/" + rel, is_text(rel) ? rewrite(bytes, renames, known, false, rel) : std::move(bytes));
  }
  // Every request of the local origin ends at the studio's page when nothing else matches.
  if (!entries.contains("/index.html")) fail("the front end has no index.html");
  return entries;
}

using kestrovia::config::asset_key_hash;

struct PerfectHash {
  std::vector<std::uint32_t> seeds;  // per bucket
  std::vector<std::uint32_t> slots;  // slot -> index of the key
};

// Hash and displace: keys fall into buckets by asset_key_hash(0, key); the largest buckets first, each bucket searches
// for the seed that sends all its keys to free slots. One slot per key, so the lookup is one probe.
PerfectHash perfect_hash(const std::vector<std::string>& keys) {
  const std::size_t n = keys.size();
  std::vector<std::vector<std::uint32_t>> buckets(n);
  for (std::uint32_t i = 0; i < n; ++i) buckets[asset_key_hash(0, keys[i]) % n].push_back(i);
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t b = 0; b < n; ++b) order[b] = b;
  std::ranges::stable_sort(order, std::greater{}, [&](std::uint32_t b) { return buckets[b].size(); });

  constexpr std::uint32_t kUnused = UINT32_MAX;
  PerfectHash result{std::vector<std::uint32_t>(n, 0), std::vector<std::uint32_t>(n, kUnused)};
  for (const std::uint32_t b : order) {
    if (buckets[b].empty()) break;
    for (std::uint32_t seed = 1;; ++seed) {
      if (seed == UINT32_MAX) fail("no perfect hash found");
      std::vector<std::size_t> taken;
      bool fits = true;
      for (const std::uint32_t k : buckets[b]) {
        const std::size_t slot = asset_key_hash(seed, keys[k]) % n;
        if (result.slots[slot] != kUnused || std::ranges::find(taken, slot) != taken.end()) {
          fits = false;
          break;
        }
        taken.push_back(slot);
      }
      if (!fits) continue;
      for (std::size_t j = 0; j < taken.size(); ++j) result.slots[taken[j]] = buckets[b][j];
      result.seeds[b] = seed;
      break;
    }
  }
  return result;
}

std::string decode_icon(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) fail(path.string() + ": " + image.message);
  if (image.width != kIconSide || image.height != kIconSide) {
    png_image_free(&image);
    fail(path.string() + " is not 32 x 32 pixels");
  }
  image.format = PNG_FORMAT_RGBA;
  std::string pixels(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) fail(path.string() + ": " + image.message);
  return pixels;
}

void write_bytes(std::ostream& out, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    if (i % 32 == 31) out << '\n';
  }
}

std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

template <class T>
void write_numbers(std::ostream& out, const std::vector<T>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) out << values[i] << (i % 16 == 15 ? ",\n" : ",");
}

std::string generate(const std::map<std::string, Entry>& entries, std::string_view icon) {
  std::vector<std::string> keys;
  std::vector<std::string> script_hashes;
  for (const auto& [key, entry] : entries) {
    keys.push_back(key);
    if (key.ends_with(".js")) script_hashes.push_back("'sha256-" + base64(sha256(entry.bytes), false) + "'");
  }
  const PerfectHash hash = perfect_hash(keys);

  std::ostringstream out;
  out << "// Generated by tools/pack_web from web/. Do not edit.\n\n"
         "#include \"config/embedded_assets.h\"\n\n#include \"config/asset_key_hash.h\"\n\n"
         "namespace kestrovia::config {\nnamespace {\n\n";
  std::size_t index = 0;
  for (const auto& [key, entry] : entries) {
    out << "// " << key << "\nconstexpr std::uint8_t kData" << index++ << "[] = {\n";
    write_bytes(out, entry.brotli);
    out << "};\n\n";
  }
  out << "constexpr EmbeddedAsset kAssets[] = {\n";
  index = 0;
  for (const auto& [key, entry] : entries) {
    out << "    {" << cpp_literal(key) << ", kData" << index++ << ", " << entry.bytes.size() << "},\n";
  }
  out << "};\n\n"
      << "constexpr std::uint32_t kSeeds[] = {\n";
  write_numbers(out, hash.seeds);
  out << "};\n\nconstexpr std::uint32_t kSlots[] = {\n";
  write_numbers(out, hash.slots);
  out << "};\n\n";
  if (!script_hashes.empty()) {
    out << "constexpr std::string_view kScriptHashes[] = {\n";
    for (const std::string& h : script_hashes) out << "    " << cpp_literal(h) << ",\n";
    out << "};\n\n";
  }
  out << "constexpr std::uint8_t kIcon[] = {\n";
  write_bytes(out, icon);
  out << "};\n\n}  // namespace\n\n";
  out << "const EmbeddedAsset* find_asset(std::string_view key) {\n"
         "  constexpr std::size_t n = std::size(kAssets);\n"
         "  const std::uint64_t bucket = asset_key_hash(0, key) % n;\n"
         "  const EmbeddedAsset& asset = kAssets[kSlots[asset_key_hash(kSeeds[bucket], key) % n]];\n"
         "  return asset.path == key ? &asset : nullptr;\n"
         "}\n\n"
         "std::span<const EmbeddedAsset> all_assets() { return kAssets; }\n\n";
  out << "std::span<const std::string_view> script_hashes() { return "
      << (script_hashes.empty() ? "{}" : "kScriptHashes") << "; }\n\n";
  out << "std::span<const std::uint8_t> default_window_icon_rgba() { return kIcon; }\n\n"
         "}  // namespace kestrovia::config\n";
  return std::move(out).str();
}

// The build reruns the packer whenever a front-end file changes; leaving an unchanged output alone spares the
// recompilation of the table.
void write_if_changed(const fs::path& path, const std::string& content) {
  std::error_code ignored;
  if (fs::exists(path, ignored) && read_file(path) == content) return;
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) fail("cannot write " + temporary.string());
  }
  fs::rename(temporary, path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: pack_web <web-dir> <icon-32x32.png> <out.cpp>\n";
    return 2;
  }
  try {
    std::map<std::string, Entry> entries = collect(argv[1]);
    compress_all(entries);
    write_if_changed(argv[3], generate(entries, decode_icon(argv[2])));
  } catch (const std::exception& e) {
    std::cerr << "pack_web: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
