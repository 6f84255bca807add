// AppState: the one managed state. Everything that outlives a call but is not a setting: the current
// dictation session and the handles of the two resident local engines. Created once at setup, never
// replaced. Each datum sits behind its own named lock or is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "dictation/session/session_records.h"
#include "engines/support/server_records.h"
#include "util/guarded.h"

namespace kelo::app {

using Lock = util::Guarded<std::monostate>;  // a lock without data

struct AppState {
  explicit AppState(bool toggle_enabled) : toggle_mode(toggle_enabled) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // --- dictation session -------------------------------------------------------------------------
  util::Guarded<std::string> selected_text{"selected_text"};
  util::Guarded<dictation::LiveTextState> typed_so_far{"live-text"};
  util::Guarded<std::string> selected_language{"selected-language"};
  util::Guarded<dictation::TypingTarget> start_window{"start_window"};
  util::Guarded<dictation::RecorderState> recorder{"recorder"};
  std::atomic<bool> recorder_start_in_progress{false};
  util::Guarded<std::optional<std::chrono::steady_clock::time_point>> recording_started_at{
      "recording_started_at"};
  std::atomic<std::uint64_t> session_generation{0};
  util::Guarded<std::optional<dictation::StreamingSession>> streaming_session{"streaming_session"};
  Lock clipboard_guard{"clipboard_guard"};
  std::atomic<bool> is_recording{false};
  std::atomic<bool> toggle_mode;
  std::atomic<bool> physical_input_detected{false};
  std::atomic<bool> live_typing_active{false};
  std::atomic<bool> toggle_latched{false};
  std::atomic<bool> ignore_next_release{false};

  // --- engines (lifecycle lock first, then a slot lock; never the reverse) ---------------------------
  util::Guarded<std::optional<engines::ParakeetServer>> parakeet_server{"Parakeet server"};
  util::Guarded<std::optional<engines::EngineWatchdog>> parakeet_watchdog{"Parakeet watchdog"};
  Lock parakeet_lifecycle{"Parakeet lifecycle"};
  // 0 means "no server": nothing ever connects to a port that no server of ours holds.
  std::atomic<std::uint16_t> parakeet_port{0};
  util::Guarded<std::optional<engines::ResidentWhisperServer>> whisper_server{"Whisper server"};
  util::Guarded<std::optional<engines::EngineWatchdog>> whisper_watchdog{"Whisper watchdog"};
  Lock whisper_lifecycle{"Whisper lifecycle"};
  std::atomic<std::uint16_t> whisper_port{0};
};

}  // namespace kelo::app
