/*
 * Asks the person, through the platform's confirm dialog, whether an assistant client may work and
 * whether a held trash_item job may go ahead. authorize_job checks the blocked pairs, then the
 * allowed list, and only then asks. A refusal blocks the client-and-session pair. A yes is stored
 * before the in-memory list changes. Both questions wait in confirm_dialog_for_job, which stops
 * waiting once the bridge stops or the worker drops the job.
 */
#include "ai_bridge/consent_prompt.h"

#include <fmt/format.h>

#include "ai_bridge/identity.h"
#include "host/app.h"
#include "platform/desktop_words.h"
#include "services/analytics.h"

namespace kestrovia::ai_bridge {

namespace {

constexpr std::string_view kRefused = "The person did not allow this assistant to use Kestrovia.";

core::VoidResult refuse() {
  return core::fail(core::AppError::permission(std::string(kRefused)));
}

bool still_wanted(Bridge& bridge, std::string_view job_id) {
  return bridge.running() && bridge.queue->held_job(job_id).has_value();
}

// Control characters removed, cut after 80 characters.
std::string item_name(const std::string& name) {
  std::string out;
  std::size_t chars = 0;
  // Each character's length comes from its UTF-8 lead byte. A stray or invalid lead byte counts as
  // one character, and a sequence cut short at the end is copied as far as it goes. Only kept
  // characters count toward the 80, so "A\x07B" gives "AB".
  for (std::size_t i = 0; i < name.size() && chars < 80;) {
    auto b = static_cast<unsigned char>(name[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    len = std::min(len, name.size() - i);
    // Covers the C0 controls, DEL, and the C1 controls, whose UTF-8 form is 0xC2 followed by
    // 0x80–0x9F.
    bool control = b <= 0x1F || b == 0x7F || (b == 0xC2 && len == 2 && static_cast<unsigned char>(name[i + 1]) <= 0x9F);
    if (!control) {
      out.append(name, i, len);
      ++chars;
    }
    i += len;
  }
  return out;
}

}  // namespace

bool confirm_dialog_for_job(host::App& app, Bridge& bridge, std::string_view job_id,
                            const platform::ConfirmRequest& request) {
  auto prompt = app.platform.confirm;
  if (!prompt) return false;
  auto answer = std::make_shared<platform::ConfirmAnswer>();
  prompt->ask(request, answer);
  auto deadline = std::chrono::steady_clock::now() + bridge.timings.dialog_timeout;
  bool result = false;
  while (true) {
    if (!still_wanted(bridge, job_id) || std::chrono::steady_clock::now() >= deadline) break;
    auto state = answer->wait_for(bridge.timings.dialog_poll);
    if (state == platform::ConfirmAnswer::State::Waiting) continue;
    result = state == platform::ConfirmAnswer::State::Confirmed && still_wanted(bridge, job_id);
    break;
  }
  // A dialog still on screen is closed: its late answer could no longer count.
  answer->withdraw();
  return result;
}

core::VoidResult authorize_job(host::App& app, Bridge& bridge, const WorkerJob& job) {
  auto& consent = *bridge.consent;
  // Consent is kept per client id, but blocks are kept per (id, session) pair. Refusing one
  // session therefore leaves the client's other sessions free to ask.
  auto identity = consent_client_kind(job.client.client);
  auto key = std::make_pair(identity.id, session_of(job.client));
  {
    std::lock_guard lock(consent.blocked_mutex);
    // This comes before the allowed list, so a session blocked for this run stays refused even
    // when its client is allowed.
    if (consent.blocked.contains(key)) return refuse();
  }
  if (consent_is_allowed(consent, identity.id)) return {};
  {
    std::lock_guard lock(consent.blocked_mutex);
    // Past kBlockedLimit pairs no new question is shown, and every job of a client not yet allowed
    // is refused.
    if (consent.blocked.size() > kBlockedLimit) return refuse();
  }
  platform::ConfirmRequest request{fmt::format("Allow {} to use Kestrovia?", identity.name),
                                   "It can capture your screen and save pictures in your captures folder.", "Allow",
                                   "Don't Allow",
                                   std::chrono::duration_cast<std::chrono::seconds>(bridge.timings.dialog_timeout)};
  // A No, a time-out, a missing dialog or a vanished job all block the pair, so this session is
  // not asked again this run.
  if (!confirm_dialog_for_job(app, bridge, job.id, request)) {
    consent_block(consent, key.first, key.second);
    return refuse();
  }
  {
    // Locks are taken allowed_mutex first, then blocked_mutex. The pair is checked again because
    // it may have been blocked, from Settings for example, while the dialog was open.
    std::lock_guard allowed(consent.allowed_mutex);
    {
      std::lock_guard blocked(consent.blocked_mutex);
      if (consent.blocked.contains(key)) return refuse();
    }
    for (const auto& c : consent.allowed) {
      // Another job of this client may have been allowed meanwhile; then nothing is saved, tracked
      // or announced twice.
      if (c.id == identity.id) return {};
    }
    if (consent.allowed.size() >= kAllowedLimit) {
      return core::fail(core::AppError::permission("Remove an assistant in Settings before allowing another."));
    }
    // The grown list is stored first and swapped in only afterwards, so a failed save leaves both
    // the store and the in-memory list unchanged.
    auto list = consent.allowed;
    list.push_back({identity.id, identity.name});
    if (auto failed = consent_store_clients(app, list)) {
      return core::fail(core::AppError::permission(
          failed->message.empty() ? std::string(common::failure_default_text(failed->kind)) : failed->message));
    }
    consent.allowed = std::move(list);
  }
  services::analytics_track_event(app, "ai_client_allowed", Json{{"client", identity.usage}});
  app.events().emit("ai://state", nullptr);
  return {};
}

core::Result<bool> confirm_trash(host::App& app, Bridge& bridge, const std::string& id, const std::string& name,
                                 const std::string& kind, bool pinned) {
  auto job = bridge.queue->held_job(id);
  if (!job) return core::fail(core::AppError::invalid("That assistant job is no longer active."));
  if (job->tool != "trash_item") return core::fail(core::AppError::invalid("Only trash_item asks before the Trash."));
  auto assistant = consent_client_kind(job->client.client).name;
  auto item = item_name(name);
  platform::ConfirmRequest request;
  // A pinned screenshot is kept inside the app, so its wording says deletion is final. Other items
  // go to the Trash, and a recording adds the note about cloud copies.
  if (pinned) {
    request.title = fmt::format("Delete “{}”?", item);
    request.message = fmt::format(
        "{} asked to delete this pinned screenshot. It is kept inside Kestrovia, not as a file, so it cannot be put "
        "back.",
        assistant);
    request.confirm = "Delete";
  } else {
    bool recording = kind == "recording";
    request.title = fmt::format("Move “{}” to the Trash?", item);
    request.message = fmt::format(
        "{} asked to move this {} to the Trash. Its file goes with it; you can put it back from the Trash in "
        "{}.{}",
        assistant, recording ? "recording" : "screenshot", platform::desktop_words().file_manager,
        recording ? " A copy synced to a cloud is not deleted." : "");
    request.confirm = "Move to Trash";
  }
  request.cancel = "Cancel";
  request.timeout = std::chrono::duration_cast<std::chrono::seconds>(bridge.timings.dialog_timeout);
  return confirm_dialog_for_job(app, bridge, id, request);
}

}  // namespace kestrovia::ai_bridge
