/*
 * Reads and deletes rows of the published table and registers the three page commands over them.
 * Every query runs under the database mutex through read_entries, which builds a PublishedEntry
 * from each row by column name and stops at the first bad row. publish_history returns the newest
 * 50 rows for one recording, publish_history_summary returns one line per recording with its count
 * and newest row, and publish_history_forget deletes the rows of given recordings in one
 * transaction. Recording ids are checked before any query runs.
 */
#include "publish/history.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "publish/publish.h"

namespace kestrovia::publish {
namespace {

// One published row; to_json writes the camelCase keys the pages read, with null for an absent
// privacy status or publish time.
struct PublishedEntry {
  std::string job_id, source, target, account_id, account_name, video_id, title;
  std::optional<std::string> privacy_status, publish_at;
  std::int64_t published_at = 0;
  std::string media;

  Json to_json() const {
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json out = Json::object();
    out["jobId"] = job_id;
    out["source"] = source;
    out["target"] = target;
    out["accountId"] = account_id;
    out["accountName"] = account_name;
    out["videoId"] = video_id;
    out["title"] = title;
    out["privacyStatus"] = opt(privacy_status);
    out["publishAt"] = opt(publish_at);
    out["publishedAt"] = published_at;
    out["media"] = media;
    return out;
  }
};

// Matches columns by name, so the column order of SELECT * does not matter. A column with any
// other name is not read, and a field with no column keeps its default. A value of the wrong
// storage type fails the whole row.
core::Result<PublishedEntry> published_from_row(core::sqlite::Statement& s) {
  PublishedEntry e;
  for (int i = 0; i < s.column_count(); ++i) {
    std::string_view name = s.column_name(i);
    int type = s.column_type(i);
    auto text = [&](std::string& out) -> core::VoidResult {
      if (type != SQLITE_TEXT)
        return std::unexpected(core::AppError::database(fmt::format("column {} does not hold a text", name)));
      out = std::string(s.column_text(i));
      return {};
    };
    // NULL leaves the field empty; any other value must be text, and the field is emplaced before
    // that check runs.
    auto opt = [&](std::optional<std::string>& out) -> core::VoidResult {
      if (type == SQLITE_NULL) return {};
      out.emplace();
      return text(*out);
    };
    core::VoidResult r;
    if (name == "job_id")
      r = text(e.job_id);
    else if (name == "source")
      r = text(e.source);
    else if (name == "target")
      r = text(e.target);
    else if (name == "account_id")
      r = text(e.account_id);
    else if (name == "account_name")
      r = text(e.account_name);
    else if (name == "video_id")
      r = text(e.video_id);
    else if (name == "title")
      r = text(e.title);
    else if (name == "privacy_status")
      r = opt(e.privacy_status);
    else if (name == "publish_at")
      r = opt(e.publish_at);
    else if (name == "media")
      r = text(e.media);
    else if (name == "published_at") {
      if (type != SQLITE_INTEGER)
        r = std::unexpected(core::AppError::database("column published_at does not hold an integer"));
      else
        e.published_at = s.column_int64(i);
    }
    if (!r) return std::unexpected(r.error());
  }
  return e;
}

// Holds the database mutex from prepare to the last step. With a source, binds it to ?1 and the
// row limit 50 to ?2; without one, binds nothing, and the summary SQL has no parameters. No rows
// give an empty list.
core::Result<std::vector<PublishedEntry>> read_entries(PublishDb& db, std::string_view sql,
                                                       std::optional<std::string> source) {
  std::lock_guard lock(db.mutex);
  auto stmt = db.connection.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (source) {
    if (auto b = stmt->bind_text(1, *source); !b) return std::unexpected(b.error());
    if (auto b = stmt->bind_int64(2, 50); !b) return std::unexpected(b.error());
  }
  std::vector<PublishedEntry> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto e = published_from_row(*stmt);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
}

core::Result<Json> publish_history(PublishState& state, std::string source) {
  if (auto ok = recording_id_check(source); !ok) return std::unexpected(ok.error());
  auto rows = read_entries(state.engine->db(),
                           "SELECT * FROM published WHERE source = ?1 ORDER BY published_at DESC, job_id DESC LIMIT ?2",
                           source);
  if (!rows) return std::unexpected(rows.error());
  Json out = Json::array();
  for (const auto& e : *rows) out.push_back(e.to_json());
  return out;
}

core::Result<Json> publish_history_summary(PublishState& state) {
  auto rows = read_entries(state.engine->db(),
                           "SELECT * FROM published ORDER BY source, published_at DESC, job_id DESC", std::nullopt);
  if (!rows) return std::unexpected(rows.error());
  Json out = Json::array();
  const PublishedEntry* latest = nullptr;
  std::uint32_t count = 0;
  // Writes the group just finished: its source, its row count and its first row, which the
  // ordering makes the newest.
  auto flush = [&] {
    if (!latest) return;
    Json line = Json::object();
    line["source"] = latest->source;
    line["count"] = count;
    line["latest"] = latest->to_json();
    out.push_back(std::move(line));
  };
  // Rows arrive grouped by source, so a change of source closes a group. For example, sources a,
  // a, b give {a, count 2, latest = first a row}, then {b, count 1}.
  for (const auto& e : *rows) {
    if (latest && latest->source == e.source) {
      ++count;
      continue;
    }
    flush();
    // Points into rows, which is not changed again, so the pointer stays valid until the result is
    // built.
    latest = &e;
    count = 1;
  }
  flush();
  return out;
}

core::Result<Json> publish_history_forget(host::App& app, PublishState& state, std::vector<std::string> sources) {
  // The whole list is checked before the transaction starts, so one bad id deletes nothing.
  if (sources.size() > 1000) return std::unexpected(core::AppError::invalid("too many recordings at once"));
  for (const auto& s : sources) {
    if (auto ok = recording_id_check(s); !ok) return std::unexpected(ok.error());
  }
  auto& db = state.engine->db();
  std::int64_t total = 0;
  {
    std::lock_guard lock(db.mutex);
    auto tx = core::sqlite::Transaction::begin(db.connection);
    if (!tx) return std::unexpected(tx.error());
    auto stmt = db.connection.prepare("DELETE FROM published WHERE source = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    for (const auto& s : sources) {
      stmt->reset();
      if (auto b = stmt->bind_text(1, s); !b) return std::unexpected(b.error());
      if (auto r = stmt->step(); !r) return std::unexpected(r.error());
      // Counts only the rows removed by this DELETE. A source with no rows adds 0, and a repeated
      // source adds 0 the second time.
      total += db.connection.changes();
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  }
  // The generation count moves and listeners hear of the change only when at least one row was
  // removed.
  if (total > 0) {
    db.history_generation.fetch_add(1);
    app.events().emit("publish://history", nullptr);
  }
  return Json(nullptr);
}

}  // namespace

// Rejects text over 160 bytes first, then strips one leading "shot:" and checks the remainder as a
// publish file name. "shot:" alone leaves an empty name for that check.
core::VoidResult recording_id_check(std::string_view text) {
  if (text.size() > 160) return std::unexpected(core::AppError::invalid("not a recording id"));
  std::string_view name = text.size() >= 5 && text.starts_with("shot:") ? text.substr(5) : text;
  if (!publish_file_name_check(name)) {
    return std::unexpected(core::AppError::invalid(fmt::format("not a recording id: {}", text)));
  }
  return {};
}

void register_history_commands(page_api::CommandTable& table) {
  using page_api::Arg;
  using page_api::State;
  table.add(
      page_api::async_command("publish_history", publish_history, State<PublishState>{}, Arg<std::string>{"source"}));
  table.add(page_api::async_command("publish_history_summary", publish_history_summary, State<PublishState>{}));
  table.add(page_api::async_command("publish_history_forget", publish_history_forget, page_api::AppHandle{},
                                 State<PublishState>{}, Arg<std::vector<std::string>>{"sources"}));
}

}  // namespace kestrovia::publish
