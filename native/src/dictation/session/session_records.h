// The dictation pipeline's records kept in AppState. Only the pipeline reads and writes their
// contents.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/audio/recorder_state.h"
#include "engines/parakeet/streaming_session.h"
#include "util/bounded_channel.h"

namespace kelo::dictation {

// The window that had the focus when the session started.
struct TypingTarget {
  std::optional<std::uint64_t> window;
  std::optional<std::uint64_t> root_window;
  std::uint32_t process_id = 0;
};

// The session starts between their claim and the end of their recorder start. A stop that comes
// in that time finds no recorder of its session yet; it marks the start instead, which then
// finishes the stop once its recorder runs. Kept per generation: a press after the release can
// claim a newer session before the older start returns, and must not erase the older one's mark.
struct StartHandOff {
  struct Start {
    std::uint64_t generation = 0;
    bool stopped = false;  // that session was stopped (not cancelled) meanwhile
    // What the stop read of the session's mirrors: a newer start resets them before this one ends.
    std::string layout_language;
    std::string selected_text;
  };
  std::vector<Start> starting;

  Start* find(std::uint64_t generation) {
    for (auto& start : starting) {
      if (start.generation == generation) return &start;
    }
    return nullptr;
  }
  // Removes the start of this generation and gives it back.
  std::optional<Start> take(std::uint64_t generation) {
    std::optional<Start> taken;
    std::erase_if(starting, [&](Start& start) {
      if (start.generation != generation) return false;
      taken = std::move(start);
      return true;
    });
    return taken;
  }
};

// What live preview has typed into the target so far.
struct LiveTextState {
  std::string text;
};

// The one result of a live Parakeet streaming run, sent by the worker as its last act.
using StreamingResult = engines::StreamingResult;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// A new shared stop flag holding false.
inline StopFlag new_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The handle of a session's live Parakeet streaming worker. Moved, never copied: whoever takes it
// out of the session state owns the worker's result.
struct StreamingSession {
  util::Receiver<StreamingResult> result_receiver;  // capacity 1, one result per run
  StopFlag stop_flag;                               // set: the worker ends; it holds a second one
  std::uint64_t generation = 0;                     // the session that started the worker

  void stop() const {
    if (stop_flag) stop_flag->store(true);
  }
};

}  // namespace kelo::dictation
