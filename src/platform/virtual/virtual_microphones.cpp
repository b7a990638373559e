/*
 * Simulates microphones whose streams run on the steady clock. The maker keeps its scripts
 * (devices, volumes, latencies, open failures) under its own mutex. State that meters and streams
 * also touch lives in a Shared block behind a second mutex, held through shared_ptr so that each
 * meter or stream keeps it alive. Opening a meter or stream registers its id in Shared and closing
 * it removes one entry; open_meters() and open_streams() report these entries. A stream hands out
 * buffer n once n+1 buffer times have passed since it opened, filling each sample from the signal
 * it copied at open.
 */
#include "platform/virtual/virtual_microphones.h"

#include <cmath>
#include <numbers>
#include <thread>

#include "platform/virtual/virtual_sound.h"

namespace kestrovia::platform {

namespace {

// Seconds since the steady clock's epoch. Buffer stamps and clock_now() both use this, so they
// compare directly.
double steady_seconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

class VirtualMeter : public MicrophoneMeter {
 public:
  VirtualMeter(std::shared_ptr<VirtualMicrophones::Shared> shared, std::string id)
      : shared_(std::move(shared)), id_(std::move(id)) {
    std::lock_guard lock(shared_->mutex);
    shared_->meters.insert(id_);
  }
  ~VirtualMeter() override {
    std::lock_guard lock(shared_->mutex);
    // Erases a single entry through find, so other meters open on the same id stay counted.
    shared_->meters.erase(shared_->meters.find(id_));
  }
  std::vector<ChannelLevel> levels() override {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->levels.find(id_);
    // With no levels set for the id, one level with the values -20 and -6 is reported.
    return it == shared_->levels.end() ? std::vector<ChannelLevel>{{-20.0f, -6.0f}} : it->second;
  }

 private:
  std::shared_ptr<VirtualMicrophones::Shared> shared_;
  std::string id_;
};

class VirtualStream : public MicrophoneStream {
 public:
  VirtualStream(std::shared_ptr<VirtualMicrophones::Shared> shared, std::string id)
      : shared_(std::move(shared)), id_(std::move(id)), opened_(std::chrono::steady_clock::now()) {
    std::lock_guard lock(shared_->mutex);
    shared_->streams.insert(id_);
    // Records the unplug count at open. Only unplugs made after this stream opened end it, so a
    // stream opened after an unplug runs normally.
    unplugged_ = shared_->unplugged[id_];
    // The signal is copied here, so a later set_signal affects only streams opened afterwards.
    signal_ = shared_->signal;
  }
  ~VirtualStream() override {
    std::lock_guard lock(shared_->mutex);
    shared_->streams.erase(shared_->streams.find(id_));
  }

  std::variant<MicrophoneBuffer, std::monostate, MicrophoneLost> next(
      std::chrono::steady_clock::time_point deadline) override {
    using namespace std::chrono;
    // 480 frames at 48 kHz give 0.01 s per buffer.
    const auto buffer_time = duration_cast<steady_clock::duration>(
        duration<double>(static_cast<double>(VirtualMicrophones::kBufferFrames) / VirtualMicrophones::kRate));
    // Buffer n is ready n+1 buffer times after opening; for example, index 2 is ready 30 ms after
    // open.
    const auto ready = opened_ + buffer_time * static_cast<long>(index_ + 1);
    // Waits in short steps so that an unplug is seen while waiting.
    while (true) {
      // Loss is checked first, so an unplug wins even over a buffer that is already due.
      if (lost()) return MicrophoneLost{"the device was disconnected"};
      const auto now = steady_clock::now();
      if (now >= ready && !stalled()) break;
      // A stalled or not-yet-ready stream returns the empty alternative at the deadline. index_
      // does not advance, so the next call tries the same buffer again.
      if (now >= deadline) return std::monostate{};
      std::this_thread::sleep_until(std::min({ready, deadline, now + milliseconds(5)}));
    }
    MicrophoneBuffer out;
    out.rate = VirtualMicrophones::kRate;
    out.channels = 1;
    // Time of the buffer's first frame: for index 2 this is the open time plus 0.02 s, and frame i
    // adds i/48000 s.
    const double start = steady_seconds(opened_) +
                         static_cast<double>(index_ * VirtualMicrophones::kBufferFrames) / VirtualMicrophones::kRate;
    out.time = start;
    out.samples.resize(VirtualMicrophones::kBufferFrames);
    for (int i = 0; i < VirtualMicrophones::kBufferFrames; ++i) {
      out.samples[i] = signal_(id_, start + static_cast<double>(i) / VirtualMicrophones::kRate);
    }
    ++index_;
    return out;
  }

