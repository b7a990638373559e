/*
 * Scripted permissions: setters fix what each check reports, and request methods count prompts and
 * answer according to the Prompt mode. Under Grant or Deny, a capture or speech request stores the
 * result and calls its callback at once. Under Pending, it queues the callback and wakes
 * wait_pending(); answer_pending() later decides every queued request together. All state sits
 * behind one mutex, and callbacks always run after the mutex is released.
 */
#include "platform/virtual/virtual_permissions.h"

#include "platform/linux/settings_opener.h"

namespace kestrovia::platform {

namespace {
// The stored states are plain ints, so speech and capture share these two values.
constexpr int kAuthorized = static_cast<int>(CaptureAuthorization::Authorized);
constexpr int kDenied = static_cast<int>(CaptureAuthorization::Denied);
}  // namespace

// The settings opener starts out taken from the environment; set_settings_opener replaces it.
VirtualPermissions::VirtualPermissions() : opener_(settings_opener_from_environment()) {}

void VirtualPermissions::set_screen(bool granted) {
  std::lock_guard lock(mutex_);
  screen_ = granted;
}

void VirtualPermissions::set_accessibility(bool trusted) {
  std::lock_guard lock(mutex_);
  accessibility_ = trusted;
}

void VirtualPermissions::set_input_monitoring(bool granted) {
  std::lock_guard lock(mutex_);
  listen_ = granted;
}

void VirtualPermissions::set_screen_request(std::optional<bool> answer) {
  std::lock_guard lock(mutex_);
  screen_request_ = answer;
}

void VirtualPermissions::set_input_monitoring_request(std::optional<bool> answer) {
  std::lock_guard lock(mutex_);
  listen_request_ = answer;
}

void VirtualPermissions::set_capture(MediaType type, std::optional<int> authorization) {
  // Any type other than Video writes the audio state.
  std::lock_guard lock(mutex_);
  (type == MediaType::Video ? video_ : audio_) = authorization;
}

void VirtualPermissions::set_speech(std::optional<int> authorization) {
  std::lock_guard lock(mutex_);
  speech_ = authorization;
}

void VirtualPermissions::set_prompt(Prompt prompt) {
  std::lock_guard lock(mutex_);
  prompt_ = prompt;
}

void VirtualPermissions::set_settings_opener(std::string program) {
  std::lock_guard lock(mutex_);
  opener_ = std::move(program);
}

void VirtualPermissions::answer_pending(bool granted) {
  std::vector<Open> open;
  {
    std::lock_guard lock(mutex_);
    // Takes every queued request at once, so requests queued by the callbacks below wait for the
    // next call.
    open.swap(pending_);
    for (const auto& o : open) {
      int state = granted ? kAuthorized : kDenied;
      // A queued entry with no media type is a speech request.
      if (!o.type) {
        speech_ = state;
      } else {
        (*o.type == MediaType::Video ? video_ : audio_) = state;
      }
    }
  }
  // Outside the lock: an answer may call straight back into the provider.
  for (auto& o : open) o.done(granted);
}

bool VirtualPermissions::wait_pending(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns true once at least `count` requests are queued, or false if the timeout passes first.
  // Answering empties the queue, so counts start again from zero.
  return prompted_.wait_for(lock, timeout, [&] { return pending_.size() >= count; });
}

int VirtualPermissions::capture_prompts(MediaType type) const {
  std::lock_guard lock(mutex_);
  return type == MediaType::Video ? video_prompts_ : audio_prompts_;
}

int VirtualPermissions::accessibility_prompts() const {
  std::lock_guard lock(mutex_);
  return accessibility_prompts_;
}

int VirtualPermissions::screen_requests() const {
  std::lock_guard lock(mutex_);
  return screen_requests_;
}

int VirtualPermissions::input_monitoring_requests() const {
  std::lock_guard lock(mutex_);
  return listen_requests_;
}

bool VirtualPermissions::screen_capture_preflight() {
  std::lock_guard lock(mutex_);
  return screen_;
}

bool VirtualPermissions::accessibility_trusted() {
  std::lock_guard lock(mutex_);
  return accessibility_;
}

bool VirtualPermissions::listen_event_preflight() {
  std::lock_guard lock(mutex_);
  return listen_;
}

bool VirtualPermissions::screen_capture_request() {
  std::lock_guard lock(mutex_);
  ++screen_requests_;
  // A scripted answer is reported without changing screen_; with no scripted answer, the current
  // state is reported.
  return screen_request_.value_or(screen_);
}

bool VirtualPermissions::accessibility_trusted_with_prompt() {
  std::lock_guard lock(mutex_);
  // Counts a prompt only when not already trusted; the request never grants trust.
  if (!accessibility_) ++accessibility_prompts_;
  return accessibility_;
}

bool VirtualPermissions::listen_event_request() {
  std::lock_guard lock(mutex_);
  ++listen_requests_;
  return listen_request_.value_or(listen_);
}

std::optional<int> VirtualPermissions::capture_authorization(MediaType type) {
  std::lock_guard lock(mutex_);
  return type == MediaType::Video ? video_ : audio_;
}

void VirtualPermissions::request_capture_access(MediaType type, std::function<void(bool)> done) {
  Prompt prompt;
  {
    std::lock_guard lock(mutex_);
    // Counted before the mode is checked, so every mode counts a prompt.
    ++(type == MediaType::Video ? video_prompts_ : audio_prompts_);
    prompt = prompt_;
    auto& state = type == MediaType::Video ? video_ : audio_;
    if (prompt == Prompt::Grant) state = kAuthorized;
    if (prompt == Prompt::Deny) state = kDenied;
    if (prompt == Prompt::Pending) {
      pending_.push_back({type, std::move(done)});
      prompted_.notify_all();
    }
  }
  if (prompt == Prompt::Grant || prompt == Prompt::Deny) done(prompt == Prompt::Grant);
  // Dismiss: `done` goes out of scope here, released without being called.
}

std::optional<int> VirtualPermissions::speech_authorization() {
  std::lock_guard lock(mutex_);
  return speech_;
}

void VirtualPermissions::request_speech_authorization(std::function<void(int)> done) {
  Prompt prompt;
  {
    std::lock_guard lock(mutex_);
    prompt = prompt_;
    if (prompt == Prompt::Grant) speech_ = kAuthorized;
    if (prompt == Prompt::Deny) speech_ = kDenied;
    if (prompt == Prompt::Pending) {
      pending_.push_back(
          {std::nullopt, [done = std::move(done)](bool granted) { done(granted ? kAuthorized : kDenied); }});
      prompted_.notify_all();
    }
  }
  if (prompt == Prompt::Grant || prompt == Prompt::Deny) done(prompt == Prompt::Grant ? kAuthorized : kDenied);
}

core::Result<bool> VirtualPermissions::open_settings(const std::string& address) {
  std::string program;
  {
    std::lock_guard lock(mutex_);
    program = opener_;
  }
  // The program is copied under the lock and run outside it, so waiting for the program does not
  // block other calls.
  return run_and_wait(program, address);
}

}  // namespace kestrovia::platform
