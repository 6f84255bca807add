/*
 * Normalises a finished session's transcript, brings it to the user by typing or by clipboard
 * paste, saves it to the history and closes the session. The delivery functions record how they
 * ended in SessionClosing, and close_session turns that into the overlay's last state, so it has
 * to run after them. The paste route can hand over to the typing route, or leave the text on the
 * clipboard when the focus has moved. Generation checks keep a session that finishes late from
 * disturbing its successor.
 */
#include "dictation/session/delivery.h"

#include "diagnostics/logger.h"
#include "dictation/clipboard/clipboard_paste.h"
#include "dictation/clipboard/clipboard_text.h"
#include "dictation/history/history_job.h"
#include "dictation/session/overlay_control.h"
#include "dictation/session/session_services.h"
#include "dictation/session/session_state.h"
#include "dictation/typing/chord_sender.h"
#include "dictation/typing/guarded_typing.h"
#include "dictation/typing/keyboard_simulator.h"
#include "dictation/typing/typing_target.h"
#include "text/hallucination_filter.h"
#include "text/transcript_normalizer.h"
#include "util/text_util.h"

namespace kelo::dictation {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kClipboardError = "Clipboard error";

std::uint64_t ms_since(const SessionServices& services, Clock::time_point from) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(services.now() - from).count();
  // A negative difference cast to unsigned would become a huge number, so it counts as 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A missing state counts as not current, so callers need no null check of their own.
bool is_current(const std::shared_ptr<SessionState>& state, std::uint64_t generation) {
  return state && state->session_generation.load() == generation;
}

void deliver_by_keyboard(core::AppHandle& app, const DeliveryInputs& inputs,
                         const std::string& text, SessionClosing& closing) {
  const ReplacementOutcome outcome =
      type_text_async(app, inputs.generation, text, TypingMode::kFinal);
  // A stale session ends like an applied one: its text is not copied, so it cannot replace what
  // the user has on the clipboard by now. Every other outcome goes on to the clipboard fallback
  // below.
  if (outcome == ReplacementOutcome::kApplied || outcome == ReplacementOutcome::kStaleSession) {
    request_overlay_hide(app, "success", inputs.generation);
    closing.success_shown = true;
    return;
  }
  diagnostics::log_event("WARN", "Typing", inputs.label,
                         "Final document reconciliation skipped (" +
                             std::string(fmt_replacement_outcome(outcome)) +
                             "); preserving transcript in history and clipboard");
  if (auto copied = copy_text_to_clipboard_async(app, text); copied) {
    closing.notice_key = "final-copied-after-edit";
  } else {
    // The text reached neither the window nor the clipboard: only the history holds it, which
    // the overlay must not present as a success.
    diagnostics::log_event(
        "ERROR", "Clipboard", inputs.label,
        "Could not copy the safely preserved final transcript: " + copied.error());
    closing.overlay_error = kClipboardError;
  }
}

constexpr const char* kFocusChanged =
    "Focus changed; leaving text in clipboard instead of pasting.";

// The focus moved away from the target: the text is left on the clipboard for the user, with the
// notice. `already_there`: the paste's own write put it there, so a failed rewrite loses nothing.
void leave_on_clipboard(const std::shared_ptr<ClipboardAccess>& access,
                        const DeliveryInputs& inputs, const std::string& text, bool already_there,
                        SessionClosing& closing) {
  diagnostics::log_event("WARN", "Paste", inputs.label, kFocusChanged);
  // A lasting write: no password-manager hint, and kept by the clipboard manager after Kelo exits.
  util::Status written = access ? write_clipboard_text(*access, text)
                                : util::Status(util::fail("no clipboard is available"));
  if (written || already_there) {
    closing.notice_key = "focus-changed-copied";
    return;
  }
  diagnostics::log_event("ERROR", "Clipboard", inputs.label,
                         "Could not leave the transcript in the clipboard: " + written.error());
  closing.overlay_error = kClipboardError;
}

// Checks run from the session to the window to the clipboard, and the clipboard is first written
// once the session is known to be current. Each return leaves its result in closing, except for a
// stale session, which sets nothing.
void deliver_by_paste(core::AppHandle& app, const DeliveryInputs& inputs, const std::string& text,
                      SessionClosing& closing) {
  auto state = app.try_state<SessionState>();
  const bool current = is_current(state, inputs.generation);
  TypingTarget target;
  if (state) {
    auto lock = state->start_window.lock();
    // After a poisoned lock the target stays empty rather than taking a value a failed holder may
    // have left half written.
    if (!lock.was_poisoned()) target = *lock;
  }
  auto simulator = app.try_state<KeyboardSimulator>();
  TypingTarget foreground;
  if (simulator) foreground = capture_foreground_target(simulator->focus());
  if (!current) {
    diagnostics::log_event("WARN", "Paste", inputs.label,
                           "Discarding stale session output without changing keyboard or "
                           "clipboard.");
    return;
  }
  auto access = clipboard_access(app);
  if (!target_matches(target, foreground)) {
    // Nothing has been written yet, hence false: if this write fails, the user gets the error and
    // not the notice.
    leave_on_clipboard(access, inputs, text, false, closing);
    return;
  }
  if (const std::string window_class = simulator->focus().window_class(*foreground.window);
      !pastes_with_chord(window_class)) {
    // The chord would reach the program as a control character and the text would be lost.
    diagnostics::log_event("INFO", "Paste", inputs.label,
                           "The focused window (" + window_class +
                               ") does not paste on a key chord; typing the text instead");
    deliver_by_keyboard(app, inputs, text, closing);
    return;
  }
  // Tested only now because the typing route above can do without the clipboard, and
  // leave_on_clipboard handles a null access itself.
  if (!access || !state) {
    diagnostics::log_event("ERROR", "Paste", inputs.label,
                           "No clipboard is available; nothing was pasted");
    closing.overlay_error = kClipboardError;
    return;
  }
  auto chords = app.try_state<ChordSender>();
  // The focus is passed as a question to ask again, not as the earlier answer, because the user
  // can switch windows in the meantime. Without a chord sender the second callback reports false.
  const PasteAttempt attempt = paste_text_through_clipboard(
      *access, *state, text, [&] { return foreground_matches_target(simulator->focus(), target); },
      [chords] { return chords && chords->send_paste_chord(); }, inputs.clipboard_ahead.get());
  switch (attempt.outcome) {
    case PasteOutcome::FocusChanged:
      // By now the paste attempt has put the text on the clipboard, hence true. The rewrite
      // replaces that temporary copy with a lasting one.
      leave_on_clipboard(access, inputs, text, true, closing);
      return;
    case PasteOutcome::Pasted:
      // Success is shown before the settle wait, so the overlay does not linger. The wait must
      // come before the restore: the target reads the clipboard some time after the chord, and
      // restoring too early would make it paste the old content.
      request_overlay_hide(app, "success", inputs.generation);
      closing.success_shown = true;
      std::this_thread::sleep_for(access->timing.paste_settle);
      restore_clipboard_after_paste(*access, *state, inputs.generation, attempt.backup, text);
      return;
    case PasteOutcome::PasteBlocked:
      closing.notice_key = "elevated-paste-blocked";
      return;
    case PasteOutcome::WriteFailed:
    case PasteOutcome::GuardUnavailable:
      // Nothing reached the target; the text is in the history.
      closing.overlay_error = kClipboardError;
      return;
  }
}

}  // namespace

