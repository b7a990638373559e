#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/json_raw.h"
#include "core/log.h"
#include "services/store_internal.h"

namespace kestrovia::services {

// A file that cannot be opened reads as missing (a crash may have taken a blob file before the index
// followed); one that opens but cannot be read, a folder among them, is an I/O error. Never an exception:
// the disk is outside input.
core::Result<StoreFileRead> read_store_file(const std::filesystem::path& path, std::string& out) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return StoreFileRead::Missing;
  char chunk[65536];
  for (;;) {
    size_t n = std::fread(chunk, 1, sizeof(chunk), f);
    out.append(chunk, n);
    if (n < sizeof(chunk)) break;
  }
  bool failed = std::ferror(f) != 0;
  int err = errno;
  std::fclose(f);
  if (failed) return core::fail(core::AppError::io_errno(err ? err : EIO));
  return StoreFileRead::Value;
}

core::Result<std::string> store_get_json(Store& store, const std::optional<std::vector<std::string>>& keys) {
  auto& s = store.impl();
  if (touches_secret_keys(keys)) wait_for_secrets(s);
  std::string out = "{";
  bool first = true;
  auto append = [&](const std::string& key, std::string_view text) {
    if (!first) out += ',';
    first = false;
    core::append_json_string(out, key);
    out += ':';
    out += text;
  };
  std::vector<std::string> spilled;
  {
    std::lock_guard lock(s.entries_mutex);
    auto visit = [&](const std::string& key, const StoreEntry& entry) {
      if (entry.kind == StoreEntry::Kind::Spilled) {
        spilled.push_back(key);
      } else {
        append(key, entry.text);
      }
    };
    if (keys) {
      for (const auto& key : *keys) {
        if (auto it = s.entries.find(key); it != s.entries.end()) visit(key, it->second);
      }
    } else {
      for (const auto& [key, entry] : s.entries) visit(key, entry);
    }
  }
  // Blob files are read without the lock: a value changing meanwhile reads in its old or new form.
  std::string value;
  for (const auto& key : spilled) {
    value.clear();
    auto path = store_blob_path(s.folder, key);
    auto read = read_store_file(path, value);
    if (!read) return core::fail(read.error());
    if (*read == StoreFileRead::Missing) continue;
    // The value goes into the answer unparsed; a damaged file would make the whole answer unreadable
    // without saying where, so it is named here.
    if (auto checked = core::check_json(value, core::DuplicateMembers::KeepLast); !checked) {
      core::log_error(kStoreTarget, "store: the value of {} in {} is damaged ({})", core::json_string(key),
                      path.string(), checked.error());
      return core::fail(core::AppError::json(
          fmt::format("the stored value of {} is damaged: {}", core::json_string(key), checked.error())));
    }
    append(key, value);
  }
  out += '}';
  return out;
}

core::Result<std::optional<Json>> store_read_value(Store& store, std::string_view key) {
  auto text = store_get_json(store, std::vector<std::string>{std::string(key)});
  if (!text) return core::fail(text.error());
  // The record holds one member at most; what the value holds inside is the writer's business.
  auto members = core::read_raw_object(*text, core::DuplicateMembers::Refuse);
  if (!members) return core::fail(core::AppError::json(std::move(members.error())));
  for (const auto& m : *members) {
    if (m.key != key) continue;
    auto value = core::parse_json(m.value);
    if (!value) return core::fail(core::AppError::json(fmt::format("the stored value of {} cannot be read", m.key)));
    return std::optional<Json>(std::move(*value));
  }
  return std::optional<Json>();
}

core::Result<bool> store_get_bool(host::App& app, std::string_view key, bool fallback) {
  auto store = app.states.try_get<Store>();
  if (!store) return fallback;
  auto value = store_read_value(*store, key);
  if (!value) return core::fail(value.error());
  if (*value && (*value)->is_boolean()) return (*value)->get<bool>();
  return fallback;
}

std::vector<std::string> store_keys_with_prefix(Store& store, std::string_view prefix) {
  auto& s = store.impl();
  if (secret_key_with_prefix(prefix)) wait_for_secrets(s);
  std::vector<std::string> keys;
  {
    std::lock_guard lock(s.entries_mutex);
    for (const auto& [key, entry] : s.entries) {
      if (key.starts_with(prefix)) keys.push_back(key);
    }
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool store_has_keys(Store& store) {
  auto& s = store.impl();
  {
    std::lock_guard lock(s.entries_mutex);
    if (!s.entries.empty()) return true;
  }
  wait_for_secrets(s);
  std::lock_guard lock(s.entries_mutex);
  return !s.entries.empty();
}

std::uint64_t store_bytes_in_use(Store& store, const std::optional<std::vector<std::string>>& keys) {
  auto& s = store.impl();
  if (touches_secret_keys(keys)) wait_for_secrets(s);
  std::uint64_t total = 0;
  auto size_of = [](const StoreEntry& e) -> std::uint64_t {
    return e.kind == StoreEntry::Kind::Spilled ? e.size : e.text.size();
  };
  std::lock_guard lock(s.entries_mutex);
  if (keys) {
    for (const auto& key : *keys) {
      if (auto it = s.entries.find(key); it != s.entries.end()) total += size_of(it->second);
    }
  } else {
    for (const auto& [key, entry] : s.entries) total += size_of(entry);
  }
  return total;
}

}  // namespace kestrovia::services
