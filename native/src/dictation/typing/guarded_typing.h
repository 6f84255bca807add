// Guarded typing: every text a dictation types into its target (live previews, committed segments
// of the live stream, the final transcript, the empty text of an Escape cancel) replaces what the
// session typed before. The mirror `typed_so_far` holds what reached the target; each call keeps
// what the new text shares with it, erases the rest with Backspace and types the remainder, and
// the mirror becomes what really arrived. Typing stops for good in a session once the focus moved,
// the user pressed a key during live typing, or the system refused the keys.
//
// Callers pass the whole text that should stand in the target, never a difference.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_handle.h"

namespace kelo::dictation {

enum class TypingMode : std::uint8_t {
  kLivePreview = 0,       // "live-preview": typed in preview form, word diff, while recording
  kCommittedSegment = 1,  // "committed-segment": as is, character prefix, while recording
  kFinal = 2,             // "final": as is, character prefix, also after recording stopped
};

enum class ReplacementOutcome : std::uint8_t {
  kApplied = 0,               // typed, and the focus is still on the target
  kTargetDesynchronized = 1,  // reconciliation stopped earlier in the session; nothing typed
  kFocusChanged = 2,          // the foreground window is no longer the target
  kInputDispatchFailed = 3,   // the system refused the keys while the target had the focus
  kStaleSession = 4,          // a newer session, or (not "final") recording has stopped
  kStateUnavailable = 5,      // no managed state, a poisoned target lock, or a dead worker
};

// "live-preview", "committed-segment", "final".
std::string_view typing_mode_name(TypingMode mode);
// "Applied", "TargetDesynchronized", ...
std::string_view fmt_replacement_outcome(ReplacementOutcome outcome);

// Blocking; never on the event-loop thread. Needs `SessionState` and `KeyboardSimulator` among
// the handle's managed state.
ReplacementOutcome type_text_guarded(const core::AppHandle& app, std::uint64_t generation,
                                     std::string_view text, TypingMode mode);
// The same on the blocking pool, waited for; a dead job is logged and gives kStateUnavailable.
ReplacementOutcome type_text_async(const core::AppHandle& app, std::uint64_t generation,
                                   std::string text, TypingMode mode);

}  // namespace kelo::dictation
