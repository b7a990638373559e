/*
 * Keeps the edits made to captures and the names given to them in a SQLite file in the application
 * data folder, and answers the page commands that list, read, write and delete them. edits_open
 * opens the connection, lays out the tables and then moves any legacy edits out of the key-value
 * store; all later work reaches the connection through EditsDb::with_connection. Each command
 * checks what it can on the calling thread, then runs its database work on the blocking pool,
 * holding the EditsDb through shared_from_this so it outlives the queued work. After a write or
 * delete succeeds, the change is announced on the app's event bus with the ids involved, so open
 * windows can read again.
 */
#include "media/edits.h"

#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <sqlite3.h>

#include "common/text.h"
#include "core/json_raw.h"
#include "core/log.h"
#include "media/media_dir.h"
#include "services/store.h"
#include "page_api/blocking.h"

namespace kestrovia::media {

namespace {

namespace fs = std::filesystem;
namespace sql = core::sqlite;

using page_api::AppHandle;
using page_api::Arg;
using page_api::Raw;
using page_api::RawRequest;
using page_api::Respond;
using page_api::State;

// The log target for the start-up move's messages; the commands and announcements log under
// kEditsTarget instead.
constexpr std::string_view kStartUpTarget = "kestrovia_lib";

// NOMUTEX leaves the connection without SQLite's own locking, so it must not be used by two
// threads at once. EXRESCODE makes failures carry extended result codes.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
// While another connection holds a lock, a statement is retried for up to two seconds before it
// fails as busy.
constexpr int kBusyTimeoutMs = 2000;

// Run at every open: IF NOT EXISTS leaves existing tables and rows as they are. Only
// recording_edits has a history column, and it may be NULL. Rows are keyed by the capture's file
// name.
constexpr std::string_view kSchema =
    "\n"
    "CREATE TABLE IF NOT EXISTS recording_edits (\n"
    "  id         TEXT PRIMARY KEY,\n"
    "  edits      TEXT NOT NULL,\n"
    "  history    TEXT,\n"
    "  updated_at INTEGER NOT NULL\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS picture_edits (\n"
    "  id         TEXT PRIMARY KEY,\n"
    "  edits      TEXT NOT NULL,\n"
    "  updated_at INTEGER NOT NULL\n"
    ") WITHOUT ROWID;\n"
    "PRAGMA user_version = 1;\n";

// The names given to captures: one row per capture that has one, keyed like the edits by its file name.
constexpr std::string_view kNamesSchema =
    "CREATE TABLE IF NOT EXISTS capture_names (\n"
    "  id         TEXT PRIMARY KEY,\n"
    "  name       TEXT NOT NULL,\n"
    "  updated_at INTEGER NOT NULL\n"
    ") WITHOUT ROWID;\n";

// OR IGNORE keeps a row that already exists under the id, so the legacy value is dropped and never
// overwrites it.
constexpr std::string_view kMoveRecording =
    "INSERT OR IGNORE INTO recording_edits (id, edits, history, updated_at) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kMovePicture =
    "INSERT OR IGNORE INTO picture_edits (id, edits, updated_at) VALUES (?1, ?2, ?3)";

// The tables the pages can name. Table names reach SQL text only from here, never from a page.
struct EditsKind {
  // The kind's name as the pages send it, matched exactly and case-sensitively.
  std::string_view text;
  // Formatted straight into SQL text by list_ids and delete_edits, which is why it only ever comes
  // from the two constants below.
  std::string_view table;
  // Decides the parameter positions in write_sql: with history, ?3 is the history and ?4 the time;
  // without it, ?3 is the time.
  bool has_history;
  // Always selects two columns, so read_edits handles both kinds the same way.
  std::string_view read_sql;
  std::string_view write_sql;
};

// The upsert reuses the bound values, so a second put replaces the edits, the history and the time
// in one statement.
constexpr EditsKind kRecordingKind{
    "recording",
    "recording_edits",
    true,
    "SELECT edits, history FROM recording_edits WHERE id = ?1",
    "INSERT INTO recording_edits (id, edits, history, updated_at) VALUES (?1, ?2, ?3, ?4)\n"
    "                 ON CONFLICT(id) DO UPDATE SET edits = ?2, history = ?3, updated_at = ?4",
};

// The second column is a constant NULL, so read_edits never adds a history member for pictures.
constexpr EditsKind kPictureKind{
    "picture",
    "picture_edits",
    false,
    "SELECT edits, NULL FROM picture_edits WHERE id = ?1",
    "INSERT INTO picture_edits (id, edits, updated_at) VALUES (?1, ?2, ?3)\n"
    "                 ON CONFLICT(id) DO UPDATE SET edits = ?2, updated_at = ?3",
};

// The returned pointer is to a constant with static storage, so the commands can copy it into work
// that runs later. For example, "video" fails with "no edits are kept for video".
core::Result<const EditsKind*> edits_kind(std::string_view text) {
  for (const auto* kind : {&kRecordingKind, &kPictureKind}) {
    if (kind->text == text) return kind;
  }
  return core::fail(core::AppError::invalid(fmt::format("no edits are kept for {}", text)));
}

// Wall-clock milliseconds since the epoch. A clock set before 1970 gives 0, so updated_at is never
// negative.
std::int64_t now_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The texts kept here are checked only this far: a JSON object is what begins with "{".
bool is_object_text(std::string_view text) {
  // Only space, tab, newline and carriage return are skipped. Empty or all-blank text is not an
  // object, and "  {" is, while "[1]" and "null" are not.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i < text.size() && text[i] == '{';
}

// The count is checked first, then each id in order; the first bad id ends the check and is named
// in the error. An empty list passes.
core::VoidResult check_ids(const std::vector<std::string>& ids) {
  if (ids.size() > kEditsMaxIds) {
    return core::fail(core::AppError::invalid(fmt::format("at most {} ids at once", kEditsMaxIds)));
  }
  for (const auto& id : ids) {
    if (!is_media_file_name(id))
      return core::fail(core::AppError::invalid(fmt::format("not a media file name: {}", id)));
  }
  return {};
}

// ---- the commands' database work ----------------------------------------------------------------

core::Result<Json> list_ids(EditsDb& db, const EditsKind& kind) {
  // Ids come back in SQL text order. Each row's id is copied out of the statement before the next
  // step.
  return db.with_connection([&](sql::Connection& connection) -> core::Result<Json> {
    auto stmt = connection.prepare(fmt::format("SELECT id FROM {} ORDER BY id", kind.table));
    if (!stmt) return core::fail(stmt.error());
    Json ids = Json::array();
    for (;;) {
      // step fails with an error, or answers false once the rows are done.
      auto row = stmt->step();
      if (!row) return core::fail(row.error());
      if (!*row) break;
      ids.push_back(std::string(stmt->column_text(0)));
    }
    return ids;
  });
}

// The stored texts are spliced into the answer unparsed: {"<id>":{"edits":...,"history":...},...}.
core::Result<std::string> read_edits(EditsDb& db, const EditsKind& kind, const std::vector<std::string>& ids) {
  // Ids with no stored row are left out, so the answer can hold fewer members than were asked for.
  // For example, asking for "a.mp4" and "b.mp4" with only "a.mp4" stored gives
  // {"a.mp4":{"edits":...}}.
  return db.with_connection([&](sql::Connection& connection) -> core::Result<std::string> {
    auto stmt = connection.prepare(kind.read_sql);
    if (!stmt) return core::fail(stmt.error());
    std::string out = "{";
    bool first = true;
    for (const auto& id : ids) {
      // One prepared statement serves every id; reset clears the previous step before the new id
      // is bound.
      stmt->reset();
      if (auto bound = stmt->bind_text(1, id); !bound) return core::fail(bound.error());
      auto row = stmt->step();
      if (!row) return core::fail(row.error());
      if (!*row) continue;
      if (!first) out += ',';
      first = false;
      // Only the id is escaped here; the edits and history are spliced in as they were stored.
      core::append_json_string(out, id);
      out += ":{\"edits\":";
      out += stmt->column_text(0);
      // A recording whose history is NULL gets no history member; a picture never gets one.
      if (!stmt->column_is_null(1)) {
        out += ",\"history\":";
        out += stmt->column_text(1);
      }
      out += '}';
    }
    out += '}';
    return out;
  });
}

// Both views point into the request body, so that body must outlive the PutBody. edits_put parses
// and writes within the same work item that owns the body.
struct PutBody {
  std::string_view edits;
  std::optional<std::string_view> history;  // none when absent or null
};

// Members other than edits and history are ignored, and history is not checked to be an object.
// For example, {"edits":{"crop":1},"history":null} gives the edits text {"crop":1} and no history.
core::Result<PutBody> read_put_body(std::string_view text) {
  // The parser's own message says nothing a page could act on; the sentence names the expected shape.
  auto shape = [] { return core::fail(core::AppError::invalid("edits are saved as { edits, history }")); };
  // Refuse makes a body with a repeated member, such as two "edits", fail with the shape message.
  auto members = core::read_raw_object(text, core::DuplicateMembers::Refuse);
  if (!members) return shape();
  std::optional<std::string_view> edits;
  PutBody body;
  for (const auto& member : *members) {
    if (member.key == "edits") {
      edits = member.value;
    } else if (member.key == "history" && member.value != "null") {
      body.history = member.value;
    }
  }
  if (!edits) return shape();
  if (!is_object_text(*edits)) return core::fail(core::AppError::invalid("a capture's edits are an object"));
  body.edits = *edits;
  return body;
}

// Each bind runs only when the previous one succeeded, so the first failure is the one returned. A
// recording put without a history stores NULL over any history kept before.
core::VoidResult write_edits(EditsDb& db, const EditsKind& kind, const std::string& id, const PutBody& body) {
  return db.with_connection([&](sql::Connection& connection) -> core::VoidResult {
    auto updated_at = now_millis();
    auto stmt = connection.prepare(kind.write_sql);
    if (!stmt) return core::fail(stmt.error());
    core::VoidResult bound = stmt->bind_text(1, id);
    if (bound) bound = stmt->bind_text(2, body.edits);
    if (kind.has_history) {
      if (bound) bound = body.history ? stmt->bind_text(3, *body.history) : stmt->bind_null(3);
      if (bound) bound = stmt->bind_int64(4, updated_at);
    } else if (bound) {
      bound = stmt->bind_int64(3, updated_at);
    }
    if (!bound) return bound;
    if (auto done = stmt->step(); !done) return core::fail(done.error());
    return {};
  });
}

// Answers only the ids whose delete removed a row; ids that had no row are left out of the answer
// without an error.
core::Result<std::vector<std::string>> delete_edits(EditsDb& db, const EditsKind& kind,
                                                    const std::vector<std::string>& ids) {
  return db.with_connection([&](sql::Connection& connection) -> core::Result<std::vector<std::string>> {
    // Leaving this block without a commit rolls back: a failed delete removes no row at all.
    auto transaction = sql::Transaction::begin(connection);
    if (!transaction) return core::fail(transaction.error());
    auto stmt = connection.prepare(fmt::format("DELETE FROM {} WHERE id = ?1", kind.table));
    if (!stmt) return core::fail(stmt.error());
    std::vector<std::string> deleted;
    for (const auto& id : ids) {
      stmt->reset();
      if (auto bound = stmt->bind_text(1, id); !bound) return core::fail(bound.error());
      if (auto done = stmt->step(); !done) return core::fail(done.error());
      // changes() counts the rows changed by the last statement, here the delete just stepped for
      // this id.
      if (connection.changes() > 0) deleted.push_back(id);
    }
    if (auto committed = transaction->commit(); !committed) return core::fail(committed.error());
    return deleted;
  });
}

// ---- the start-up move --------------------------------------------------------------------------

// A legacy value's members when it is a JSON object; nothing when it is absent or anything else.
core::Result<std::vector<core::RawMember>> legacy_members(std::optional<std::string_view> text) {
  // Absent text, or text that does not begin with "{", gives an empty list rather than an error.
  // Text that begins with "{" but does not parse fails, and that failure ends the whole move.
  if (!text || !is_object_text(*text)) return std::vector<core::RawMember>{};
  auto members = core::read_raw_object(*text, core::DuplicateMembers::KeepLast);
  if (!members) return core::fail(core::AppError::json(std::move(members.error())));
  return std::move(*members);
}

// The move itself. `present` receives the legacy keys the store held, for removal once this succeeded.
core::Result<Migrated> move_legacy_edits(services::Store& store, EditsDb& db, std::vector<std::string>& present) {
  // The two fixed video keys, then every key that carries the picture prefix.
  std::vector<std::string> keys = {std::string(kLegacyVideoEditsKey), std::string(kLegacyVideoHistoryKey)};
  auto picture_keys = services::store_keys_with_prefix(store, kLegacyPictureEditsPrefix);
  keys.insert(keys.end(), picture_keys.begin(), picture_keys.end());

  // The store's answer is read as one JSON object of key to value. When none of the keys is held,
  // nothing is moved and `present` stays empty.
  auto text = services::store_get_json(store, keys);
  if (!text) return core::fail(text.error());
  auto members = core::read_raw_object(*text, core::DuplicateMembers::KeepLast);
  if (!members) return core::fail(core::AppError::json(std::move(members.error())));
  if (members->empty()) return Migrated{};
  // Views into `*text`, which lives until this function returns, so every use here stays within
  // it.
  std::unordered_map<std::string_view, std::string_view> values;
  for (const auto& m : *members) values.emplace(m.key, m.value);
  auto value_of = [&](std::string_view key) -> std::optional<std::string_view> {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };

  auto recordings = legacy_members(value_of(kLegacyVideoEditsKey));
  if (!recordings) return core::fail(recordings.error());
  auto histories = legacy_members(value_of(kLegacyVideoHistoryKey));
  if (!histories) return core::fail(histories.error());
  // history_of gives each recording's history by id. recording_ids holds every recording key,
  // skipped ones included, so a history is counted as skipped only when no recording entry has its
  // id at all.
  std::unordered_map<std::string_view, std::string_view> history_of;
  for (const auto& h : *histories) history_of.emplace(h.key, h.value);
  std::unordered_set<std::string_view> recording_ids;
  for (const auto& r : *recordings) recording_ids.insert(r.key);

  // One time stamp for every row this move inserts.
  const auto updated_at = now_millis();
  // All inserts run in one transaction. If any step fails, the transaction is not committed and
  // `present` stays empty, so the store keeps its keys and the move is tried again at the next
  // start.
  auto moved = db.with_connection([&](sql::Connection& connection) -> core::Result<Migrated> {
    Migrated counts;
    auto transaction = sql::Transaction::begin(connection);
    if (!transaction) return core::fail(transaction.error());

    auto recording = connection.prepare(kMoveRecording);
    if (!recording) return core::fail(recording.error());
    for (const auto& entry : *recordings) {
      // An entry whose key is not a media file name, or whose value is not an object, is counted
      // and left behind.
      if (!is_media_file_name(entry.key) || !is_object_text(entry.value)) {
        ++counts.skipped;
        continue;
      }
      recording->reset();
      core::VoidResult bound = recording->bind_text(1, entry.key);
      if (bound) bound = recording->bind_text(2, entry.value);
      if (bound) {
        auto history = history_of.find(entry.key);
        // A history that is missing or is not an object is stored as NULL, and that is not counted
        // as skipped.
        bound = history != history_of.end() && is_object_text(history->second)
                    ? recording->bind_text(3, history->second)
                    : recording->bind_null(3);
      }
      if (bound) bound = recording->bind_int64(4, updated_at);
      if (!bound) return core::fail(bound.error());
      if (auto done = recording->step(); !done) return core::fail(done.error());
      // A row that exists already wins over the legacy value, and the entry still counts as moved.
      ++counts.recordings;
    }
    for (const auto& [id, _] : history_of) {
      if (!recording_ids.contains(id)) ++counts.skipped;
    }

    auto picture = connection.prepare(kMovePicture);
    if (!picture) return core::fail(picture.error());
    for (const auto& key : picture_keys) {
      // The id is the rest of the key after the prefix: the prefix followed by "shot.png" gives
      // "shot.png".
      auto id = std::string_view(key).substr(kLegacyPictureEditsPrefix.size());
      auto value = value_of(key);
      // A listed key the store gave no value for is counted as skipped, like a bad value or id.
      if (!value || !is_object_text(*value) || !is_media_file_name(id)) {
        ++counts.skipped;
        continue;
      }
      picture->reset();
      core::VoidResult bound = picture->bind_text(1, id);
      if (bound) bound = picture->bind_text(2, *value);
      if (bound) bound = picture->bind_int64(3, updated_at);
      if (!bound) return core::fail(bound.error());
      if (auto done = picture->step(); !done) return core::fail(done.error());
      ++counts.pictures;
    }

    if (auto committed = transaction->commit(); !committed) return core::fail(committed.error());
    return counts;
  });
  // `present` is filled only after a committed move, so a failure leaves every key in the store.
  if (!moved) return moved;
  // Only the keys the store actually returned are handed back for removal.
  for (const auto& key : keys) {
    if (values.contains(key)) present.push_back(key);
  }
  return moved;
}

// ---- the commands -------------------------------------------------------------------------------

template <class F>
page_api::Deferred on_blocking_pool(host::App& app, const host::Responder& responder, F work) {
  // The shared pool helper, with this file's wording filled into its errors. `work` either returns
  // a result for the helper to answer with, or takes the responder and answers itself, as
  // edits_put, edits_delete and name_set do.
  return page_api::on_blocking_pool(app, responder, "the edits could not be reached: {}", std::move(work));
}

// Answers with the error at once on the calling thread; the empty Deferred means nothing is left
// to run.
page_api::Deferred refuse(const host::Responder& responder, const core::AppError& error) {
  responder.err(error.to_json());
  return {};
}

// The kind is checked before any work is queued. shared_from_this needs the EditsDb to be owned by
// a shared_ptr, which edits_open provides.
page_api::Deferred edits_ids(host::App& app, const std::string& kind_text, EditsDb& db, host::Responder& respond) {
  auto kind = edits_kind(kind_text);
  if (!kind) return refuse(respond, kind.error());
  return on_blocking_pool(app, respond, [db = db.shared_from_this(), kind = *kind]() { return list_ids(*db, *kind); });
}

// The ids are checked on the pool, not on the calling thread. The answer is sent as bytes because
// read_edits has already built the JSON text.
page_api::Deferred edits_get(host::App& app, const std::string& kind_text, std::vector<std::string> ids, EditsDb& db,
                          host::Responder& respond) {
  auto kind = edits_kind(kind_text);
  if (!kind) return refuse(respond, kind.error());
  return on_blocking_pool(
      app, respond, [db = db.shared_from_this(), kind = *kind, ids = std::move(ids)]() -> core::Result<host::Reply> {
        if (auto checked = check_ids(ids); !checked) return core::fail(checked.error());
        auto text = read_edits(*db, *kind, ids);
        if (!text) return core::fail(text.error());
        return host::Reply::bytes(std::move(*text));
      });
}

// The kind and id arrive as headers because the body is the raw edits JSON. Only the presence of
// the id header is checked here; its value is checked on the pool.
page_api::Deferred edits_put(host::App& app, RawRequest request, EditsDb& db, host::Responder& respond) {
  auto* bytes = std::get_if<host::Bytes>(&request.body);
  if (!bytes) return refuse(respond, core::AppError::invalid("edits_put takes a raw JSON body"));
  auto needs = [](std::string_view header) {
    return core::AppError::invalid(fmt::format("edits_put needs an {} header", header));
  };
  auto kind_text = request.visible_header("x-edits-kind");
  if (!kind_text) return refuse(respond, needs("x-edits-kind"));
  auto kind = edits_kind(*kind_text);
  if (!kind) return refuse(respond, kind.error());
  auto id_text = request.visible_header("x-edits-id");
  if (!id_text) return refuse(respond, needs("x-edits-id"));

  return on_blocking_pool(
      app, respond,
      [&app, db = db.shared_from_this(), kind = *kind, id = std::string(*id_text),
       body = std::move(*bytes)](const host::Responder& r) {
        auto written = [&]() -> core::VoidResult {
          if (!is_media_file_name(id)) {
            return core::fail(core::AppError::invalid(fmt::format("not a media file name: {}", id)));
          }
          // The size is checked before parsing, so an oversized body is never parsed.
          if (body.size() > kEditsMaxBodyBytes) {
            return core::fail(core::AppError::invalid("those edits are too large to keep"));
          }
          auto parsed = read_put_body(body);
          if (!parsed) return core::fail(parsed.error());
          return write_edits(*db, *kind, id, *parsed);
        }();
        if (!written) {
          r.err(written.error().to_json());
          return;
        }
        // The change is announced before the answer is sent, and only after the write succeeded.
        edits_announce(app, kind->text, {id});
        r.ok(nullptr);
      });
}

// The answer lists the deleted ids. When none were deleted, edits_announce emits nothing.
page_api::Deferred edits_delete(host::App& app, const std::string& kind_text, std::vector<std::string> ids, EditsDb& db,
                             host::Responder& respond) {
  auto kind = edits_kind(kind_text);
  if (!kind) return refuse(respond, kind.error());
  return on_blocking_pool(
      app, respond, [&app, db = db.shared_from_this(), kind = *kind, ids = std::move(ids)](const host::Responder& r) {
        auto deleted = [&]() -> core::Result<std::vector<std::string>> {
          if (auto checked = check_ids(ids); !checked) return core::fail(checked.error());
          return delete_edits(*db, *kind, ids);
        }();
        if (!deleted) {
          r.err(deleted.error().to_json());
          return;
        }
        // The lock is released by now: the windows hear of the change while the database is free.
        edits_announce(app, kind->text, *deleted);
        r.ok(Json(*deleted));
      });
}


// ---- the names given to captures ----------------------------------------------------------------

core::Result<Json> read_names(EditsDb& db) {
  // One object of id to name, in id order.
  return db.with_connection([&](sql::Connection& connection) -> core::Result<Json> {
    auto stmt = connection.prepare("SELECT id, name FROM capture_names ORDER BY id");
    if (!stmt) return core::fail(stmt.error());
    Json names = Json::object();
    for (;;) {
      auto row = stmt->step();
      if (!row) return core::fail(row.error());
      if (!*row) break;
      names[std::string(stmt->column_text(0))] = std::string(stmt->column_text(1));
    }
    return names;
  });
}

// Keeps `name` for `id`, or forgets the capture's name when there is none.
core::VoidResult write_name(EditsDb& db, const std::string& id, const std::optional<std::string>& name) {
  // With a name the row is upserted; without one, the row is deleted and only ?1 is bound.
  // Deleting an id that has no row is not an error.
  return db.with_connection([&](sql::Connection& connection) -> core::VoidResult {
    auto stmt = connection.prepare(name ? "INSERT INTO capture_names (id, name, updated_at) VALUES (?1, ?2, ?3)\n"
                                          "  ON CONFLICT(id) DO UPDATE SET name = ?2, updated_at = ?3"
                                        : "DELETE FROM capture_names WHERE id = ?1");
    if (!stmt) return core::fail(stmt.error());
    core::VoidResult bound = stmt->bind_text(1, id);
    if (bound && name) bound = stmt->bind_text(2, *name);
    if (bound && name) bound = stmt->bind_int64(3, now_millis());
    if (!bound) return bound;
    if (auto done = stmt->step(); !done) return core::fail(done.error());
    return {};
  });
}

// Like delete_edits, in one transaction: a failure removes nothing, and only the ids that had a
// row are returned.
core::Result<std::vector<std::string>> delete_names(EditsDb& db, const std::vector<std::string>& ids) {
  return db.with_connection([&](sql::Connection& connection) -> core::Result<std::vector<std::string>> {
    auto transaction = sql::Transaction::begin(connection);
    if (!transaction) return core::fail(transaction.error());
    auto stmt = connection.prepare("DELETE FROM capture_names WHERE id = ?1");
    if (!stmt) return core::fail(stmt.error());
    std::vector<std::string> deleted;
    for (const auto& id : ids) {
      stmt->reset();
      if (auto bound = stmt->bind_text(1, id); !bound) return core::fail(bound.error());
      if (auto done = stmt->step(); !done) return core::fail(done.error());
      if (connection.changes() > 0) deleted.push_back(id);
    }
    if (auto committed = transaction->commit(); !committed) return core::fail(committed.error());
    return deleted;
  });
}

// The names are already stored when this runs, so a failure to emit is logged and not passed on.
void names_announce(host::App& app, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  try {
    app.events().emit(kNamesChanged, Json{{"ids", ids}});
  } catch (const std::exception& e) {
    core::log_warn(kEditsTarget, "names: change not announced: {}", e.what());
  }
}

page_api::Deferred names_get(host::App& app, EditsDb& db, host::Responder& respond) {
  return on_blocking_pool(app, respond, [db = db.shared_from_this()]() { return read_names(*db); });
}

// name_set {id, name}: the name the capture shows from now on, or, with null, its file name again. Answers
// the name kept (trimmed), or null.
page_api::Deferred name_set(host::App& app, const std::string& id, const Json& name, EditsDb& db,
                            host::Responder& respond) {
  // A non-string, non-null name, such as a number, gets the same refusal as a blank or overlong
  // one. For example, "  Beach  " is kept and answered as "Beach".
  if (!is_media_file_name(id)) {
    return refuse(respond, core::AppError::invalid(fmt::format("not a media file name: {}", id)));
  }
  std::optional<std::string> kept;
  if (!name.is_null()) {
    if (name.is_string()) kept = capture_name_text(name.get_ref<const std::string&>());
    if (!kept) {
      return refuse(respond, core::AppError::invalid(
                                 fmt::format("a name is 1 to {} characters, and not only spaces", kNameMaxChars)));
    }
  }
  return on_blocking_pool(app, respond,
                          [&app, db = db.shared_from_this(), id, kept](const host::Responder& r) {
                            if (auto written = write_name(*db, id, kept); !written) {
                              r.err(written.error().to_json());
                              return;
                            }
                            names_announce(app, {id});
                            r.ok(kept ? Json(*kept) : Json(nullptr));
                          });
}

}  // namespace

// "{{" and "}}" are literal braces in fmt's format text.
std::string Migrated::debug() const {
  return fmt::format("Migrated {{ recordings: {}, pictures: {}, skipped: {} }}", recordings, pictures, skipped);
}

// The journal and sync settings are applied before the schema, and the migration runs on the
// opening thread. A failed migration only logs, so the database still opens.
core::Result<std::shared_ptr<EditsDb>> edits_open(host::App& app, services::Store& store) {
  const auto& folder = app.paths.data_dir;
  if (folder.empty()) return core::fail(core::AppError::shell("the application data folder is unknown"));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::fail(core::AppError::io(ec));

  auto connection = sql::Connection::open(folder / kEditsFileName, kOpenFlags);
  if (!connection) return core::fail(connection.error());
  for (std::string_view pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"}) {
    if (auto set = connection->exec(pragma); !set) return core::fail(set.error());
  }
  if (auto set = connection->busy_timeout(kBusyTimeoutMs); !set) return core::fail(set.error());
  if (auto laid_out = connection->exec(kSchema); !laid_out) return core::fail(laid_out.error());
  if (auto laid_out = connection->exec(kNamesSchema); !laid_out) return core::fail(laid_out.error());

  auto db = std::make_shared<EditsDb>(std::move(*connection));
  edits_migrate(store, *db);
  return db;
}

// On failure nothing is removed from the store, so the move is tried again at the next start.
void edits_migrate(services::Store& store, EditsDb& db) {
  std::vector<std::string> present;
  auto moved = move_legacy_edits(store, db, present);
  if (!moved) {
    core::log_error(kStartUpTarget, "edits: not moved into the database yet: {}", moved.error().message);
    return;
  }
  if (present.empty()) return;
  // Skipped entries go with their keys: they could never be moved, and keeping them would only repeat the
  // move at every start.
  services::store_remove_keys(store, present);
  // The keys can be removed while every count is zero, for example when the video keys hold values
  // that are not objects; then nothing is logged.
  if (moved->recordings > 0 || moved->pictures > 0 || moved->skipped > 0) {
    core::log_info(kStartUpTarget, "edits: moved into the database: {}", moved->debug());
  }
}

// The payload is {"kind":..., "ids":[...]}. Nothing is emitted for an empty list.
void edits_announce(host::App& app, std::string_view kind, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  Json payload = Json::object();
  payload["kind"] = std::string(kind);
  payload["ids"] = ids;
  try {
    app.events().emit(kEditsChanged, payload);
  } catch (const std::exception& e) {
    // The edits are kept whatever happens here; the windows see them at their next read.
    core::log_warn(kEditsTarget, "edits: change not announced: {}", e.what());
  }
}

// Invalid UTF-8 is refused before any trimming, and the characters are counted after trimming, so
// surrounding white space does not count toward kNameMaxChars.
std::optional<std::string> capture_name_text(std::string_view name) {
  if (!common::valid_utf8(name)) return std::nullopt;
  name = common::trim_white_space(name);
  if (name.empty()) return std::nullopt;
  // Characters, not bytes: "Café Menü" is 9 of them. Continuation bytes do not start a character.
  std::size_t chars = 0;
  for (unsigned char c : name) chars += (c & 0xC0) != 0x80;
  if (chars > kNameMaxChars) return std::nullopt;
  return std::string(name);
}

// Runs on the calling thread, not on the pool. A failure is only logged, and only the ids that had
// a name are announced.
void capture_names_forget(host::App& app, EditsDb& db, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  auto deleted = delete_names(db, ids);
  if (!deleted) {
    core::log_warn(kEditsTarget, "names: the names of removed captures were not forgotten: {}", deleted.error().message);
    return;
  }
  names_announce(app, *deleted);
}

// The argument names given here are the member names the pages must send; edits_put alone takes
// the raw request with its headers and body.
void register_edits_commands(page_api::CommandTable& table) {
  table.add(
      page_api::async_command("edits_ids", edits_ids, AppHandle{}, Arg<std::string>{"kind"}, State<EditsDb>{}, Respond{}));
  table.add(page_api::async_command("edits_get", edits_get, AppHandle{}, Arg<std::string>{"kind"},
                                 Arg<std::vector<std::string>>{"ids"}, State<EditsDb>{}, Respond{}));
  table.add(page_api::async_command("edits_put", edits_put, AppHandle{}, Raw{}, State<EditsDb>{}, Respond{}));
  table.add(page_api::async_command("edits_delete", edits_delete, AppHandle{}, Arg<std::string>{"kind"},
                                 Arg<std::vector<std::string>>{"ids"}, State<EditsDb>{}, Respond{}));
  table.add(page_api::async_command("names_get", names_get, AppHandle{}, State<EditsDb>{}, Respond{}));
  table.add(page_api::async_command("name_set", name_set, AppHandle{}, Arg<std::string>{"id"}, Arg<Json>{"name"},
                                    State<EditsDb>{}, Respond{}));
}

}  // namespace kestrovia::media
