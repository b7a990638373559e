/*
 * Finds the kestrovia-mcp program beside the running executable and packs a desktop-extension
 * bundle that launches it. install_desktop_extension writes a manifest and a launcher script into
 * a private work folder and zips them. It then moves the zip into the cache's ai-assistants folder
 * and asks the desktop to open it. The work folder is removed on every return, after the bundle
 * has left it.
 */
#include "ai_bridge/desktop_extension.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/text.h"
#include "core/json.h"
#include "core/spawn.h"
#include "host/app.h"

namespace kestrovia::ai_bridge {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCannotPrepare = "Could not prepare the desktop extension. Use Copy JSON instead.";

bool write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // The stream state after close reports a failed write as well as a failed flush.
  return static_cast<bool>(out);
}

// Runs /usr/bin/zip in `folder` with its output dropped; true when it ends with status 0.
bool zip_bundle(const fs::path& folder, const fs::path& bundle) {
  core::SpawnOptions options;
  options.working_folder = folder;
  options.null_output = true;
  options.null_errors = true;
  // Running inside the work folder makes the archive hold the two relative entry names rather than
  // absolute paths.
  auto pid = core::spawn_program({"/usr/bin/zip", "-q", bundle.string(), "manifest.json", "server/launch.sh"}, options);
  if (!pid) return false;
  auto status = core::wait_program(*pid);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string file_url(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Removes the work folder on every way out.
struct WorkFolder {
  fs::path path;
  ~WorkFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

core::Result<fs::path> running_executable() {
  std::error_code ec;
  // The kernel's link to the running binary gives its path with symlinks resolved.
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail(core::AppError::io(ec));
  return path;
}

core::Result<fs::path> connect_find_server(const fs::path& executable) {
  if (!executable.has_parent_path())
    return core::fail(core::AppError::invalid("Open the installed Kestrovia app first."));
  auto server = executable.parent_path() / "kestrovia-mcp";
  std::error_code ec;
  // is_regular_file follows symlinks; an error while reading the entry counts as missing.
  if (!fs::is_regular_file(server, ec)) {
    return core::fail(
        core::AppError::invalid("The assistant server is missing. Open the installed Kestrovia app, or reinstall it."));
  }
  return server;
}

std::string launcher_script(const std::string& server_path) {
  std::string quoted = "'";
  for (char c : server_path) {
    // Inside single quotes only the quote itself is special. Each quote closes the quoted text,
    // adds an escaped quote and reopens it, so it's becomes 'it'\''s'. exec replaces the shell,
    // and "$@" passes every argument on.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return "#!/bin/sh\nexec " + quoted + " \"$@\"\n";
}

std::string extension_manifest(const std::string& version) {
  Json manifest = Json::object();
  manifest["author"] = Json{{"name", "Kestrovia"}};
  manifest["compatibility"] = Json{{"platforms", Json::array({"linux"})}};
  manifest["description"] = "Screenshots and styled captures through Kestrovia on this PC.";
  manifest["display_name"] = "Kestrovia";
  manifest["manifest_version"] = "0.3";
  manifest["name"] = "kestrovia";
  Json config = Json::object();
  // ${__dirname} is written literally and not expanded here. The command is /bin/sh with the
  // script as its argument, so launch.sh needs no execute permission.
  config["args"] = Json::array({"${__dirname}/server/launch.sh"});
  config["command"] = "/bin/sh";
  Json server = Json::object();
  server["entry_point"] = "server/launch.sh";
  server["mcp_config"] = std::move(config);
  server["type"] = "binary";
  manifest["server"] = std::move(server);
  manifest["version"] = version;
  return manifest.dump(2);
}

core::VoidResult install_desktop_extension(host::App& app, const std::string& version, const fs::path& server) {
  if (app.paths.cache_dir.empty()) return core::fail(core::AppError::shell("the cache folder is unknown"));
  fs::path folder = app.paths.cache_dir / "ai-assistants";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::fail(core::AppError::io(ec));
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The work folder is named from the process id plus wall-clock nanoseconds, clamped at zero for
  // a clock before the epoch. mkdir fails if the folder already exists, so no existing folder is
  // reused, and mode 0700 keeps it to this user.
  fs::path work_path = folder / ("mcpb-" + std::to_string(::getpid()) + "-" + std::to_string(nanos < 0 ? 0 : nanos));
  if (::mkdir(work_path.c_str(), 0700) != 0) return core::fail(core::AppError::io_errno(errno));
  WorkFolder work{work_path};

  if (!write_text(work.path / "manifest.json", extension_manifest(version))) {
    return core::fail(core::AppError::invalid(kCannotPrepare));
  }
  fs::create_directories(work.path / "server", ec);
  // A server path that is not valid UTF-8 is converted lossily before it goes into the script.
  if (ec || !write_text(work.path / "server/launch.sh", launcher_script(common::utf8_lossy(server.string())))) {
    return core::fail(core::AppError::invalid(kCannotPrepare));
  }
  if (!zip_bundle(work.path, work.path / "kestrovia.mcpb")) return core::fail(core::AppError::invalid(kCannotPrepare));
  fs::path bundle = folder / "kestrovia.mcpb";
  // The finished zip replaces any earlier bundle in a single rename within the same folder tree.
  fs::rename(work.path / "kestrovia.mcpb", bundle, ec);
  if (ec) return core::fail(core::AppError::io(ec));
  if (!app.platform.system || !app.platform.system->open_url(file_url(bundle))) {
    return core::fail(
        core::AppError::invalid("Open Claude Desktop and install the extension, or use Copy JSON instead."));
  }
  return {};
}

}  // namespace kestrovia::ai_bridge
