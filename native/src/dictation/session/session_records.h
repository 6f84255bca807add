// The dictation pipeline's records kept in AppState. Only the pipeline reads and writes their contents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dictation/audio/recorder_state.h"

namespace kelo::dictation {

// The window that had the focus when the session started.
struct TypingTarget {
  std::optional<std::uint64_t> window;
  std::optional<std::uint64_t> root_window;
  std::uint32_t process_id = 0;
};

// What live preview has typed into the target so far.
struct LiveTextState {
  std::string text;
};

// The handle of a session's live Parakeet streaming worker.
struct StreamingSession {};

}  // namespace kelo::dictation
