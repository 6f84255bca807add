// The dictation pipeline's part of the managed state: the current session and what it has typed.
// Each datum sits behind its own named lock or is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "dictation/session/session_records.h"
#include "util/guarded.h"

namespace kelo::dictation {

struct SessionState {
  explicit SessionState(bool toggle_enabled) : toggle_mode(toggle_enabled) {}
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  util::Guarded<std::string> selected_text{"selected_text"};
  util::Guarded<LiveTextState> typed_so_far{"live-text"};
  util::Guarded<std::string> selected_language{"selected-language"};
  util::Guarded<TypingTarget> start_window{"start_window"};
  util::Guarded<RecorderState> recorder{"recorder"};
  std::atomic<bool> recorder_start_in_progress{false};
  util::Guarded<MicMeterStopToken> mic_meter{"mic meter"};
  util::Guarded<std::optional<std::chrono::steady_clock::time_point>> recording_started_at{
      "recording_started_at"};
  std::atomic<std::uint64_t> session_generation{0};
  util::Guarded<std::optional<StreamingSession>> streaming_session{"streaming_session"};
  util::Lock clipboard_guard{"clipboard_guard"};
  // A session start's "recording" and an older session's overlay requests reach the page in the
  // order their generation check saw.
  util::Lock overlay_order{"overlay_order"};
  // Escape is armed and disarmed under this lock, each time only for the current session, so a
  // start that is overtaken by its stop or cancel never leaves it armed.
  util::Lock escape_arming{"escape_arming"};
  util::Guarded<StartHandOff> start_handoff{"start_handoff"};
  // A new session takes its generation and clears the edit mark under this lock; typing marks its
  // target edited under it only while its session is still the current one.
  util::Lock edit_marking{"edit_marking"};
  std::atomic<bool> is_recording{false};
  std::atomic<bool> toggle_mode;
  std::atomic<bool> physical_input_detected{false};
  std::atomic<bool> live_typing_active{false};
  std::atomic<bool> toggle_latched{false};
  std::atomic<bool> ignore_next_release{false};
};

// Marks the target of `generation` as edited (its typing stops for good); false, marking
// nothing, once a newer session has begun: the mark would be that one's.
inline bool mark_target_edited(SessionState& state, std::uint64_t generation) {
  auto marking = state.edit_marking.lock();
  if (state.session_generation.load() != generation) return false;
  state.physical_input_detected.store(true);
  return true;
}

}  // namespace kelo::dictation
