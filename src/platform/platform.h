#pragma once

#include <memory>

#include "platform/appearance.h"
#include "platform/audio.h"
#include "platform/confirm.h"
#include "platform/desktop_words.h"
#include "platform/global_shortcuts.h"
#include "platform/idle_sleep.h"
#include "platform/input.h"
#include "platform/keychain.h"
#include "platform/login_item.h"
#include "platform/microphone.h"
#include "platform/notifications.h"
#include "platform/permissions.h"
#include "platform/screen.h"
#include "platform/screenshot_keys.h"
#include "platform/system.h"

namespace kestrovia::platform {

// The operating-system facilities the features use, as one bundle of interfaces.
struct Platform {
  std::shared_ptr<Screen> screen;
  std::shared_ptr<ScreenCapture> capture;
  std::shared_ptr<Input> input;
  std::shared_ptr<System> system;
  std::shared_ptr<Keychain> keychain = nullptr;
  std::shared_ptr<Permissions> permissions;
  std::shared_ptr<Appearance> appearance;
  std::shared_ptr<LoginItem> login_item;
  std::shared_ptr<CaptureDevices> devices;  // microphones and cameras
  std::shared_ptr<Microphones> microphones;  // input volume, meters and capture of the microphones
  std::shared_ptr<SoundOutput> sound;       // short sounds the application plays itself
  std::shared_ptr<Notifications> notifications;
  std::shared_ptr<GlobalShortcuts> global_shortcuts;
  std::shared_ptr<ScreenshotKeys> screenshot_keys;
  std::shared_ptr<ConfirmPrompt> confirm = nullptr;  // none: no question can be put to the person
  std::shared_ptr<IdleSleep> idle_sleep;  // held off while publishing works in the background
  const DesktopWords* words = &kVirtualDesktopWords;  // the names a person reads for the desktop's things
};

}  // namespace kestrovia::platform
