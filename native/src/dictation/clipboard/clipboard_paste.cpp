/*
 * Borrows the clipboard for a paste and gives it back later. ClipboardSavedAhead may read the
 * user's clipboard early on a blocking job; paste_text_through_clipboard uses that copy or takes a
 * fresh one, writes the text and sends the chord. The caller keeps the returned backup and passes
 * it to restore_clipboard_after_paste. Each of the two takes the clipboard guard for itself, so it
 * is free between them.
 */
#include "dictation/clipboard/clipboard_paste.h"

#include "diagnostics/logger.h"
#include "dictation/clipboard/clipboard_text.h"

namespace kelo::dictation {

std::shared_ptr<ClipboardSavedAhead> ClipboardSavedAhead::start(core::AppHandle& app,
                                                                std::function<bool()> wanted) {
  auto access = clipboard_access(app);
  if (!access) return nullptr;
  auto job = app.runtime().spawn_blocking("Clipboard snapshot", [access, wanted] {
    Saved saved;
    // Without a change count the result is rejected by take_if_current, so the paste then saves
    // the clipboard itself.
    if (wanted && !wanted()) return saved;
    // Counted before reading: if the clipboard changes hands during the read, the later count
    // differs and the copy is rejected.
    saved.owner_changes = access->clipboard->owner_changes(platform::Selection::Clipboard);
    // A copy nobody could later trust is not read at all.
    if (saved.owner_changes) saved.snapshot = snapshot_clipboard(*access);
    return saved;
  });
  return std::shared_ptr<ClipboardSavedAhead>(new ClipboardSavedAhead(std::move(job)));
}

std::optional<ClipboardSnapshot> ClipboardSavedAhead::take_if_current(
    const ClipboardAccess& access) {
  if (!job_.valid()) return std::nullopt;
  auto saved = job_.wait();
  // Dropping the handle makes a second call answer none instead of waiting again.
  job_ = {};
  if (!saved || !saved->owner_changes || saved->snapshot.kind == ClipboardSnapshot::Kind::Unknown) {
    return std::nullopt;
  }
  if (access.clipboard->owner_changes(platform::Selection::Clipboard) != saved->owner_changes) {
    return std::nullopt;
  }
  return std::move(saved->snapshot);
}

PasteAttempt paste_text_through_clipboard(const ClipboardAccess& access, SessionState& state,
                                          std::string_view text,
                                          const TargetFocusCheck& target_focused,
                                          const PasteChordSender& send_paste_chord,
                                          ClipboardSavedAhead* saved_ahead) {
  PasteAttempt attempt;
  auto guard = state.clipboard_guard.lock();
  if (guard.was_poisoned()) {
    diagnostics::log_warn("Paste", "Clipboard guard is poisoned; nothing was pasted");
    return attempt;
  }
  // Must come before the text is written, since that write changes the clipboard's owner and would
  // make the early copy look outdated.
  std::optional<ClipboardSnapshot> ahead =
      saved_ahead != nullptr ? saved_ahead->take_if_current(access) : std::nullopt;
  attempt.backup = ahead ? std::move(*ahead) : snapshot_clipboard(access);
  if (auto written = write_clipboard_text(access, text, ClipboardWriteKind::Transient); !written) {
    // Ctrl+V now would paste whatever the clipboard held before, possibly a password.
    diagnostics::log_warn("Paste",
                          "Could not put the transcript on the clipboard; nothing was "
                          "pasted: " +
                              written.error());
    attempt.outcome = PasteOutcome::WriteFailed;
    attempt.error = written.error();
    return attempt;
  }
  if (!target_focused()) {
    attempt.outcome = PasteOutcome::FocusChanged;
    return attempt;
  }
  if (!send_paste_chord()) {
    diagnostics::log_warn("Paste", "Paste was blocked by the system; transcript kept in clipboard");
    attempt.outcome = PasteOutcome::PasteBlocked;
    return attempt;
  }
  attempt.outcome = PasteOutcome::Pasted;
  return attempt;
}

void restore_clipboard_after_paste(const ClipboardAccess& access, SessionState& state,
                                   std::uint64_t generation, const ClipboardSnapshot& backup,
                                   std::string_view text) {
  auto guard = state.clipboard_guard.lock();
  if (guard.was_poisoned()) return;
  // The session and text checks run with the guard still held, so no other sequence under it can
  // slip in between check and restore.
  restore_clipboard_for_session(access, state, generation, clone_clipboard_snapshot(backup),
                                std::string(text));
}

}  // namespace kelo::dictation
