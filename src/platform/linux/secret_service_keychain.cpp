/*
 * Stores, reads and deletes byte strings in the desktop keyring through libsecret's blocking
 * calls, each item keyed by the string attributes "service" and "account" under one schema built
 * once. Every call first copies its string_views into std::strings, so the attribute values given
 * to libsecret's variadic C functions end in NUL. A GError becomes a Failed result carrying its
 * code and message. A lookup or clear that matches nothing becomes NotFound. add and update share
 * one store path, and available is a separate probe of the session bus that neither starts a bus
 * nor a service.
 */
#include "platform/linux/secret_service_keychain.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace kestrovia::platform {

namespace {

// Upper bound in milliseconds on the NameHasOwner call in available, so a bus that never answers
// holds the caller for at most one second.
constexpr int kProbeTimeoutMs = 1000;

// Built on first use as a function-local static, and its address is handed to every libsecret call
// here; the entry with a null name ends the attribute list, and the remaining zero and null fields
// are unused.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.kestrovia.desktop.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of the GError: it is freed here after its code and message are copied, so the
// caller must not touch it again; a null message becomes "unknown error".
KeychainError from_gerror(GError* error) {
  KeychainError e{KeychainStatus::Failed, error->code, error->message ? error->message : "unknown error"};
  g_error_free(error);
  return e;
}

// The label is what keyring tools show, e.g. service "mail" gives "Kestrovia (mail)". The data
// goes in as a binary value with an explicit length, so zero bytes inside it are kept.
KeychainResult<void> store(std::string_view service, std::string_view account, std::string_view data) {
  std::string s(service), a(account);
  std::string label = "Kestrovia (" + s + ")";
  SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
  GError* error = nullptr;
  // The attribute name/value pairs end with nullptr, as the variadic list requires.
  gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                                  &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  // Released before either result is looked at, so no return path keeps it.
  secret_value_unref(value);
  // The error is checked first so its code and message reach the caller; a false result without an
  // error still becomes Failed, with code 0.
  if (error) return std::unexpected(from_gerror(error));
  if (!ok)
    return std::unexpected(KeychainError{KeychainStatus::Failed, 0, "the Secret Service did not store the item"});
  return {};
}

}  // namespace

bool SecretServiceKeychain::available() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A runtime folder that cannot be looked into counts as one without a bus.
  std::error_code ec;
  // A bus counts when DBUS_SESSION_BUS_ADDRESS is set and not empty, or when XDG_RUNTIME_DIR is an
  // absolute path with a "bus" entry in it; a relative runtime path is ignored.
  bool has_bus = (address && *address) ||
                 (runtime && *runtime == '/' && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec));
  if (!has_bus) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  // Asks the bus daemon only whether some connection owns the Secret Service name. It does not ask
  // for the service to be activated, and it waits at most kProbeTimeoutMs.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs, nullptr, &error);
  // Stays false on a timeout or an error; any error is freed and the connection reference dropped
  // before returning.
  bool owned = false;
  if (reply) {
    gboolean has_owner = FALSE;
    g_variant_get(reply, "(b)", &has_owner);
    owned = has_owner;
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  g_object_unref(bus);
  return owned;
}

KeychainResult<std::string> SecretServiceKeychain::read(std::string_view service, std::string_view account) {
  std::string s(service), a(account);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                                                          a.c_str(), nullptr);
  // A lookup that finds nothing returns null without an error, which the next line turns into
  // NotFound.
  if (error) return std::unexpected(from_gerror(error));
  if (!value) return std::unexpected(KeychainError{KeychainStatus::NotFound, 0, "no such item in the keyring"});
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Exactly `length` bytes are copied, so binary secrets with zero bytes come back whole; a null
  // pointer gives an empty string.
  std::string data(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  return data;
}

// Same as update: storing over an existing item with the same attributes replaces it, and storing
// a missing one creates it.
KeychainResult<void> SecretServiceKeychain::add(std::string_view service, std::string_view account,
                                                std::string_view data) {
  return store(service, account, data);
}

KeychainResult<void> SecretServiceKeychain::update(std::string_view service, std::string_view account,
                                                   std::string_view data) {
  return store(service, account, data);
}

KeychainResult<void> SecretServiceKeychain::remove(std::string_view service, std::string_view account) {
  std::string s(service), a(account);
  GError* error = nullptr;
  gboolean removed =
      secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error) return std::unexpected(from_gerror(error));
  if (!removed) return std::unexpected(KeychainError{KeychainStatus::NotFound, 0, "no such item in the keyring"});
  return {};
}

}  // namespace kestrovia::platform