  std::optional<double> clock_now() override { return steady_seconds(std::chrono::steady_clock::now()); }

 private:
  bool lost() {
    std::lock_guard lock(shared_->mutex);
    return shared_->unplugged[id_] != unplugged_;
  }
  bool stalled() {
    std::lock_guard lock(shared_->mutex);
    return shared_->stalled.contains(id_);
  }

  std::shared_ptr<VirtualMicrophones::Shared> shared_;
  std::string id_;
  std::chrono::steady_clock::time_point opened_;
  std::uint64_t index_ = 0;
  std::uint64_t unplugged_ = 0;
  VirtualMicrophones::Signal signal_;
};

}  // namespace

VirtualMicrophones::VirtualMicrophones(std::shared_ptr<CaptureDevices> devices) : devices_(std::move(devices)) {
  // The default signal looks up the device's place in the list for every sample; an id not in the
  // list uses place 0.
  set_signal([this](const std::string& id, double time) {
    std::size_t place = 0;
    std::shared_ptr<CaptureDevices> devices;
    {
      std::lock_guard lock(mutex_);
      // Copies the device-list pointer under the lock and queries it afterwards, so mutex_ is not
      // held during calls into CaptureDevices.
      devices = devices_;
    }
    if (devices) {
      auto list = devices->devices(DeviceKind::Microphone);
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].unique_id == id) place = i;
      }
    }
    // fmod keeps the sine's argument small; the time fed to the sine restarts at 0 each whole
    // second.
    return kVirtualToneLevel *
           static_cast<float>(std::sin(2 * std::numbers::pi * microphone_tone_hz(place) * std::fmod(time, 1.0)));
  });
}

void VirtualMicrophones::set_devices(std::shared_ptr<CaptureDevices> devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

void VirtualMicrophones::set_volume_script(const std::string& id, Volume volume) {
  std::lock_guard lock(mutex_);
  volumes_[id] = std::move(volume);
}

VirtualMicrophones::Volume VirtualMicrophones::volume_script(const std::string& id) {
  std::lock_guard lock(mutex_);
  return volumes_[id];
}

void VirtualMicrophones::set_levels(const std::string& id, std::vector<ChannelLevel> levels) {
  std::lock_guard lock(shared_->mutex);
  shared_->levels[id] = std::move(levels);
}

void VirtualMicrophones::set_latency(const std::string& id, std::optional<double> ms) {
  std::lock_guard lock(mutex_);
  latency_[id] = ms;
}

void VirtualMicrophones::set_open_failure(const std::string& id, std::optional<std::string> description) {
  std::lock_guard lock(mutex_);
  if (description) {
    open_failures_[id] = *description;
  } else {
    open_failures_.erase(id);
  }
}

void VirtualMicrophones::set_signal(Signal signal) {
  std::lock_guard lock(shared_->mutex);
  shared_->signal = std::move(signal);
}

void VirtualMicrophones::unplug(const std::string& id) {
  std::lock_guard lock(shared_->mutex);
  // Increments a count rather than setting a flag, so each unplug ends the streams that are
  // running when it happens.
  ++shared_->unplugged[id];
}

void VirtualMicrophones::set_stalled(const std::string& id, bool stalled) {
  std::lock_guard lock(shared_->mutex);
  if (stalled) {
    shared_->stalled.insert(id);
  } else {
    shared_->stalled.erase(id);
  }
}

std::multiset<std::string> VirtualMicrophones::open_meters() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->meters;
}

