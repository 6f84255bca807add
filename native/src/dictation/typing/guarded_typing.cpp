/*
 * Turns "this text should stand in the target" into Backspaces and keys. A call checks the
 * session, the edit mark and the focus, takes the mirror lock and checks again, then diffs the
 * mirror against the new text and lets `replace_typed_text` send the difference. Afterwards the
 * mirror is brought in line with what was sent, and the session and focus are examined once more
 * to choose the outcome. The mirror lock is held from the diff to the outcome, so two calls cannot
 * diff against the same old text.
 */
#include "dictation/typing/guarded_typing.h"

#include <algorithm>
#include <chrono>

#include "diagnostics/logger.h"
#include "dictation/session/session_state.h"
#include "dictation/typing/keyboard_simulator.h"
#include "dictation/typing/typing_target.h"
#include "dictation/typing/typing_text.h"
#include "util/utf8.h"

namespace kelo::dictation {
namespace {

constexpr char kCategory[] = "Typing";

// Lengths in characters of the beginning that stays. They are separate because words that match
// after normalising can differ in length: if a 5-character old word matches a 6-character new one,
// keep_old is 5 and keep_new 6.
struct Diff {
  std::size_t keep_old = 0;
  std::size_t keep_new = 0;
};

// Live previews: whole words that match after normalising, then white space both share.
Diff word_diff(std::u32string_view mirror, std::u32string_view fresh) {
  const std::vector<WordRecord> old_words = split_into_words(mirror);
  const std::vector<WordRecord> new_words = split_into_words(fresh);
  Diff diff;
  for (std::size_t i = 0; i < old_words.size() && i < new_words.size(); ++i) {
    const std::string a = normalize_word_for_match(old_words[i].text);
    // A word that normalises to nothing ends the match, since two such words would compare equal
    // whatever they contain.
    if (a.empty() || a != normalize_word_for_match(new_words[i].text)) break;
    diff.keep_old = old_words[i].end;
    diff.keep_new = new_words[i].end;
  }
  // White space is kept just where both sides have the same character; a space against a line
  // break is retyped.
  while (diff.keep_old < mirror.size() && diff.keep_new < fresh.size() &&
         util::is_unicode_white_space(mirror[diff.keep_old]) &&
         mirror[diff.keep_old] == fresh[diff.keep_new]) {
    ++diff.keep_old;
    ++diff.keep_new;
  }
  return diff;
}

// The longest beginning of `text` of at most `units` UTF-16 units.
std::u32string_view utf16_prefix(std::u32string_view text, std::size_t units) {
  // A character beyond U+FFFF costs two units and is taken whole or not at all. For "a" followed
  // by two such characters, 3 units give the "a" and the first of them, 2 units give the "a"
  // alone.
  std::size_t used = 0;
  std::size_t n = 0;
  while (n < text.size()) {
    const std::size_t cost = text[n] >= 0x10000 ? 2 : 1;
    if (used + cost > units) break;
    used += cost;
    ++n;
  }
  return text.substr(0, n);
}

bool session_stale(const SessionState& session, std::uint64_t generation, bool require_recording) {
  return session.session_generation.load() != generation ||
         (require_recording && !session.is_recording.load());
}

}  // namespace

std::string_view typing_mode_name(TypingMode mode) {
  switch (mode) {
    case TypingMode::kLivePreview:
      return "live-preview";
    case TypingMode::kCommittedSegment:
      return "committed-segment";
    case TypingMode::kFinal:
      return "final";
  }
  return "final";
}

std::string_view fmt_replacement_outcome(ReplacementOutcome outcome) {
  switch (outcome) {
    case ReplacementOutcome::kApplied:
      return "Applied";
    case ReplacementOutcome::kTargetDesynchronized:
      return "TargetDesynchronized";
    case ReplacementOutcome::kFocusChanged:
      return "FocusChanged";
    case ReplacementOutcome::kInputDispatchFailed:
      return "InputDispatchFailed";
    case ReplacementOutcome::kStaleSession:
      return "StaleSession";
    case ReplacementOutcome::kStateUnavailable:
      return "StateUnavailable";
  }
  return "StateUnavailable";
}

namespace {

ReplacementOutcome replace_guarded(const core::AppHandle& app, std::uint64_t generation,
                                   std::string_view text, TypingMode mode) {
  const auto session = app.try_state<SessionState>();
  const auto simulator = app.try_state<KeyboardSimulator>();
  if (!session || !simulator) return ReplacementOutcome::kStateUnavailable;
  const std::string label = "#session-" + std::to_string(generation);
  const bool require_recording = mode != TypingMode::kFinal;
  // Staleness first: the flags below belong to whichever session is current now, and a late call
  // of an older one must neither read them nor mark the newer session's target as edited.
  const auto refuse_stale = [&] {
    diagnostics::log_event("WARN", kCategory, label,
                           "Skipping stale typing update (gen/recording check failed).");
    return ReplacementOutcome::kStaleSession;
  };
  if (session_stale(*session, generation, require_recording)) return refuse_stale();
  if (session->physical_input_detected.load()) return ReplacementOutcome::kTargetDesynchronized;

  // Copied out so that the lock is not held during the focus query and the typing.
  TypingTarget target;
  {
    auto lock = session->start_window.lock();
    if (lock.was_poisoned()) {
      diagnostics::log_event("ERROR", kCategory, label,
                             "Start-window state is poisoned; refusing simulated typing");
      return ReplacementOutcome::kStateUnavailable;
    }
    target = *lock;
  }

  if (!foreground_matches_target(simulator->focus(), target)) {
    // The mark makes later calls of this session stop at the edit check above, even if the focus
    // comes back. It is refused when a newer session has begun since the staleness check.
    if (!mark_target_edited(*session, generation)) return refuse_stale();
    diagnostics::log_event("WARN", kCategory, label,
                           "Focus changed since recording started; skipping simulated typing.");
    return ReplacementOutcome::kFocusChanged;
  }

  // Waiting here can take as long as another call's whole typing run, which is why both checks are
  // repeated below. Unlike the target, a poisoned mirror is still used.
  auto mirror_lock = session->typed_so_far.lock();
  if (mirror_lock.was_poisoned()) {
    diagnostics::log_event("ERROR", kCategory, label,
                           "Recovering poisoned live-text mutex before guarded typing");
  }
  if (session_stale(*session, generation, require_recording)) return refuse_stale();
  if (session->physical_input_detected.load()) return ReplacementOutcome::kTargetDesynchronized;

  const std::u32string fresh = to_characters(
      mode == TypingMode::kLivePreview ? canonical_preview_text(text) : std::string(text));
  const auto started = std::chrono::steady_clock::now();
  const std::u32string mirror = to_characters(mirror_lock->text);

  Diff diff;
  if (mode == TypingMode::kLivePreview) {
    diff = word_diff(mirror, fresh);
  } else {
    // With the mirror "hello wor" and the new text "hello there", the shared prefix is 6
    // characters, so 3 Backspaces are sent and "there" is typed.
    diff.keep_old = diff.keep_new = common_prefix_length(mirror, fresh);
  }
  const std::size_t deletes = mirror.size() - diff.keep_old;
  const std::u32string_view suffix = std::u32string_view(fresh).substr(diff.keep_new);
  const std::u32string_view kept = std::u32string_view(mirror).substr(0, diff.keep_old);

  // The guard goes along because the session, the edit mark and the focus are checked again before
  // each batch of keys, not just here.
  const TypingGuard guard{*session, generation, require_recording, target};
  const TypingResult result = replace_typed_text(*simulator, deletes, to_utf8(suffix), guard);
  const auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
        .count();
  };

