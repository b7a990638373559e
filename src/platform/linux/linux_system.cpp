#include "platform/linux/linux_system.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gio/gio.h>

#include "core/file_url.h"

namespace kestrovia::platform {

core::VoidResult start_detached(const std::string& program, const std::string& argument) {
  return start_detached(std::vector<std::string>{program, argument});
}

core::VoidResult start_detached(const std::vector<std::string>& args) {
  if (args.empty()) return core::fail(core::AppError::io_errno(EINVAL));
  // Everything the children use is made before the fork: between fork and exec only calls that are safe
  // in a copy of a threaded process are made.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return core::fail(core::AppError::io_errno(errno));
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return core::fail(core::AppError::io_errno(err));
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
    }
    ::execvp(argv[0], const_cast<char* const*>(argv.data()));
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on a successful exec (close-on-exec) or carries exec's error.
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return core::fail(core::AppError::io_errno(err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return core::fail(core::AppError::io_errno(ECHILD));
  return {};
}

core::VoidResult LinuxSystem::open_url(const std::string& url) {
  const char* opener = std::getenv("KESTROVIA_URL_OPENER");
  return start_detached(opener && *opener ? opener : "xdg-open", url);
}

core::VoidResult LinuxSystem::clipboard_write_text(const std::string& text) {
  return clipboard_->clipboard_write_text(text);
}

namespace {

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
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  std::string uri = core::file_url(path);
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  bool shown = reply != nullptr;
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return shown;
}

}  // namespace

core::VoidResult LinuxSystem::reveal_file(const std::filesystem::path& path) {
  if (show_items_over_dbus(path)) return {};
  return System::reveal_file(path);
}

bool LinuxSystem::can_compose_email() const { return on_path(mail_composer()); }

core::VoidResult LinuxSystem::compose_email(const std::filesystem::path& attachment) {
  return start_detached(std::vector<std::string>{mail_composer(), "--attach", attachment.string()});
}

}  // namespace kestrovia::platform
