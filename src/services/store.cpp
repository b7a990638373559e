#include "services/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "core/fs.h"
#include "core/json_raw.h"
#include "core/log.h"
#include "core/runtime.h"
#include "services/store_internal.h"

namespace kestrovia::services {

namespace {

constexpr const char* kIndexName = "index.json";
constexpr const char* kCorruptName = "index.corrupt.json";

using Entries = std::unordered_map<std::string, StoreEntry>;

// A private folder: created when missing, and closed to others when it was made by other means.
core::VoidResult private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return core::fail(core::AppError::io(ec));
  if (::chmod(folder.c_str(), 0700) != 0) return core::fail(core::AppError::io_errno(errno));
  return {};
}

// The index file's "spilled" sizes are plain unsigned 64-bit integers.
std::optional<std::uint64_t> read_size(std::string_view text) {
  std::uint64_t n = 0;
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

std::expected<Entries, std::string> parse_index(std::string_view text) {
  auto top = core::read_raw_object(text, core::DuplicateMembers::Refuse);
  if (!top) return std::unexpected(top.error());
  Entries entries;
  std::vector<core::RawMember> spilled;
  for (const auto& member : *top) {
    if (member.key != "inline" && member.key != "spilled") continue;
    auto members = core::read_raw_object(member.value, core::DuplicateMembers::Refuse);
    if (!members) return std::unexpected(fmt::format("`{}`: {}", member.key, members.error()));
    if (member.key == "inline") {
      for (auto& m : *members) entries[m.key] = StoreEntry{StoreEntry::Kind::Inline, std::string(m.value), 0};
    } else {
      spilled = std::move(*members);
    }
  }
  // A key in both lists reads as spilled.
  for (auto& m : spilled) {
    auto size = read_size(m.value);
    if (!size) return std::unexpected(fmt::format("`spilled`: {} is not a size", core::json_string(m.key)));
    entries[m.key] = StoreEntry{StoreEntry::Kind::Spilled, {}, *size};
  }
  return entries;
}

std::string build_index(const Entries& entries) {
  std::string out;
  out.reserve(64 + entries.size() * 48);
  out += "{\"inline\":{";
  bool first = true;
  for (const auto& [key, entry] : entries) {
    if (entry.kind != StoreEntry::Kind::Inline) continue;
    if (!first) out += ',';
    first = false;
    core::append_json_string(out, key);
    out += ':';
    out += entry.text;
  }
  out += "},\"spilled\":{";
  first = true;
  for (const auto& [key, entry] : entries) {
    if (entry.kind != StoreEntry::Kind::Spilled) continue;
    if (!first) out += ',';
    first = false;
    core::append_json_string(out, key);
    out += ':';
    out += std::to_string(entry.size);
  }
  out += "}}";
  return out;
}

bool spilled_now(const Entries& entries, const std::string& key) {
  auto it = entries.find(key);
  return it != entries.end() && it->second.kind == StoreEntry::Kind::Spilled;
}

// Writes the index from a snapshot taken under the entries lock; the file write itself runs outside it,
// so writers never wait for the disk.
core::VoidResult write_index_now(Store::Impl& s, bool only_if_dirty) {
  std::lock_guard index_lock(s.index_mutex);
  std::string text;
  std::uint64_t generation = 0;
  std::vector<std::string> stale;
  {
    std::lock_guard lock(s.entries_mutex);
    if (only_if_dirty && !s.dirty) return {};
    text = build_index(s.entries);
    generation = s.generation;
    // Only blob files that this index no longer names may go once it is written.
    for (auto& key : s.stale_blobs) {
      if (!spilled_now(s.entries, key)) stale.push_back(std::move(key));
    }
    s.stale_blobs.clear();
  }
  auto written = store_write_file_atomic(s.folder / kIndexName, text);
  {
    std::lock_guard lock(s.entries_mutex);
    if (written) {
      if (s.generation == generation) s.dirty = false;
      for (const auto& key : stale) {
        if (!spilled_now(s.entries, key)) remove_blob_file(s, key);
      }
    } else {
      for (auto& key : stale) s.stale_blobs.push_back(std::move(key));
    }
  }
  if (s.options.on_index_write) s.options.on_index_write(written);
  return written;
}

void flush_loop(Store::Impl& s) {
  core::set_thread_name("store-flush");
  std::unique_lock lock(s.entries_mutex);
  for (;;) {
    if (s.closed) return;
    if (!s.dirty) {
      s.flush_signal.wait(lock);
      continue;
    }
    // Gather the burst of changes that follows the first one into one write.
    auto deadline = std::chrono::steady_clock::now() + s.options.flush_delay;
    s.flush_signal.wait_until(lock, deadline, [&] { return s.closed; });
    if (s.closed) return;
    if (!s.dirty) continue;
    lock.unlock();
    // A failure leaves the store dirty, so the write is tried again after the next delay.
    if (auto written = write_index_now(s, true); !written) {
      core::log_error(kStoreTarget, "store: index write failed: {}", written.error().message);
    }
    lock.lock();
  }
}

std::string hex_name(std::string_view key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(key.size() * 2 + 5);
  for (unsigned char c : key) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  out += ".json";
  return out;
}

}  // namespace

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() {
  // An owner that never closed the store still gets its pending changes written and its thread joined.
  if (impl_) store_close(*this);
}

std::filesystem::path store_blob_path(const std::filesystem::path& folder, std::string_view key) {
  return folder / "blobs" / hex_name(key);
}

void remove_blob_file(const Store::Impl& s, std::string_view key) {
  ::unlink(store_blob_path(s.folder, key).c_str());
}

core::VoidResult store_write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  // "index.json" is written as "index.tmp": the store's temporary name replaces the extension.
  std::filesystem::path tmp = path;
  tmp.replace_extension(".tmp");
  return core::write_file_atomic_via(path, tmp, bytes, 0600);
}

