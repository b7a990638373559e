#include "platform/linux/linux_system.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <gio/gio.h>

#include "core/file_url.h"
#include "core/spawn.h"

namespace kestrovia::platform {

core::VoidResult start_detached(const std::string& program, const std::string& argument) {
  return start_detached(std::vector<std::string>{program, argument});
}

core::VoidResult start_detached(const std::vector<std::string>& args) {
  core::SpawnOptions options;
  options.search_path = true;
  options.null_input = true;
  options.null_output = true;
  return core::start_program_detached(args, options);
}

core::VoidResult LinuxSystem::clipboard_write_text(const std::string& text) {
  return clipboard_->clipboard_write_text(text);
}

namespace {

// How long an opener has to fail before it is taken as having found a program for the address.
constexpr auto kOpenerAnswer = std::chrono::seconds(2);

// Starts the desktop's opener on its own and hears its failure where it tells one at once: xdg-open with no
// program for the address ends straight away with a status of its own, and the person would otherwise see
// nothing happen. One still running after a moment has handed the address on (or is the program itself).
core::VoidResult start_opener(const std::vector<std::string>& args, const std::string& what) {
  core::SpawnOptions options;
  options.search_path = true;
  options.null_input = true;
  options.null_output = true;
  options.new_session = true;
  auto pid = core::spawn_program(args, options);
  if (!pid) return core::fail(pid.error());
  struct Ending {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<int> status;
  };
  auto ending = std::make_shared<Ending>();
  try {
    std::thread([child = *pid, ending] {
      auto status = core::wait_program(child);
      std::lock_guard lock(ending->mutex);
      ending->status = status ? *status : 0;
      ending->ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {};  // no thread to spare: the opener runs all the same, unheard
  }
  std::unique_lock lock(ending->mutex);
  if (!ending->ended.wait_for(lock, kOpenerAnswer, [&] { return ending->status.has_value(); })) return {};
  const int status = *ending->status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return core::fail(core::AppError::io(fmt::format(
      "nothing on this desktop opened {}: {} ended with status {}", what, args.front(),
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status))));
}

// Where a program would be found through PATH.
bool on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    auto colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

std::string mail_composer() {
  const char* composer = std::getenv("KESTROVIA_MAIL_COMPOSER");
  return composer && *composer ? composer : "xdg-email";
}

// org.freedesktop.FileManager1.ShowItems on the session bus named by the environment only: without one
// there is no file manager to ask, and no bus is started for the question.
bool show_items_over_dbus(const std::filesystem::path& path) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  std::string uri = core::file_url(path);
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  bool shown = reply != nullptr;
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return shown;
}

}  // namespace

// The desktop's opener, or why there is none: a missing opener would otherwise read only "No such file or
// directory".
static core::Result<std::string> opener_program() {
  const char* configured = std::getenv("KESTROVIA_URL_OPENER");
  std::string opener = configured && *configured ? configured : "xdg-open";
  if (!on_path(opener)) {
    return core::fail(core::AppError::io(
        fmt::format("no program opens folders, files and web addresses on this desktop: {}{} is not installed", opener,
                    opener == "xdg-open" ? " (the xdg-utils package)" : "")));
  }
  return opener;
}

// Started and never waited for: menus call this on the main thread, and an opener may stay for as long as the
// program it started.
core::VoidResult LinuxSystem::open_url(const std::string& url) {
  auto opener = opener_program();
  if (!opener) return core::fail(opener.error());
  return start_detached(*opener, url);
}

// Show in Folder, from the worker threads: the opener's failure is heard when it tells one at once.
core::VoidResult LinuxSystem::reveal_file(const std::filesystem::path& path) {
  if (show_items_over_dbus(path)) return {};
  auto opener = opener_program();
  if (!opener) return core::fail(opener.error());
  const std::string folder = core::file_url(path.parent_path());
  return start_opener({*opener, folder}, folder);
}

bool LinuxSystem::can_compose_email() const {
  return on_path(mail_composer());
}

core::VoidResult LinuxSystem::compose_email(const std::filesystem::path& attachment) {
  return start_detached(std::vector<std::string>{mail_composer(), "--attach", attachment.string()});
}

}  // namespace kestrovia::platform
