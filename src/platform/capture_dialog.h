#pragma once

#include <atomic>

// The desktop's own dialog that a capture call waits on: a Wayland desktop's screen-sharing dialog shows
// while the portal's request waits for the person, and the session it approves starts after it. The person
// may take minutes, so while one is open the bounded waits on the capture facility (which give up after
// seconds) wait for the person instead; the portal's requests and the session's start have bounds of their
// own.
namespace kestrovia::platform {

inline std::atomic<int> g_capture_dialogs_open{0};

// Marks a capture dialog open for as long as it lives.
class CaptureDialogOpen {
 public:
  CaptureDialogOpen() { g_capture_dialogs_open.fetch_add(1); }
  ~CaptureDialogOpen() { g_capture_dialogs_open.fetch_sub(1); }
  CaptureDialogOpen(const CaptureDialogOpen&) = delete;
  CaptureDialogOpen& operator=(const CaptureDialogOpen&) = delete;
};

inline bool capture_dialog_open() {
  return g_capture_dialogs_open.load() > 0;
}

}  // namespace kestrovia::platform
