/*
 * Decides whether the running program lives in a lasting place. If it does, and the enabled login
 * item's entry does not yet mention it, the item is asked to write itself again. Paths are
 * compared component by component after lexical normalisation.
 */
#include "shell/login_item.h"

#include "core/fs.h"
#include "core/log.h"

namespace kestrovia::shell {

namespace {
constexpr const char* kTarget = "kestrovia_lib::login_item";
}  // namespace

bool path_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  auto p = path.begin();
  // Example: folder "/tmp/" splits into "/", "tmp" and an empty last part, so "/tmp/x" is inside
  // it. "/tmpfoo/x" fails at "tmpfoo".
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // A trailing separator leaves an empty last component, which every path matches.
    if (f->empty() && std::next(f) == folder.end()) return true;
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

bool lasting_place(const std::filesystem::path& program, const std::filesystem::path& temp_dir) {
  auto p = program.lexically_normal();
  return !path_inside(p, temp_dir.lexically_normal()) && !path_inside(p, "/private/tmp") && !path_inside(p, "/tmp");
}

void login_item_repoint(host::App& app) {
  auto& item = app.platform.login_item;
  if (!item) return;
  auto program = item->program();
  if (!program) return;

  std::error_code ec;
  // Links are resolved where possible; if that fails, the temporary folder is used as given.
  std::filesystem::path temp = std::filesystem::canonical(app.paths.temp_dir, ec);
  if (ec) temp = app.paths.temp_dir;
  if (!lasting_place(*program, temp)) return;

  auto enabled = item->is_enabled();
  // Returns when the item is off, and also when its state cannot be read.
  if (!enabled || !*enabled) return;

  std::string entry;
  if (auto path = item->entry_path(); !path.empty()) {
    // An absent or unreadable entry file is searched as empty text.
    if (auto text = core::read_file(path)) entry = std::move(*text);
  }
  if (auto check = item->check_text(*program); check && entry.find(*check) != std::string::npos) return;

  if (auto rewritten = item->enable(); !rewritten) {
    core::log_warn(kTarget, "login item: could not point it at {}: {}", program->string(), rewritten.error().message);
  }
}

}  // namespace kestrovia::shell
