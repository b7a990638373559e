#include "ai_bridge/commands.h"

#include "ai_bridge/bridge.h"
#include "ai_bridge/consent_prompt.h"
#include "ai_bridge/desktop_extension.h"
#include "ai_bridge/identity.h"
#include "ai_bridge/replies.h"
#include "ai_bridge/save_copy.h"
#include "capture/capture_state.h"
#include "common/text.h"
#include "services/store.h"
#include "page_api/blocking.h"
#include "page_api/command.h"

namespace kestrovia::ai_bridge {

// ai_confirm_trash and ai_capture_busy receive their "kind" argument as CaptureKind.
// kCaptureKindNames lists the texts in enumerator order: index 0 is "recording" and index 1 is
// "screenshot".
enum class CaptureKind { Recording, Screenshot };
inline constexpr std::array<std::string_view, 2> kCaptureKindNames{"recording", "screenshot"};

}  // namespace kestrovia::ai_bridge

template <>
struct kestrovia::core::EnumNames<kestrovia::ai_bridge::CaptureKind> {
  // The name table is referenced, not copied, so EnumNames always sees kCaptureKindNames itself.
  static constexpr const auto& names = kestrovia::ai_bridge::kCaptureKindNames;
};

namespace kestrovia::ai_bridge {

namespace {

using page_api::AppHandle;
using page_api::Arg;
using page_api::CallingWindow;
using page_api::OptionalArg;
using page_api::Raw;
using page_api::RawRequest;
using page_api::Respond;
using page_api::State;
using page_api::Window;

// Texts the page sees. kUnreachable goes with every pooled job, and the other two back the worker
// and Settings window checks.
constexpr const char* kUnreachable = "The assistant bridge could not be reached.";
constexpr const char* kOnlyWorker = "Only the assistant worker can answer assistant jobs.";
constexpr const char* kOnlySettings = "Only Settings can change AI Assistants.";

// Passes work to the blocking pool together with the responder that receives its result, and hands
// over kUnreachable. The lambdas given here capture app and bridge by reference, so both must
// outlive the pooled work.
template <class F>
page_api::Deferred blocking(host::App& app, const host::Responder& responder, F work) {
  return page_api::on_blocking_pool(app, responder, kUnreachable, std::move(work));
}

core::AppError refused(const char* sentence) {
  return core::AppError::invalid(sentence);
}

// These checks compare only the caller's label: "agent" is the worker page and "settings" is the
// Settings window.
bool worker(const CallingWindow& w) {
  return w.label == "agent";
}
bool settings(const CallingWindow& w) {
  return w.label == "settings";
}

// A text the assistant may read as progress: at most 256 bytes and no control character.
bool valid_progress(const std::string& text) {
  // The limit counts bytes, not characters: 256 bytes pass and 257 fail.
  if (text.size() > 256) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    // Rejects every C0 control and DEL, so a tab or a newline fails here.
    if (b <= 0x1F || b == 0x7F) return false;
    // Also rejects 0xC2 followed by any byte up to 0x9F, which covers the UTF-8 forms of
    // U+0080–U+009F. For "\xC2\x85" this returns false at i = 0. A 0xC2 in the last position is
    // not caught by this check.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

core::VoidResult set_enabled(host::App& app, Bridge& bridge, bool enabled) {
  if (auto switched = bridge_set_running(bridge, enabled); !switched) return switched;
  if (!enabled) {
    bridge_cancel_worker_close(bridge);
    if (app.host.window("agent")) {
      if (auto closed = app.host.close("agent"); !closed)
        return core::fail(core::AppError::shell(closed.error().message));
    }
  }
  if (auto saved = bridge_save_setting(app, "kestrovia_ai_enabled", enabled); !saved) {
    if (enabled) (void)bridge_set_running(bridge, false);
    return saved;
  }
  app.events().emit("ai://state", nullptr);
  return {};
}

// Holds allowed_mutex across the store write, so no reader sees consent.allowed change before the
// stored copy does. The filtered list replaces consent.allowed only after it is stored, so a
// failed write leaves both untouched. An unknown id still rewrites the unchanged list.
core::VoidResult forget_client(host::App& app, Bridge& bridge, const std::string& id) {
  auto& consent = *bridge.consent;
  std::lock_guard lock(consent.allowed_mutex);
  std::vector<Client> list;
  for (const auto& c : consent.allowed) {
    if (c.id != id) list.push_back(c);
  }
  // consent_store_clients always reports an empty message, so the page gets the default text for
  // the failure's kind.
  if (auto failed = consent_store_clients(app, list)) {
    return core::fail(core::AppError::invalid(
        failed->message.empty() ? std::string(common::failure_default_text(failed->kind)) : failed->message));
  }
  consent.allowed = std::move(list);
  return {};
}

// Works in three steps. First it gathers this client's watching sessions, taking listener_mutex
// before registry_mutex, the same order the last step uses. Next, with no listener lock held, it
// blocks each (id, session) pair and then forgets the client; because blocking comes first, those
// sessions stay blocked even if forgetting fails. Last it ends and erases every registry entry of
// the client, whether watching or not.
core::VoidResult disconnect_client(host::App& app, Bridge& bridge, const std::string& id) {
  std::vector<ClientInfo> sessions;
  {
    std::lock_guard lock(bridge.listener_mutex);
    if (bridge.listener) {
      auto& shared = *bridge.listener->shared;
      std::lock_guard registry(shared.registry_mutex);
      for (const auto& [n, entry] : shared.registry) {
        // Only presence connections whose hello has been recorded are gathered; entries with no
        // client set yet are skipped.
        if (entry.watch && entry.client && consent_client_kind(entry.client->client).id == id) {
          sessions.push_back(*entry.client);
        }
      }
    }
  }
  // session_of gives a client with no session the key "legacy".
  for (const auto& s : sessions) consent_block(*bridge.consent, id, session_of(s));
  if (auto forgotten = forget_client(app, bridge, id); !forgotten) return forgotten;
  {
    std::lock_guard lock(bridge.listener_mutex);
    if (bridge.listener) {
      auto& shared = *bridge.listener->shared;
      {
        std::lock_guard registry(shared.registry_mutex);
        for (auto it = shared.registry.begin(); it != shared.registry.end();) {
          if (it->second.client && consent_client_kind(it->second.client->client).id == id) {
            it->second.end();
            it = shared.registry.erase(it);
          } else {
            ++it;
          }
        }
      }
      // Runs after registry_mutex is released but while listener_mutex is still held.
      if (shared.state_changed) shared.state_changed();
    }
  }
  app.events().emit("ai://state", nullptr);
  return {};
}

Json clients_answer(const std::vector<Client>& clients) {
  return clients_json(clients);
}

}  // namespace

// Each command lists its parameter sources after its handler, in the same order as the handler's
// parameters. An async handler that refuses calls r.err itself and returns an empty Deferred,
// because nothing was sent to the pool. Handlers that return a Result answer through that value.
void register_commands(page_api::CommandTable& table) {
  // ---- Settings ----
  table.add(page_api::async_command(
      "ai_set_enabled",
      [](const CallingWindow& w, host::App& app, Bridge& bridge, bool enabled,
         const host::Responder& r) -> page_api::Deferred {
        if (!settings(w)) {
          r.err(refused(kOnlySettings).to_json());
          return {};
        }
        return blocking(app, r, [&app, &bridge, enabled] { return set_enabled(app, bridge, enabled); });
      },
      Window{}, AppHandle{}, State<Bridge>{}, Arg<bool>{"enabled"}, Respond{}));
  table.add(page_api::async_command(
      "ai_set_previews",
      [](const CallingWindow& w, host::App& app, bool enabled, const host::Responder& r) -> page_api::Deferred {
        if (!settings(w)) {
          r.err(refused(kOnlySettings).to_json());
          return {};
        }
        return blocking(app, r, [&app, enabled] { return bridge_save_setting(app, "kestrovia_ai_previews", enabled); });
      },
      Window{}, AppHandle{}, Arg<bool>{"enabled"}, Respond{}));
  table.add(page_api::async_command(
      "ai_clients",
      [](const CallingWindow& w, Bridge& bridge) -> core::Result<Json> {
        if (!settings(w)) return core::fail(refused(kOnlySettings));
        // Runs without the pool; the lock is held only while the list is turned into JSON.
        std::lock_guard lock(bridge.consent->allowed_mutex);
        return clients_answer(bridge.consent->allowed);
      },
      Window{}, State<Bridge>{}));
  table.add(page_api::async_command(
      "ai_connections",
      [](const CallingWindow& w, host::App& app, Bridge& bridge, const host::Responder& r) -> page_api::Deferred {
        if (!settings(w)) {
          r.err(refused(kOnlySettings).to_json());
          return {};
        }
        return blocking(app, r, [&bridge] { return clients_answer(connected_clients(bridge)); });
      },
      Window{}, AppHandle{}, State<Bridge>{}, Respond{}));
  table.add(page_api::async_command(
      "ai_forget_client",
      [](const CallingWindow& w, host::App& app, Bridge& bridge, std::string id,
         const host::Responder& r) -> page_api::Deferred {
        if (!settings(w)) {
          r.err(refused(kOnlySettings).to_json());
          return {};
        }
        return blocking(app, r, [&app, &bridge, id = std::move(id)]() -> core::VoidResult {
          if (auto forgotten = forget_client(app, bridge, id); !forgotten) return forgotten;
          app.events().emit("ai://state", nullptr);
          return {};
        });
      },
      Window{}, AppHandle{}, State<Bridge>{}, Arg<std::string>{"id"}, Respond{}));
  table.add(page_api::async_command(
      "ai_disconnect_client",
      [](const CallingWindow& w, host::App& app, Bridge& bridge, std::string id,
         const host::Responder& r) -> page_api::Deferred {
        if (!settings(w)) {
          r.err(refused(kOnlySettings).to_json());
          return {};
        }
        return blocking(app, r, [&app, &bridge, id = std::move(id)] { return disconnect_client(app, bridge, id); });
      },
      Window{}, AppHandle{}, State<Bridge>{}, Arg<std::string>{"id"}, Respond{}));

  table.add(page_api::async_command(
      "ai_install_desktop",
      [](const CallingWindow& w, host::App& app, Bridge& bridge, const host::Responder& r) -> page_api::Deferred {
        if (!settings(w)) {
          r.err(refused(kOnlySettings).to_json());
          return {};
        }
        // Each step stops at the first failure and returns that error as it is.
        return blocking(app, r, [&app, &bridge]() -> core::VoidResult {
          auto executable = running_executable();
          if (!executable) return core::fail(executable.error());
          auto server = connect_find_server(*executable);
          if (!server) return core::fail(server.error());
          return install_desktop_extension(app, bridge.version, *server);
        });
      },
      Window{}, AppHandle{}, State<Bridge>{}, Respond{}));
  table.add(page_api::async_command(
      "ai_server_path",
      [](const CallingWindow& w, host::App& app, const host::Responder& r) -> page_api::Deferred {
        if (!settings(w)) {
          r.err(refused(kOnlySettings).to_json());
          return {};
        }
        return blocking(app, r, []() -> core::Result<Json> {
          auto executable = running_executable();
          if (!executable) return core::fail(executable.error());
          auto server = connect_find_server(*executable);
          if (!server) return core::fail(server.error());
          // utf8_lossy turns any path into a JSON string.
          return Json(common::utf8_lossy(server->string()));
        });
      },
      Window{}, AppHandle{}, Respond{}));

  // ---- status ----
  table.add(page_api::async_command(
      "ai_status",
      [](host::App& app, Bridge& bridge, const host::Responder& r) -> page_api::Deferred {
        // No window check: any window may read the status. true is passed to store_get_bool as the
        // previews default, and a store error fails the whole answer.
        return blocking(app, r, [&app, &bridge]() -> core::Result<Json> {
          auto previews = services::store_get_bool(app, "kestrovia_ai_previews", true);
          if (!previews) return core::fail(previews.error());
          Json out = Json::object();
          out["version"] = bridge.version;
          out["enabled"] = bridge.running();
          out["showPreviews"] = *previews;
          return out;
        });
      },
      AppHandle{}, State<Bridge>{}, Respond{}));
  table.add(page_api::async_command(
      "ai_presence",
      [](const CallingWindow& w, host::App& app, Bridge& bridge, const host::Responder& r) -> page_api::Deferred {
        // Only home and studio receive presence, which lists connected clients by name.
        if (w.label != "home" && w.label != "studio") {
          r.err(refused("Only the home and the studio show AI Assistants' status.").to_json());
          return {};
        }
        return blocking(app, r, [&bridge]() -> core::Result<Json> {
          Json out = Json::object();
          out["enabled"] = bridge.running();
          Json names = Json::array();
          for (const auto& c : connected_clients(bridge)) names.push_back(c.name);
          out["connected"] = std::move(names);
          return out;
        });
      },
      Window{}, AppHandle{}, State<Bridge>{}, Respond{}));

  // ---- the worker ----
  table.add(page_api::async_command(
      "ai_next_job",
      [](const CallingWindow& w, host::App& app, Bridge& bridge, const host::Responder& r) -> page_api::Deferred {
        if (!worker(w)) {
          r.err(refused(kOnlyWorker).to_json());
          return {};
        }
        return blocking(app, r, [&app, &bridge]() -> core::Result<Json> {
          auto job = prepare_worker_job(app, bridge);
          if (!job) return core::fail(job.error());
          // A successful call with no job gives JSON null, so the worker can tell "nothing to do"
          // apart from an error.
          if (!*job) return Json(nullptr);
          return worker_job_json(**job);
        });
      },
      Window{}, AppHandle{}, State<Bridge>{}, Respond{}));
  table.add(page_api::sync_command(
      "ai_job_progress",
      [](const CallingWindow& w, Bridge& bridge, const std::string& id, const std::string& text) -> core::Result<Json> {
        if (!worker(w)) return core::fail(refused(kOnlyWorker));
        if (!valid_progress(text)) return core::fail(refused("Invalid progress message."));
        // progress returns false when the id is no longer an active job.
        if (!bridge.queue->progress(id, text)) return core::fail(refused("That assistant job is no longer active."));
        return Json(nullptr);
      },
      Window{}, State<Bridge>{}, Arg<std::string>{"id"}, Arg<std::string>{"text"}));
  table.add(page_api::async_command(
      "ai_job_reply",
      [](const CallingWindow& w, host::App& app, Bridge& bridge, RawRequest request,
         const host::Responder& r) -> page_api::Deferred {
        // fail answers the page at once and returns an empty Deferred, for refusals found before
        // any pooled work starts.
        auto fail = [&](core::AppError e) -> page_api::Deferred {
          r.err(e.to_json());
          return {};
        };
        if (!worker(w)) return fail(refused(kOnlyWorker));
        auto id = request.visible_header("x-ai-id");
        // 80 bytes is the same limit connection.cpp puts on job ids, so every accepted id fits.
        if (!id || id->size() > 80) return fail(refused("Missing assistant job id."));
        const auto* bytes = request.bytes();
        if (!bytes) return fail(refused("Assistant replies must use raw bytes."));
        // The body is parsed here on the handler's thread, so a malformed reply is refused without
        // using the pool.
        auto body = read_reply_body(*bytes);
        if (!body) return fail(body.error());
        // std::string(*id) gives the lambda its own copy of the id, independent of request, which
        // ends with this handler.
        return blocking(app, r, [&app, &bridge, id = std::string(*id), body = std::move(*body)] {
          return apply_job_reply(app, bridge, id, body);
        });
      },
      Window{}, AppHandle{}, State<Bridge>{}, Raw{}, Respond{}));
  table.add(page_api::async_command(
      "ai_job_authorize",
      [](const CallingWindow& w, host::App& app, Bridge& bridge, std::string id,
         const host::Responder& r) -> page_api::Deferred {
        if (!worker(w)) {
          r.err(refused(kOnlyWorker).to_json());
          return {};
        }
        return blocking(app, r, [&app, &bridge, id = std::move(id)]() -> core::VoidResult {
          // held_job finds the job only while the queue still holds it.
          auto job = bridge.queue->held_job(id);
          if (!job) return core::fail(refused("That assistant job is no longer active."));
          return authorize_job(app, bridge, *job);
        });
      },
      Window{}, AppHandle{}, State<Bridge>{}, Arg<std::string>{"id"}, Respond{}));
  table.add(page_api::async_command(
      "ai_confirm_trash",
      [](std::string id, std::string name, CaptureKind kind, bool pinned, const CallingWindow& w, host::App& app,
         Bridge& bridge, const host::Responder& r) -> page_api::Deferred {
        if (!worker(w)) {
          r.err(refused(kOnlyWorker).to_json());
          return {};
        }
        return blocking(
            app, r, [&app, &bridge, id = std::move(id), name = std::move(name), kind, pinned]() -> core::Result<Json> {
              // confirm_trash takes the kind as text, so the enum is turned back into its name
              // here.
              auto confirmed = confirm_trash(app, bridge, id, name,
                                             kind == CaptureKind::Recording ? "recording" : "screenshot", pinned);
              if (!confirmed) return core::fail(confirmed.error());
              return Json(*confirmed);
            });
      },
      Arg<std::string>{"id"}, Arg<std::string>{"name"}, Arg<CaptureKind>{"kind"}, Arg<bool>{"pinned"}, Window{},
      AppHandle{}, State<Bridge>{}, Respond{}));
  table.add(page_api::async_command(
      "ai_save_copy",
      [](const CallingWindow& w, host::App& app, Bridge& bridge, std::string id, std::string name,
         std::string file_name, std::optional<bool> exported, const host::Responder& r) -> page_api::Deferred {
        if (!worker(w)) {
          r.err(refused(kOnlyWorker).to_json());
          return {};
        }
        // The caller's label is copied in as well. A missing exported counts as false.
        return blocking(app, r,
                        [&app, &bridge, label = w.label, id = std::move(id), name = std::move(name),
                         file_name = std::move(file_name), exported]() -> core::Result<Json> {
                          auto saved = save_job_copy(app, bridge, label, id, name, file_name, exported.value_or(false));
                          if (!saved) return core::fail(saved.error());
                          return Json(*saved);
                        });
      },
      Window{}, AppHandle{}, State<Bridge>{}, Arg<std::string>{"id"}, Arg<std::string>{"name"},
      Arg<std::string>{"fileName"}, OptionalArg<bool>{"exported"}, Respond{}));
  table.add(page_api::sync_command(
      "ai_recording_owner",
      [](const CallingWindow& w, Bridge& bridge, const std::optional<std::string>& id,
         const std::optional<bool>& camera) -> core::Result<Json> {
        if (!worker(w)) return core::fail(refused(kOnlyWorker));
        if (id && id->size() > 80) return core::fail(refused("Recording id too long."));
        std::lock_guard lock(bridge.recording->mutex);
        // A given id records a recording that starts now, with camera false if not given. A
        // missing id clears the record. Each call replaces the previous one.
        if (id) {
          bridge.recording->recording =
              AssistantRecording{*id, std::chrono::steady_clock::now(), camera.value_or(false)};
        } else {
          bridge.recording->recording.reset();
        }
        return Json(nullptr);
      },
      Window{}, State<Bridge>{}, OptionalArg<std::string>{"id"}, OptionalArg<bool>{"camera"}));
  table.add(page_api::sync_command(
      "ai_capture_busy",
      [](CaptureKind kind, const CallingWindow& w, host::App& app) -> core::Result<Json> {
        if (!worker(w)) return core::fail(refused(kOnlyWorker));
        // Both a missing Bridge and an empty scroll_capture_running hook count as not scrolling.
        auto bridge = app.states.try_get<Bridge>();
        bool scrolling = bridge && bridge->scroll_capture_running && bridge->scroll_capture_running();
        // A running scroll capture makes both kinds busy. capture_busy is asked only for
        // recordings, so a screenshot is busy only while scrolling.
        bool busy = scrolling || (kind == CaptureKind::Recording && capture::capture_busy(app));
        return Json(busy);
      },
      Arg<CaptureKind>{"kind"}, Window{}, AppHandle{}));
}

}  // namespace kestrovia::ai_bridge