  if (const auto* report = std::get_if<TypingReport>(&result)) {
    // The kept part comes from the old mirror, not from the new text: words that matched after
    // normalising were not retyped, so the target still shows their old form. This is stored
    // before the checks below, because the keys have gone out whatever the outcome says.
    mirror_lock->text = to_utf8(kept) + to_utf8(suffix);
    const auto ms = elapsed_ms();
    if (mode != TypingMode::kLivePreview || ms >= 100) {
      diagnostics::log_event(
          "INFO", kCategory, label,
          "Keyboard replacement dispatch: mode=" + std::string(typing_mode_name(mode)) +
              ", backspaces=" + std::to_string(report->backspaces) + ", utf16_units=" +
              std::to_string(report->utf16_units) + ", batches=" + std::to_string(report->batches) +
              ", duration_ms=" + std::to_string(ms));
    }
    if (session_stale(*session, generation, require_recording)) {
      return ReplacementOutcome::kStaleSession;
    }
    if (session->physical_input_detected.load()) return ReplacementOutcome::kTargetDesynchronized;
    // The focus can move after the last batch was checked, so success is reported only if the
    // target still has it now.
    if (target_matches(target, capture_foreground_target(simulator->focus()))) {
      return ReplacementOutcome::kApplied;
    }
    if (!mark_target_edited(*session, generation)) return ReplacementOutcome::kStaleSession;
    return ReplacementOutcome::kFocusChanged;
  }

