// The clipboard half of a paste delivery: save the user's clipboard, put the text there, send the
// paste chord; and, after the target had time to fetch the text, put the user's clipboard back.
// Both run under the session state's clipboard guard, so they never interleave with another of
// Kelo's clipboard sequences. The chord itself is the keyboard simulation's: the caller hands in
// the sender.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/clipboard/clipboard_access.h"
#include "dictation/clipboard/clipboard_snapshot.h"
#include "dictation/session/session_state.h"
#include "util/runtime.h"

namespace kelo::dictation {

// The user's clipboard saved ahead of the paste, while the recording is still being gated and
// transcribed, so that the paste finds it saved. The count of the clipboard's changes of hands is
// taken before it is read; the paste uses the copy only while that count has not moved (nobody,
// Kelo included, took or set the clipboard since), and saves it again otherwise.
class ClipboardSavedAhead {
 public:
  // Starts "Clipboard snapshot" on the blocking pool; null without a clipboard. The job reads
  // nothing when `wanted` says no (the text will be typed) or where the desktop cannot tell whether
  // the clipboard changes hands.
  static std::shared_ptr<ClipboardSavedAhead> start(core::AppHandle& app,
                                                    std::function<bool()> wanted);

  // Waits for the copy; answers it while the clipboard has not changed hands since it was read
  // and could be read, else none. Once only.
  std::optional<ClipboardSnapshot> take_if_current(const ClipboardAccess& access);

  struct Saved {
    ClipboardSnapshot snapshot;
    std::optional<std::uint64_t> owner_changes;  // just before the read
  };

 private:
  explicit ClipboardSavedAhead(util::JobHandle<Saved> job) : job_(std::move(job)) {}
  util::JobHandle<Saved> job_;
};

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
// clipboard may take seconds, and the chord goes wherever the focus is by then. `saved_ahead`,
// when given, spares the save while it is still current.
PasteAttempt paste_text_through_clipboard(const ClipboardAccess& access, SessionState& state,
                                          std::string_view text,
                                          const TargetFocusCheck& target_focused,
                                          const PasteChordSender& send_paste_chord,
                                          ClipboardSavedAhead* saved_ahead = nullptr);

// Puts `backup` (a clone of it) back while `generation` is current and the clipboard still holds
// `text`. A poisoned guard means no restore.
void restore_clipboard_after_paste(const ClipboardAccess& access, SessionState& state,
                                   std::uint64_t generation, const ClipboardSnapshot& backup,
                                   std::string_view text);

}  // namespace kelo::dictation
