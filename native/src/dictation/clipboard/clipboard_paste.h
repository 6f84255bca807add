// The clipboard half of a paste delivery: save the user's clipboard, put the text there, send the
// paste chord; and, after the target had time to fetch the text, put the user's clipboard back.
// Both run under the session state's clipboard guard, so they never interleave with another of
// Kelo's clipboard sequences. The chord itself is the keyboard simulation's: the caller hands in
// the sender.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "dictation/clipboard/clipboard_access.h"
#include "dictation/clipboard/clipboard_snapshot.h"
#include "dictation/session/session_state.h"

namespace kelo::dictation {

// Sends the paste chord to the focused window; false when the system refused it.
using PasteChordSender = std::function<bool()>;
// Whether the focus is still on the window the text belongs to.
using TargetFocusCheck = std::function<bool()>;

enum class PasteOutcome {
  Pasted,            // the text is on the clipboard and the chord went out
  PasteBlocked,      // the text is on the clipboard but the system refused the chord
  FocusChanged,      // the text is on the clipboard; the focus moved away, so no chord was sent
  WriteFailed,       // the clipboard did not take the text: no chord was sent
  GuardUnavailable,  // the clipboard guard is poisoned: nothing was saved, written or sent
};

struct PasteAttempt {
  PasteOutcome outcome = PasteOutcome::GuardUnavailable;
  ClipboardSnapshot backup;  // what to restore after a paste
  std::string error;         // the write's error for WriteFailed
};

// The focus is checked right before the chord, not only before the sequence: saving the user's
// clipboard may take seconds, and the chord goes wherever the focus is by then.
PasteAttempt paste_text_through_clipboard(const ClipboardAccess& access, SessionState& state,
                                          std::string_view text,
                                          const TargetFocusCheck& target_focused,
                                          const PasteChordSender& send_paste_chord);

// Puts `backup` (a clone of it) back while `generation` is current and the clipboard still holds
// `text`. A poisoned guard means no restore.
void restore_clipboard_after_paste(const ClipboardAccess& access, SessionState& state,
                                   std::uint64_t generation, const ClipboardSnapshot& backup,
                                   std::string_view text);

}  // namespace kelo::dictation
