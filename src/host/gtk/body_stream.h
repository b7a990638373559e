#pragma once

#include <gio/gio.h>

#include <memory>

#include "host/http.h"

namespace kestrovia::host::gtk {

// A GInputStream over a streamed response body. It implements only the blocking read, so GLib carries
// every asynchronous read of the web view out on its own worker threads: a large file is read piece by
// piece there and never on the main loop, and never whole into memory.
GInputStream* body_stream_new(std::shared_ptr<BodySource> source);

}  // namespace kestrovia::host::gtk
