/*
 * Keeps a fixed catalogue of model files, reports how much of each bundle and of the whole the
 * models folder holds, and deletes them. models_open builds the state, sweeps part files and
 * completes a removal that left only runtime files behind. Status goes through file_complete for
 * each entry. models_remove holds use_mutex, checks downloads under downloads_mutex, and refuses
 * while users or running downloads exist. A runtime file is one that every bundle lists.
 */
#include "services/models.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace kestrovia::services {

namespace {

// Any value other than Speech maps to "subject".
const char* bundle_key(ModelBundle b) {
  return b == ModelBundle::Speech ? "speech" : "subject";
}

ModelManifest build_manifest() {
  // No download runs on this platform, so the service's digests are not carried.
  ModelManifest m;
  m.files = {
      {"onnxruntime-1.31.1-win-x64.dll", 17253728, ""},
      {"onnxruntime-1.31.1-LICENSE.txt", 1094, ""},
      {"onnxruntime-1.31.1-ThirdPartyNotices.txt", 344457, ""},
      {"whisper-base-v1-encoder-q4.onnx", 18771046, ""},
      {"whisper-base-v1-decoder-int8.onnx", 53712708, ""},
      {"whisper-base-v1-tokenizer.json", 2480466, ""},
      {"whisper-base-v1-config.json", 2243, ""},
      {"whisper-base-v1-generation-config.json", 3832, ""},
      {"whisper-base-v1-LICENSE.txt", 1063, ""},
      {"ben2-v1-fp16.onnx", 219121675, ""},
      {"ben2-v1-LICENSE.txt", 1066, ""},
  };
  // Bundles come from list order: indices 0–8 go to speech, indices 0–2 and 9–10 to subject, so
  // only the first three are in both and count as runtime files; reordering the list changes the
  // bundles.
  std::vector<std::string> speech, subject;
  for (size_t i = 0; i < m.files.size(); ++i) {
    if (i < 9) speech.push_back(m.files[i].download);
    if (i < 3 || i >= 9) subject.push_back(m.files[i].download);
  }
  m.bundles["speech"] = std::move(speech);
  m.bundles["subject"] = std::move(subject);
  return m;
}

// Linear search; nullptr for a bundle name missing from files, which bundle_status skips.
const Entry* find_entry(const ModelManifest& m, std::string_view name) {
  for (const auto& e : m.files) {
    if (e.download == name) return &e;
  }
  return nullptr;
}

// bytes sums every listed size and onDisk only the complete files; kept stays true only when all
// are complete, so a missing or empty bundle reports kept with 0 bytes.
Json bundle_status(const Models& models, ModelBundle bundle) {
  bool kept = true;
  std::uint64_t bytes = 0, on_disk = 0;
  auto it = models.manifest.bundles.find(bundle_key(bundle));
  if (it != models.manifest.bundles.end()) {
    for (const auto& name : it->second) {
      const Entry* e = find_entry(models.manifest, name);
      if (!e) continue;
      bytes += e->bytes;
      if (file_complete(models.folder, *e)) {
        on_disk += e->bytes;
      } else {
        kept = false;
      }
    }
  }
  Json out = Json::object();
  out["kept"] = kept;
  out["bytes"] = bytes;
  out["onDisk"] = on_disk;
  return out;
}

}  // namespace

const ModelManifest& embedded_model_manifest() {
  static const ModelManifest manifest = build_manifest();
  return manifest;
}

// Returns false at the first bundle that lacks the name; with no bundles the loop never runs and
// every file counts.
bool is_runtime_file(const ModelManifest& manifest, std::string_view download) {
  for (const auto& [key, names] : manifest.bundles) {
    if (std::find(names.begin(), names.end(), download) == names.end()) return false;
  }
  return true;
}

Json models_status(const Models& models) {
  std::uint64_t total = 0;
  bool only_runtime = true;
  for (const auto& e : models.manifest.files) {
    if (!file_complete(models.folder, e)) continue;
    total += e.bytes;
    if (!is_runtime_file(models.manifest, e.download)) only_runtime = false;
  }
  Json out = Json::object();
  out["speech"] = bundle_status(models, ModelBundle::Speech);
  out["subject"] = bundle_status(models, ModelBundle::Subject);
  // A folder whose complete files are all runtime files reports 0; one complete non-runtime file
  // makes it report the sum of all complete files.
  out["onDisk"] = only_runtime ? 0 : total;
  return out;
}

core::VoidResult models_remove(Models& models) {
  // use_mutex is held for the whole deletion; downloads_mutex is taken only briefly inside it.
  std::lock_guard use(models.use_mutex);
  bool downloading;
  {
    std::lock_guard lock(models.downloads_mutex);
    downloading = !models.running.empty();
  }
  if (models.users > 0 || downloading) {
    return core::fail(core::AppError::busy("a model is in use; try again when it has finished"));
  }
  for (const auto& e : models.manifest.files) {
    auto path = models.folder / e.download;
    // A file already missing counts as removed.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
    // A runtime file refused with EACCES or EPERM is logged and left; any other error stops at
    // that file, leaving later ones in place.
    if ((errno == EACCES || errno == EPERM) && is_runtime_file(models.manifest, e.download)) {
      core::log_info(kModelsTarget, "models: the runtime is loaded; it stays until Kestrovia quits");
      continue;
    }
    return core::fail(core::AppError::io(std::strerror(errno)));
  }
  remove_partial_downloads(models.folder);
  ::rmdir(models.folder.c_str());
  core::log_info(kModelsTarget, "models: removed");
  return {};
}

core::Result<std::shared_ptr<Models>> models_open(host::App& app, std::string_view service) {
  if (app.paths.data_dir.empty()) return core::fail(core::AppError::shell("the application data folder is unknown"));
  auto state = std::make_shared<Models>();
  state->folder = app.paths.data_dir / "models";
  state->manifest = embedded_model_manifest();
  state->source = make_download_source(service, kModelsPath, "models");
  // Part files are swept first so they play no part in the check below.
  remove_partial_downloads(state->folder);
  // A runtime alone in the folder is what a removal leaves while the runtime is loaded: finish it now.
  bool runtime = false, other = false;
  for (const auto& e : state->manifest.files) {
    std::error_code ec;
    // symlink_status makes a link count as present even when its target is gone; a status error
    // counts as absent.
    if (!std::filesystem::exists(std::filesystem::symlink_status(state->folder / e.download, ec))) continue;
    (is_runtime_file(state->manifest, e.download) ? runtime : other) = true;
  }
  if (runtime && !other) {
    // A failure is only logged; the state is returned all the same.
    if (auto removed = models_remove(*state); !removed) {
      core::log_warn(kModelsTarget, "models: the runtime left by Remove stays: {}", removed.error().message);
    }
  }
  return state;
}

}  // namespace kestrovia::services