core::Result<std::shared_ptr<Store>> store_open(const std::filesystem::path& folder,
                                                std::shared_ptr<SecretBackend> secrets, StoreOptions options) {
  // The folder may hold secrets (when the keychain fails they live in the index), so only the user may
  // enter it.
  if (auto made = private_folder(folder); !made) return core::fail(made.error());
  if (auto made = private_folder(folder / "blobs"); !made) return core::fail(made.error());

  auto impl = std::make_unique<Store::Impl>();
  impl->folder = folder;
  impl->options = std::move(options);

  auto index_path = folder / kIndexName;
  // An index that cannot be read for any reason, a folder in its place included, opens an empty store.
  std::string text;
  if (auto read = read_store_file(index_path, text); read && *read == StoreFileRead::Value) {
    if (auto entries = parse_index(text)) {
      impl->entries = std::move(*entries);
    } else {
      core::log_error(kStoreTarget, "store: index unreadable ({}); starting empty", entries.error());
      std::error_code ec;
      std::filesystem::rename(index_path, folder / kCorruptName, ec);
    }
  }

  bool background = impl->options.read_secrets_in_background && secrets;
  if (!background) secrets_open(*impl, std::move(secrets));

  std::vector<std::string> session;
  for (const auto& [key, entry] : impl->entries) {
    if (key.size() >= kSessionPrefix.size() && key.starts_with(kSessionPrefix)) session.push_back(key);
  }
  for (const auto& key : session) {
    auto it = impl->entries.find(key);
    if (it->second.kind == StoreEntry::Kind::Spilled) remove_blob_file(*impl, key);
    impl->entries.erase(it);
    mark_dirty_locked(*impl);
  }

  auto store = std::make_shared<Store>(std::move(impl));
  try {
    auto* s = &store->impl();
    s->flusher = std::thread([s] { flush_loop(*s); });
    if (background) {
      s->secrets_reading = true;
      s->secrets_reader = std::thread([s, secrets = std::move(secrets)]() mutable {
        secrets_open(*s, std::move(secrets));
        {
          std::lock_guard lock(s->secrets_mutex);
          s->secrets_reading = false;
        }
        s->secrets_merged.notify_all();
      });
    }
  } catch (const std::system_error& e) {
    store->impl().secrets_reading = false;
    return core::fail(core::AppError::io(e.code()));
  }
  return store;
}

core::VoidResult store_write_index(Store& store) {
  return write_index_now(store.impl(), true);
}

void store_close(Store& store) {
  auto& s = store.impl();
  // The keychain item's reading ends first: what it merges belongs in the last index written.
  {
    std::lock_guard lock(s.thread_mutex);
    if (s.secrets_reader.joinable() && s.secrets_reader.get_id() != std::this_thread::get_id()) {
      s.secrets_reader.join();
    }
  }
  // Losing the last changes without a word would leave the user wondering where a setting went.
  if (auto written = write_index_now(s, true); !written) {
    core::log_error(kStoreTarget, "store: index write failed at exit: {}", written.error().message);
  }
  {
    std::lock_guard lock(s.entries_mutex);
    s.closed = true;
  }
  s.flush_signal.notify_all();
  std::lock_guard lock(s.thread_mutex);
  if (s.flusher.joinable() && s.flusher.get_id() != std::this_thread::get_id()) s.flusher.join();
}

}  // namespace kestrovia::services
