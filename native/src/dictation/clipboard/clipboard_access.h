// The clipboard as the pipeline reaches it: the platform's selections and the pauses of the
// clipboard sequences. Start-up registers one with the application handle; the pipeline's clipboard
// code looks it up there.
#pragma once

#include <chrono>
#include <memory>

#include "core/app_handle.h"
#include "platform/clipboard.h"

namespace kelo::dictation {

struct ClipboardTiming {
  // A restore that cannot write tries this often, pausing between tries (also after the last).
  int restore_attempts = 5;
  std::chrono::milliseconds restore_pause{25};
  // Between the paste chord and the restore: time for the target to fetch the pasted text.
  std::chrono::milliseconds paste_settle{400};
};

struct ClipboardAccess {
  std::shared_ptr<platform::Clipboard> clipboard;
  ClipboardTiming timing;
};

// The registered clipboard, or null before start-up registered one.
inline std::shared_ptr<ClipboardAccess> clipboard_access(const core::AppHandle& app) {
  return app.try_state<ClipboardAccess>();
}

}  // namespace kelo::dictation
