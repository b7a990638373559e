#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "host/app.h"
#include "services/downloads.h"

// The model catalogue: the on-device model files that speech and subject masks would use where the
// system has no engines of its own. Here the system's engines serve, so the catalogue downloads nothing;
// it reports which listed files the models folder holds and removes them.
namespace kestrovia::services {

inline constexpr std::string_view kModelsTarget = "kestrovia_lib::models";
inline constexpr std::string_view kModelsPath = "/api/desktop/models";
inline constexpr std::string_view kModelsFetchRefusal =
    "this system recognises speech and subjects with its own engines";

enum class ModelBundle { Speech, Subject };

struct ModelManifest {
  std::vector<Entry> files;
  std::map<std::string, std::vector<std::string>> bundles;  // "speech", "subject"
};

// The manifest the application carries.
const ModelManifest& embedded_model_manifest();

// Managed state.
struct Models {
  ModelManifest manifest;
  std::filesystem::path folder;
  DownloadSource source;
  std::mutex downloads_mutex;
  std::map<ModelBundle, std::shared_ptr<std::atomic<bool>>> running;  // never filled here
  std::mutex use_mutex;
  int users = 0;  // never raised here
};

// The files that every bundle lists (all of them when the manifest has no bundles).
bool is_runtime_file(const ModelManifest& manifest, std::string_view download);

// {"speech": BundleStatus, "subject": BundleStatus, "onDisk": n}.
Json models_status(const Models& models);

// Deletes the listed files, the part files and then the folder when empty.
core::VoidResult models_remove(Models& models);

// Sweeps part files, removes a runtime that an earlier removal left behind, and makes the state.
core::Result<std::shared_ptr<Models>> models_open(host::App& app, std::string_view service);

}  // namespace kestrovia::services