// Needs inputs.settings to be set. Every path ends in close_session, also when there is nothing to
// deliver.
void deliver_final_text(core::AppHandle& app, const DeliveryInputs& inputs,
                        SessionClosing& closing) {
  const SessionServices services = session_services(app);
  const settings::Settings& settings = *inputs.settings;
  const std::string text = std::string(
      util::trim_white_space(text::normalize_transcript(inputs.raw_text, inputs.language)));
  diagnostics::log_event(
      "INFO", "ASR", inputs.label,
      "Final result: " + diagnostics::redact_speech_text(text, settings.log_speech_text));
  // Such a text is neither delivered nor saved to the history. With no error or notice set, a
  // current session then closes with the normal success hide.
  if (text.empty() || text::is_hallucinated_transcript(text)) {
    close_session(app, closing);
    return;
  }

  // A cloud session that fell back is stored as "local (cloud fallback)" with an engine and a
  // processing time; a plain cloud result is stored with no engine and 0 ms.
  const bool local_result = inputs.fallback_used || settings.transcription_mode == "local";
  const std::string history_mode =
      inputs.fallback_used ? "local (cloud fallback)" : settings.transcription_mode;
  std::optional<std::string> history_engine;
  std::uint64_t processing_ms = 0;
  if (local_result) {
    history_engine = inputs.engine ? inputs.engine : std::optional(settings.local_engine);
    // Taken before delivery, so typing and paste waits do not count as recognition time.
    processing_ms = ms_since(services, inputs.recognition_started);
  }
  const auto delivery_started = services.now();
  // With streaming on, a preview may already stand in the window; typing in the final mode can
  // reconcile it, whereas a paste would add the text a second time.
  if (settings.streaming_enabled) {
    deliver_by_keyboard(app, inputs, text, closing);
  } else {
    deliver_by_paste(app, inputs, text, closing);
  }
  // For a paste this includes the settle wait and the clipboard restore.
  diagnostics::log_event(
      "INFO", "Paste", inputs.label,
      "Paste duration = " + std::to_string(ms_since(services, delivery_started)) + " ms");
  (void)save_history_entry_job(app, text, history_mode, history_engine, processing_ms,
                               inputs.label);
  close_session(app, closing);
}

void close_session(core::AppHandle& app, const SessionClosing& closing) {
  const SessionServices services = session_services(app);
  diagnostics::log_event("INFO", "Session", closing.label,
                         "Total processing duration from release = " +
                             std::to_string(ms_since(services, closing.finalize_started)) + " ms");
  // Live typing ends before the overlay changes, and the answer is kept for the branches below.
  const bool current = end_live_typing_if_current(app, closing.generation);
  // An error outranks a notice, and a notice outranks the success hide. The error is passed on
  // even for a replaced session, along with its generation; the other two need the session to be
  // current. When delivery has already shown success, no second hide is requested.
  if (closing.overlay_error) {
    show_overlay_error(app, *closing.overlay_error, closing.generation);
  } else if (closing.notice_key) {
    if (current) show_overlay_notice(app, *closing.notice_key, closing.generation);
  } else if (!closing.success_shown && current) {
    request_overlay_hide(app, "success", closing.generation);
  }
}

bool end_live_typing_if_current(core::AppHandle& app, std::uint64_t generation) {
  auto state = app.try_state<SessionState>();
  // If session 7 closes while session 8 is running, it must not clear the flag or touch the keys
  // that session 8 relies on.
  if (!is_current(state, generation)) return false;
  state->live_typing_active.store(false);
  if (auto simulator = app.try_state<KeyboardSimulator>()) simulator->restore_kept_lifted();
  return true;
}

}  // namespace kelo::dictation
