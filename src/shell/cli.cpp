/*
 * Reads the launch's command line into a CommandLine, or into an exit code for a launch that ends
 * at once, and holds the usage text shown for help and after errors. parse_command_line walks argv
 * once from index 1. Plain words, a lone "-" and everything after "--" go into args in order,
 * "--headless-ipc" moves into ipc_path, and "--shortcut" is kept as two arguments. Help and
 * version print to standard output and end with 0; each refusal prints its reason and the usage to
 * standard error and ends with 2.
 */
#include "shell/cli.h"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "config/app_config.h"

namespace kestrovia::shell {

std::string usage_text() {
  // The text ends with a newline, so the refusal's output also ends on a fresh line.
  return R"(Usage: kestrovia [OPTION]... [FILE]...
Kestrovia takes screenshots, records the screen and keeps the captures in a library.
Only one copy runs for a user: a second launch hands its options and files to the running copy.

Options:
  --background          start without opening the home window (as the login item does)
  --headless            use no windows, even when a display is set; pages are clients of the IPC socket
  --headless-ipc PATH   listen on a Unix socket at PATH for page calls from scripts and tests
  --shortcut ACTION     run a shortcut's action in the running copy (for the desktop's own shortcuts)
  --help                print this help and exit
  --version             print the version and exit

Environment:
  DISPLAY                      the X server whose desktop Kestrovia captures and shows its windows on
  KESTROVIA_VIRTUAL_DESKTOP    a JSON file describing a virtual desktop to use instead of the real one
  KESTROVIA_SETTINGS_OPENER    the program that opens the desktop's privacy settings (default xdg-open)
  KESTROVIA_URL_OPENER         the program that opens web addresses (default xdg-open)
  KESTROVIA_MAIL_COMPOSER      the program that writes an e-mail with a capture (default xdg-email)
  KESTROVIA_SCROLL_SPEED       Auto-Scroll's rate in area heights a second
  KESTROVIA_WEB_SERVICE        another web service for updates, wallpapers and models
  KESTROVIA_UPDATE_PUBKEY      the minisign public key updates are checked with (builds with tests only)
  KESTROVIA_INSTALL_ROOT       the prefix an update installs into
  KESTROVIA_WALLPAPER_LISTS    a JSON file listing another service's wallpaper copies
  KESTROVIA_ENDPOINTS          a JSON file mapping the publishing services' addresses
  KESTROVIA_PUBLISH_SCRIPTED   a scripted publishing target, for scripts and tests

Files: settings and data under $XDG_DATA_HOME/com.kestrovia.desktop, the log under
$XDG_STATE_HOME/com.kestrovia.desktop/logs.
)";
}

ParsedCommandLine parse_command_line(int argc, char** argv) {
  // Every refusal leaves options empty, so the caller reads only the exit code.
  auto refuse = [](const std::string& why) {
    std::fprintf(stderr, "kestrovia: %s\n\n%s", why.c_str(), usage_text().c_str());
    return ParsedCommandLine{std::nullopt, 2};
  };
  CommandLine line;
  bool files_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A word that does not start with '-' is a file, and so are an empty argument and "-". Once
    // "--" has been seen every argument is, so "kestrovia -- --help" passes "--help" through as a
    // file.
    if (files_only || arg.empty() || arg.front() != '-' || arg == "-") {
      line.args.emplace_back(arg);
      continue;
    }
    // The "--" marker itself is not kept in args.
    if (arg == "--") {
      files_only = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage_text().c_str(), stdout);
      return {std::nullopt, 0};
    }
    if (arg == "--version") {
      std::fputs(fmt::format("Kestrovia {}\n", config::kVersion).c_str(), stdout);
      return {std::nullopt, 0};
    }
    // The next argument is taken as the path whatever it looks like, even one starting with '-'.
    // The path leaves args, so it is never handed to a running copy.
    if (arg == "--headless-ipc") {
      if (i + 1 >= argc) return refuse("--headless-ipc needs a path");
      line.ipc_path = argv[++i];
      continue;
    }
    if (arg.starts_with("--headless-ipc=")) {
      auto path = arg.substr(std::string_view("--headless-ipc=").size());
      if (path.empty()) return refuse("--headless-ipc needs a path");
      line.ipc_path = std::string(path);
      continue;
    }
    // Kept as two arguments, the form the running copy reads when a launch hands them over.
    if (arg == "--shortcut") {
      // An empty next argument is refused the same way as a missing one.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return refuse("--shortcut needs an action");
      line.args.emplace_back(arg);
      line.args.emplace_back(argv[++i]);
      continue;
    }
    // "--shortcut=area" becomes "--shortcut", "area", the same two entries as the split form.
    if (arg.starts_with("--shortcut=")) {
      auto action = arg.substr(std::string_view("--shortcut=").size());
      if (action.empty()) return refuse("--shortcut needs an action");
      line.args.emplace_back("--shortcut");
      line.args.emplace_back(action);
      continue;
    }
    // Kept in args because start-up looks for "--headless" there.
    if (arg == "--background" || arg == "--headless") {
      line.args.emplace_back(arg);
      continue;
    }
    // Any other word starting with '-' is refused, short options such as "-v" included.
    return refuse(fmt::format("unknown option {}", arg));
  }
  return {std::move(line), 0};
}

}  // namespace kestrovia::shell
