#pragma once

#include <gio/gio.h>

namespace kestrovia::platform {

// Lets go of the GSettings objects, schemas and variants a std::unique_ptr owns.
struct GSettingsUnref {
  void operator()(GSettings* s) const { g_object_unref(s); }
  void operator()(GSettingsSchema* s) const { g_settings_schema_unref(s); }
  void operator()(GVariant* v) const { g_variant_unref(v); }
};

}  // namespace kestrovia::platform
