/*
 * Answers the capture and speech permission queries on Linux. The camera's answer comes from
 * whether the V4L2 nodes under `dev_` refuse access, and the microphone's from a probe of the
 * sound server. The microphone answer is cached with its time under `mutex_`. Speech is always
 * authorized.
 */
#include "platform/linux/linux_permissions.h"

#include "platform/linux/pulse_audio.h"
#include "platform/linux/settings_opener.h"
#include "platform/linux/v4l2_devices.h"

namespace kestrovia::platform {

namespace {

// The interface reports authorization as plain ints, so the two answers used here are the enum's
// values cast once.
constexpr int kDenied = static_cast<int>(CaptureAuthorization::Denied);
constexpr int kAuthorized = static_cast<int>(CaptureAuthorization::Authorized);

}  // namespace

LinuxPermissions::LinuxPermissions(std::filesystem::path dev) : dev_(std::move(dev)) {}

std::optional<int> LinuxPermissions::capture_authorization(MediaType type) {
  if (type == MediaType::Video) return v4l2_access(dev_) == DeviceAccess::Refused ? kDenied : kAuthorized;
  return microphone_authorization();
}

int LinuxPermissions::microphone_authorization() {
  constexpr auto kKept = std::chrono::seconds(5);
  constexpr auto kLimit = std::chrono::milliseconds(300);
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // A cached answer is reused for five seconds from its probe: probed at t=0, a call at t=4.9 s
  // reuses it and one at t=5 s probes again. The lock stays held across the probe, so concurrent
  // callers wait for one probe.
  if (microphone_ && now - microphone_->first < kKept) return microphone_->second;
  // No sound server at all refuses nobody: there is simply no microphone to record.
  auto reached = pulse::probe(kLimit);
  // Only a failure of kind Permission denies; success or any other failure authorizes.
  const int answer = !reached && reached.error().kind == core::ErrorKind::Permission ? kDenied : kAuthorized;
  microphone_ = {now, answer};
  return answer;
}

void LinuxPermissions::request_capture_access(MediaType type, std::function<void(bool)> done) {
  // Goes through capture_authorization so a request shares the microphone cache with status
  // queries.
  const bool granted = capture_authorization(type) == kAuthorized;
  if (done) done(granted);
}

std::optional<int> LinuxPermissions::speech_authorization() {
  return kAuthorized;
}

void LinuxPermissions::request_speech_authorization(std::function<void(int)> done) {
  if (done) done(kAuthorized);
}

core::Result<bool> LinuxPermissions::open_settings(const std::string& address) {
  return run_and_wait(settings_opener_from_environment(), address);
}

}  // namespace kestrovia::platform
