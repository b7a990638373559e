#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/app_error.h"
#include "platform/global_shortcuts.h"

namespace kestrovia::platform {

// Global shortcuts of a Wayland session, where no application may grab keys for itself.
//
// When the desktop portal offers org.freedesktop.portal.GlobalShortcuts (its `version` readable), one
// session binds the described actions by id, each with its keys as the portal's preferred trigger; the
// person confirms them in the desktop's dialog, and the desktop may give an action other keys. A grab then
// listens for the Activated and Deactivated signals of the action its keys name: the handler hears a press
// and a release. Signals count only from the portal's own unique name and for this session.
//
// Without that interface (or without a session bus) the desktop's own custom shortcuts can run
// `kestrovia --shortcut ACTION`, which the second launch hands to the running copy: every grab is
// accepted and hears nothing by itself.
//
// The bus is reached on the `portal-keys` thread of its own, from its first use on: creating this waits for
// nothing. A grab waits only for the first look at the portal: it is recorded at once and its action is bound
// on that thread, the grabs that come while the desktop's dialog is open joining the next bind, so a whole
// pass of grabs asks the person once. A refusal (the dialog declined or unanswered within its bound, a portal
// error) is logged; the action stays without keys, and the same keys are not asked for again until they
// change. Only a refusal known without asking the desktop fails the grab.
class PortalGlobalShortcuts : public GlobalShortcuts {
 public:
  struct Bounds {
    std::chrono::milliseconds dialog = std::chrono::minutes(2);  // BindShortcuts, which may show a dialog
    std::chrono::milliseconds call = std::chrono::seconds(10);   // CreateSession, ListShortcuts
  };
  static std::shared_ptr<PortalGlobalShortcuts> open(Bounds bounds);
  static std::shared_ptr<PortalGlobalShortcuts> open() { return open(Bounds{}); }
  ~PortalGlobalShortcuts() override;

  core::VoidResult grab(const Accelerator& keys, std::function<void(bool pressed)> on_key) override;
  void release(const Accelerator& keys) override;
  // Waits for the first look at the portal when it has not ended yet.
  ShortcutDelivery delivery() const override;
  void describe(const std::vector<NamedShortcut>& shortcuts) override;
  // False while the desktop has not (yet) bound the action; always false without the portal, where the
  // desktop's own shortcuts, if any, run the command unseen.
  bool keys_given(std::string_view id) const override;

  struct Impl;

 private:
  explicit PortalGlobalShortcuts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The keys as the freedesktop shortcuts text the portal takes ("CTRL+ALT+LOGO+s"): the modifiers CTRL, ALT,
// SHIFT, LOGO, then the key's xkb keysym name. Empty for a key code without one.
std::string portal_trigger(const Accelerator& keys);

}  // namespace kestrovia::platform
