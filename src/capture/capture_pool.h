#pragma once

#include <utility>

#include "core/app_error.h"
#include "host/app.h"
#include "page_api/blocking.h"

namespace kestrovia::capture {

// Every capture and recording command may wait on the capture facility, the countdown or the files, so
// its work runs on the blocking pool; a task that ends abnormally answers Capture with the runtime's
// description of the failure.
template <class F>
page_api::Deferred on_capture_pool(host::App& app, const host::Responder& respond, F work) {
  return page_api::on_blocking_pool(app, respond, "{}", std::move(work), core::ErrorKind::Capture);
}

}  // namespace kestrovia::capture
