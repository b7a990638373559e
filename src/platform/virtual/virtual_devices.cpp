/*
 * Supplies capture device lists and a sound output that exist only in memory, so the application
 * can run without real hardware. VirtualDevices keeps one device list and one default id per kind
 * behind a single mutex. Its setters replace an entry whole, and its getters return copies.
 * VirtualSound appends a Played record for each prepare into a Shared block that it and every
 * playback it hands out hold through shared_ptr. A playback marks its own record by index, and the
 * block stays alive as long as any playback does.
 */
#include "platform/virtual/virtual_devices.h"

namespace kestrovia::platform {

// ---- devices ----------------------------------------------------------------------------------------

VirtualDevices::VirtualDevices() {
  devices_[DeviceKind::Microphone] = {{std::string(kMicrophoneId), "Virtual Microphone", {}}};
  devices_[DeviceKind::Camera] = {{std::string(kCameraId), "Virtual Camera", {{640, 480}, {1280, 720}}}};
  defaults_[DeviceKind::Microphone] = std::string(kMicrophoneId);
  defaults_[DeviceKind::Camera] = std::string(kCameraId);
}

void VirtualDevices::set_devices(DeviceKind kind, std::vector<CaptureDeviceInfo> devices) {
  std::lock_guard lock(mutex_);
  devices_[kind] = std::move(devices);
}

void VirtualDevices::set_default(DeviceKind kind, std::optional<std::string> unique_id) {
  std::lock_guard lock(mutex_);
  defaults_[kind] = std::move(unique_id);
}

std::vector<CaptureDeviceInfo> VirtualDevices::devices(DeviceKind kind) {
  std::lock_guard lock(mutex_);
  // operator[] inserts an empty list for a kind that was never set, so such a kind yields no
  // devices; that insertion is why the getter cannot be const.
  return devices_[kind];
}

std::optional<std::string> VirtualDevices::default_device(DeviceKind kind) {
  std::lock_guard lock(mutex_);
  // A kind that was never set gets a nullopt entry inserted here and reports no default.
  return defaults_[kind];
}

// ---- sound ------------------------------------------------------------------------------------------

class VirtualPlayback : public SoundPlayback {
 public:
  VirtualPlayback(std::shared_ptr<VirtualSound::Shared> shared, std::size_t index)
      : shared_(std::move(shared)), index_(index) {}
  // Destruction always marks the record stopped, so a test sees stopped even when stop was never
  // called; calling stop twice just sets the flag again.
  ~VirtualPlayback() override { stop(); }

  void play() override {
    std::lock_guard lock(shared_->mutex);
    // Records are only appended in prepare, so the index given at construction keeps naming the
    // same record.
    shared_->played[index_].played = true;
  }

  void stop() override {
    std::lock_guard lock(shared_->mutex);
    shared_->played[index_].stopped = true;
  }

 private:
  std::shared_ptr<VirtualSound::Shared> shared_;
  std::size_t index_;
};

void VirtualSound::set_failure(std::optional<std::string> description) {
  std::lock_guard lock(shared_->mutex);
  // failure_ is guarded by the shared mutex because prepare reads it under that same lock.
  failure_ = std::move(description);
}

std::vector<VirtualSound::Played> VirtualSound::played() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->played;
}

core::Result<std::unique_ptr<SoundPlayback>> VirtualSound::prepare(std::shared_ptr<const SoundClip> clip,
                                                                   std::vector<std::uint64_t> offsets) {
  std::lock_guard lock(shared_->mutex);
  // A failed prepare records nothing, so played() does not grow.
  if (failure_) return core::fail(core::AppError::io(*failure_));
  shared_->played.push_back(
      Played{clip->sample_rate, clip->channels, clip->frames(), std::move(offsets), false, false});
  // The index is taken under the lock right after the push, so it names this clip's record; the
  // third prepare gets index 2.
  return std::unique_ptr<SoundPlayback>(std::make_unique<VirtualPlayback>(shared_, shared_->played.size() - 1));
}

}  // namespace kestrovia::platform
