#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "host/app.h"
#include "page_api/command.h"

// Files from outside the captures folder: picked in an open panel, opened with the application, or handed
// over by another part of the application. Each is opened to the pages by itself and given a token with
// which a page may import it into the captures folder.
namespace kestrovia::media {

inline constexpr std::string_view kFilesTarget = "kestrovia_lib::files";

// Every registered file by its token; tokens stay valid until the process ends.
class Picked {
 public:
  std::uint64_t next_number() { return counter_.fetch_add(1) + 1; }
  void add(std::string token, std::filesystem::path path);
  std::optional<std::filesystem::path> find(const std::string& token) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::filesystem::path> paths_;
  std::atomic<std::uint64_t> counter_{0};
};

// The records of files the system asked the application to open, until the studio takes them.
class Opened {
 public:
  void push(Json record);
  Json take();

 private:
  std::mutex mutex_;
  std::vector<Json> records_;
};

// Registers one file: its PickedFile record {token, name, path, bytes}; none (nothing registered) when the
// path is not a regular file; Io when its status cannot be read; Invalid "cannot read {}: {}" when the pages'
// scope refuses it.
core::Result<std::optional<Json>> picked_register(host::App& app, Picked& picked, const std::filesystem::path& path);

// What the opened-files reaction does with one accepted file: registered and queued in Opened. False for a
// path that is not a regular file.
core::Result<bool> opened_file_add(host::App& app, const std::filesystem::path& path);

// Registers Picked, Opened and downloads::Saved, all empty: the run function's part of this folder.
core::VoidResult manage_file_states(core::StateRegistry& states);

// file_pick, file_import, file_take_opened.
void register_file_commands(page_api::CommandTable& table);

}  // namespace kestrovia::media
