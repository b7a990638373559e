#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/audio.h"

namespace kestrovia::platform {

// Short sounds through PulseAudio: each prepared sound is a playback stream of its own on the default
// sink, connected corked with the clip written at its offsets, and uncorked by play(). The server is the
// one the environment names (PULSE_SERVER, else the user's own); nothing is spawned.
class PulseSound : public SoundOutput {
 public:
  // A sound output when a server answers within `limit`; the refusal says why not.
  static core::Result<std::shared_ptr<PulseSound>> connect(
      std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

  // Fails with the server's description when the stream cannot start (no server, a format it refuses).
  core::Result<std::unique_ptr<SoundPlayback>> prepare(std::shared_ptr<const SoundClip> clip,
                                                       std::vector<std::uint64_t> offsets) override;
};

// The real desktop's short sounds: PulseAudio when a server answers, else `fallback` (the virtual desktop's
// silent output, logged). The choice is made at the first sound, so that start-up never waits on a server
// that is slow to answer.
class DesktopSound : public SoundOutput {
 public:
  explicit DesktopSound(std::shared_ptr<SoundOutput> fallback) : fallback_(std::move(fallback)) {}

  core::Result<std::unique_ptr<SoundPlayback>> prepare(std::shared_ptr<const SoundClip> clip,
                                                       std::vector<std::uint64_t> offsets) override;
  // What plays the sounds: none until the first sound was prepared.
  std::shared_ptr<SoundOutput> chosen() const;

 private:
  const std::shared_ptr<SoundOutput> fallback_;
  mutable std::mutex mutex_;
  std::shared_ptr<SoundOutput> chosen_;  // under mutex_
};

}  // namespace kestrovia::platform