  const auto& failure = std::get<TypingFailure>(result);
  // Part of the work may have arrived. In the example above, 3 deletions and 2 typed units leave
  // the first 6 old characters plus "th", so the mirror becomes "hello th". Text is typed only
  // after all deletions went through, so cutting the old end and appending the typed part is
  // enough. With both counts at zero the mirror stays as it was.
  if (failure.deleted != 0 || failure.typed != 0) {
    const std::size_t kept_old = mirror.size() - std::min(failure.deleted, mirror.size());
    mirror_lock->text = to_utf8(std::u32string_view(mirror).substr(0, kept_old)) +
                        to_utf8(utf16_prefix(suffix, failure.typed));
  }
  const std::string ms = std::to_string(elapsed_ms());
  const auto interrupted_stale = [&] {
    diagnostics::log_event(
        "WARN", kCategory, label,
        "Keyboard replacement interrupted for stale session after " + ms + " ms");
    return ReplacementOutcome::kStaleSession;
  };
  // The order matters: the edit mark may belong to a newer session, so staleness is settled before
  // it is read.
  if (session_stale(*session, generation, require_recording)) return interrupted_stale();
  if (session->physical_input_detected.load()) {
    diagnostics::log_event("WARN", kCategory, label,
                           "Keyboard replacement interrupted after target edit (" + ms + " ms)");
    return ReplacementOutcome::kTargetDesynchronized;
  }
  // What remains is a lost focus or refused keys. Either one ends typing for this session, so the
  // mark is set before the two are told apart.
  if (!mark_target_edited(*session, generation)) return interrupted_stale();
  if (target_matches(target, capture_foreground_target(simulator->focus()))) {
    diagnostics::log_event(
        "ERROR", kCategory, label,
        "Keyboard replacement dispatch failed after " + ms + " ms: " + failure.message);
    return ReplacementOutcome::kInputDispatchFailed;
  }
  diagnostics::log_event("WARN", kCategory, label,
                         "Keyboard replacement interrupted after focus change (" + ms + " ms)");
  return ReplacementOutcome::kFocusChanged;
}

}  // namespace

ReplacementOutcome type_text_guarded(const core::AppHandle& app, std::uint64_t generation,
                                     std::string_view text, TypingMode mode) {
  const ReplacementOutcome outcome = replace_guarded(app, generation, text, mode);
  // The final text ends live typing however it went, also when it typed nothing: a held Alt or
  // Win that live runs kept up must not stay up (nor carry into a later dictation). Not for an
  // older session's late call: the current one may be keeping it up.
  if (mode == TypingMode::kFinal && outcome != ReplacementOutcome::kStaleSession) {
    // A final run that sent keys has already emptied the kept list when its modifier scope ended;
    // this covers the paths that returned before sending, such as an unchanged text or an earlier
    // edit mark.
    if (const auto simulator = app.try_state<KeyboardSimulator>()) {
      simulator->restore_kept_lifted();
    }
  }
  return outcome;
}

ReplacementOutcome type_text_async(const core::AppHandle& app, std::uint64_t generation,
                                   std::string text, TypingMode mode) {
  // The job borrows `app` by reference but owns the text; the wait below keeps the borrowed handle
  // in use no longer than this call.
  auto job =
      app.runtime().spawn_blocking("Typing", [&app, generation, text = std::move(text), mode] {
        return type_text_guarded(app, generation, text, mode);
      });
  auto result = job.wait();
  if (result) return *result;
  const std::string prefix = "Typing worker failed: ";
  const std::string& error = result.error();
  // The prefix is added only where the error does not already start with it, so it is not logged
  // twice.
  diagnostics::log_event("ERROR", kCategory, "#session-" + std::to_string(generation),
                         error.rfind(prefix, 0) == 0 ? error : prefix + error);
  return ReplacementOutcome::kStateUnavailable;
}

}  // namespace kelo::dictation