std::multiset<std::string> VirtualMicrophones::open_streams() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->streams;
}

std::optional<AudioDeviceId> VirtualMicrophones::input_device(const std::optional<std::string>& unique_id) {
  std::shared_ptr<CaptureDevices> devices;
  {
    std::lock_guard lock(mutex_);
    devices = devices_;
  }
  if (!devices) return std::nullopt;
  // With no id given, the list's default microphone is used.
  auto id = unique_id ? unique_id : devices->default_device(DeviceKind::Microphone);
  if (!id) return std::nullopt;
  auto list = devices->devices(DeviceKind::Microphone);
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Device numbers are list positions counted from 1, so the third microphone is 3 and 0 is
    // never returned.
    if (list[i].unique_id == *id) return static_cast<AudioDeviceId>(i + 1);
  }
  return std::nullopt;
}

std::optional<std::string> VirtualMicrophones::device_id(AudioDeviceId device) {
  std::shared_ptr<CaptureDevices> devices;
  {
    std::lock_guard lock(mutex_);
    devices = devices_;
  }
  if (!devices || device == 0) return std::nullopt;
  auto list = devices->devices(DeviceKind::Microphone);
  // Reverses input_device: 0 and any number past the end of the list give none.
  if (device > list.size()) return std::nullopt;
  return list[device - 1].unique_id;
}

bool VirtualMicrophones::has_volume(AudioDeviceId device, VolumeElement element) {
  auto id = device_id(device);
  if (!id) return false;
  std::lock_guard lock(mutex_);
  // operator[] creates a default Volume for an unscripted device, so element 0 reads 1.0 and every
  // other element is absent.
  return volumes_[*id].values.contains(element);
}

std::optional<float> VirtualMicrophones::volume(AudioDeviceId device, VolumeElement element) {
  auto id = device_id(device);
  if (!id) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto& v = volumes_[*id].values;
  auto it = v.find(element);
  return it == v.end() ? std::nullopt : it->second;
}

std::optional<bool> VirtualMicrophones::volume_settable(AudioDeviceId device, VolumeElement element) {
  auto id = device_id(device);
  if (!id) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto& v = volumes_[*id];
  if (!v.values.contains(element)) return std::nullopt;
  // An element without a volume is reported as unknown (none) rather than as not settable.
  return !v.not_settable.contains(element);
}

std::int32_t VirtualMicrophones::set_volume(AudioDeviceId device, VolumeElement element, float volume) {
  auto id = device_id(device);
  // Returns -1 for a device number that matches no microphone.
  if (!id) return -1;
  std::lock_guard lock(mutex_);
  auto& v = volumes_[*id];
  // A nonzero scripted status is returned and the value is left unchanged.
  if (v.write_status != 0) return v.write_status;
  v.values[element] = volume;
  return 0;
}

std::optional<double> VirtualMicrophones::input_latency_ms(const std::string& id) {
  if (!input_device(id)) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = latency_.find(id);
  // Unknown devices report none. A known device with no script reports 0 ms, and set_latency with
  // none makes it report none.
  return it == latency_.end() ? std::optional<double>(0.0) : it->second;
}

core::Result<std::unique_ptr<MicrophoneMeter>> VirtualMicrophones::open_meter(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = open_failures_.find(id); it != open_failures_.end()) {
      // Only a scripted failure stops the open; the id is not checked against the device list.
      return core::fail(core::AppError::capture(it->second));
    }
  }
  // Constructed outside mutex_; the constructor takes the Shared mutex to register itself.
  return std::unique_ptr<MicrophoneMeter>(new VirtualMeter(shared_, id));
}

core::Result<std::unique_ptr<MicrophoneStream>> VirtualMicrophones::open_stream(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = open_failures_.find(id); it != open_failures_.end()) {
      return core::fail(core::AppError::capture(it->second));
    }
  }
  return std::unique_ptr<MicrophoneStream>(new VirtualStream(shared_, id));
}

}  // namespace kestrovia::platform
