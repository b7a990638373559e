#pragma once

#include "core/app_error.h"
#include "host/app.h"

// The store's and the analytics queue's steps of the setup hook.
namespace kestrovia::services {

// Opens the settings store on "store" in the application data folder, with the platform's keychain
// under the account that names that folder, and registers it as `Store`. An error ends start-up.
core::VoidResult setup_store(host::App& app);

// Loads the analytics queue (recording a fresh installation or a new version) and registers it as
// `Analytics`, with the application's configured version. Needs the store; fails only when the state
// cannot be registered.
core::VoidResult setup_analytics(host::App& app);

}  // namespace kestrovia::services
