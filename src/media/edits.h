#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/sqlite.h"
#include "host/app.h"
#include "page_api/command.h"

namespace kestrovia::services {
class Store;
}

// The pages' edit states of captures, kept in "edits.sqlite" in the application data folder. The native
// side never looks inside an edit state: it keeps the exact text a page sent and hands it back as is.
namespace kestrovia::media {

inline constexpr std::string_view kEditsTarget = "kestrovia_lib::edits";
inline constexpr std::string_view kEditsChanged = "edits://changed";
inline constexpr std::string_view kEditsFileName = "edits.sqlite";
// The names the person or an assistant gave captures, beside the edits: a capture keeps its file name (its id)
// and shows its name where one was given.
inline constexpr std::string_view kNamesChanged = "names://changed";
inline constexpr std::size_t kNameMaxChars = 120;

// The legacy store keys moved into the database at start-up.
inline constexpr std::string_view kLegacyVideoEditsKey = "kestrovia_video_edits";
inline constexpr std::string_view kLegacyVideoHistoryKey = "kestrovia_video_history";
inline constexpr std::string_view kLegacyPictureEditsPrefix = "kestrovia_picture_edits:";

inline constexpr std::size_t kEditsMaxIds = 500;
inline constexpr std::size_t kEditsMaxBodyBytes = 8'388'608;

// The one connection to the edits database. Every user holds the lock for all of its SQL; a user that
// fails part-way releases it on the way out (and rolls back what it began), so the next user finds the
// connection usable.
class EditsDb : public std::enable_shared_from_this<EditsDb> {
 public:
  explicit EditsDb(core::sqlite::Connection connection) : connection_(std::move(connection)) {}

  template <class F>
  auto with_connection(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(connection_);
  }

 private:
  std::mutex mutex_;
  core::sqlite::Connection connection_;
};

// What one start-up move did.
struct Migrated {
  std::uint64_t recordings = 0;
  std::uint64_t pictures = 0;
  std::uint64_t skipped = 0;

  // "Migrated { recordings: 2, pictures: 1, skipped: 0 }"
  std::string debug() const;
};

// The start-up step: the data folder created, the database opened and laid out, then the legacy move.
// Fails (Io for the folder, Database for SQLite) only before the move; the move itself never fails.
core::Result<std::shared_ptr<EditsDb>> edits_open(host::App& app, services::Store& store);

// Moves the edits that older versions kept in the settings store into the database and removes their
// keys. Logs its outcome; on failure nothing is written or removed, and the next start tries again.
void edits_migrate(services::Store& store, EditsDb& db);

// "edits://changed" {kind, ids} to every window; nothing for no ids. A failure is only logged.
void edits_announce(host::App& app, std::string_view kind, const std::vector<std::string>& ids);

// The name given to a capture, trimmed of white space at both ends: 1 to 120 characters. None when it does
// not fit, or when nothing but white space is left.
std::optional<std::string> capture_name_text(std::string_view name);

// Forgets the names of captures that are gone (trashed or deleted) and tells every window; a failure is only
// logged, as the captures themselves are gone whatever happens here.
void capture_names_forget(host::App& app, EditsDb& db, const std::vector<std::string>& ids);

// edits_ids, edits_get, edits_put and edits_delete; names_get and name_set.
void register_edits_commands(page_api::CommandTable& table);

}  // namespace kestrovia::media
