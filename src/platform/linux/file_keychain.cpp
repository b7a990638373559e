/*
 * Stores keychain items as one JSON file in which each (service, account) pair maps to
 * base64-encoded data. Each operation takes the mutex, loads the whole file into a sorted map,
 * changes it, and for writes saves the whole map back atomically with owner-only permissions. A
 * missing file reads as an empty keychain, while an unreadable or damaged file fails the operation
 * before anything is written, so existing items are not overwritten.
 */
#include "platform/linux/file_keychain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/fs.h"
#include "core/json_raw.h"

namespace kestrovia::platform {

namespace {

using Items = std::map<std::pair<std::string, std::string>, std::string>;

// The code defaults to 0 for failures that carry no errno.
KeychainError failed(std::string message, int code = 0) {
  return {KeychainStatus::Failed, code, std::move(message)};
}

// Carries ENOENT as its code, so callers comparing errno-style codes see a missing item.
KeychainError not_found() {
  return {KeychainStatus::NotFound, ENOENT, "no such item in the keychain"};
}

KeychainError unreadable(const std::filesystem::path& file, int error) {
  return failed(fmt::format("the keychain file {} cannot be read: {}", file.string(), std::strerror(error)), error);
}

// The file's bytes, or nullopt when there is no file. Whatever else keeps it from being read (a folder in
// its place, no permission, an I/O error) is a failure: taking it for an empty keychain would let the next
// save replace every item in it.
KeychainResult<std::optional<std::string>> read_items_file(const std::filesystem::path& file) {
  // The error of read_file_bytes is an errno value; ENOENT alone counts as an absent file.
  auto bytes = core::read_file_bytes(file);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error() == ENOENT) return std::optional<std::string>();
  return std::unexpected(unreadable(file, bytes.error()));
}

// {"items": [{"service": S, "account": A, "data": BASE64}, ...]}
KeychainResult<Items> load(const std::filesystem::path& file) {
  Items items;
  auto text = read_items_file(file);
  if (!text) return std::unexpected(text.error());
  // No file yet: an empty map, which the first add then saves.
  if (!*text) return items;
  auto json = core::parse_json_strict(**text);
  auto damaged = [&](std::string_view why) {
    return std::unexpected(failed(fmt::format("the keychain file {} is damaged: {}", file.string(), why)));
  };
  if (!json) return damaged(json.error());
  if (!json->is_object() || !(*json)["items"].is_array()) return damaged("no item list");
  for (const auto& item : (*json)["items"]) {
    // One malformed item fails the whole load rather than being skipped, since a later save would
    // otherwise drop it.
    if (!item.is_object() || !item.value("service", Json()).is_string() || !item.value("account", Json()).is_string() ||
        !item.value("data", Json()).is_string()) {
      return damaged("an item is incomplete");
    }
    auto data = core::base64_decode(item["data"].get<std::string>());
    if (!data) return damaged("an item's data is not base64");
    // If the file lists a pair twice, the later entry wins.
    items[{item["service"].get<std::string>(), item["account"].get<std::string>()}] = std::move(*data);
  }
  return items;
}

// The map is sorted by service, then account, so the file's item order does not depend on the
// order of the calls.
KeychainResult<void> save(const std::filesystem::path& folder, const std::filesystem::path& file, const Items& items) {
  Json list = Json::array();
  for (const auto& [key, data] : items) {
    list.push_back(Json{{"service", key.first}, {"account", key.second}, {"data", core::base64_encode(data)}});
  }
  // Only the last component is created; EEXIST is accepted, as the folder is expected to exist
  // after the first save.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(failed(std::strerror(errno), errno));
  // A folder made earlier by other means may be open to others; the items are secrets.
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(failed(std::strerror(errno), errno));
  std::string text = core::dump_json(Json{{"items", std::move(list)}});
  // The write error is reported with EIO, as it carries no errno of its own.
  if (auto written = core::write_file_atomic(file, text, 0600); !written) {
    return std::unexpected(failed(written.error().message, EIO));
  }
  return {};
}

}  // namespace

// file_ is built from folder_, which works because folder_ is declared first and so initialized
// first.
FileKeychain::FileKeychain(std::filesystem::path folder)
    : folder_(std::move(folder)), file_(folder_ / "keychain.json") {}

KeychainResult<std::string> FileKeychain::read(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  auto items = load(file_);
  if (!items) return std::unexpected(items.error());
  auto it = items->find({std::string(service), std::string(account)});
  if (it == items->end()) return std::unexpected(not_found());
  return it->second;
}

KeychainResult<void> FileKeychain::add(std::string_view service, std::string_view account, std::string_view data) {
  std::lock_guard lock(mutex_);
  auto items = load(file_);
  if (!items) return std::unexpected(items.error());
  // try_emplace leaves an existing item untouched, so adding a pair already present fails as
  // Duplicate instead of replacing it.
  auto [it, inserted] = items->try_emplace({std::string(service), std::string(account)}, std::string(data));
  if (!inserted) return std::unexpected(KeychainError{KeychainStatus::Duplicate, EEXIST, "the item exists already"});
  return save(folder_, file_, *items);
}

KeychainResult<void> FileKeychain::update(std::string_view service, std::string_view account, std::string_view data) {
  std::lock_guard lock(mutex_);
  auto items = load(file_);
  if (!items) return std::unexpected(items.error());
  auto it = items->find({std::string(service), std::string(account)});
  if (it == items->end()) return std::unexpected(not_found());
  it->second = std::string(data);
  return save(folder_, file_, *items);
}

KeychainResult<void> FileKeychain::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  auto items = load(file_);
  if (!items) return std::unexpected(items.error());
  // erase returns how many items it removed; 0 means the pair was absent.
  if (items->erase({std::string(service), std::string(account)}) == 0) return std::unexpected(not_found());
  return save(folder_, file_, *items);
}

}  // namespace kestrovia::platform
