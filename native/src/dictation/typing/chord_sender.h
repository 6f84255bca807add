// The copy and paste chords, for the clipboard code: the selected-text capture copies the
// selection, the final delivery pastes the transcript. Terminal emulators take Ctrl+Shift+C and
// Ctrl+Shift+V (their Ctrl+C interrupts the running program); everything else Ctrl+C and Ctrl+V.
// Both lift the modifiers the user holds first and put them back after. Blocking; never call them
// on the event-loop thread.
#pragma once

namespace kelo::dictation {

class ChordSender {
 public:
  virtual ~ChordSender() = default;
  // Waits 30 ms before and after the chord; a refused chord is logged (WARN "Keyboard").
  virtual void send_copy_chord() = 0;
  // True when every event of the chord was accepted; a refused chord is logged (WARN "Keyboard").
  virtual bool send_paste_chord() = 0;
};

}  // namespace kelo::dictation
