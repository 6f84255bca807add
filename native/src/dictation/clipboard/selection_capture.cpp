#include "dictation/clipboard/selection_capture.h"

#include <exception>
#include <memory>

#include "diagnostics/logger.h"
#include "dictation/clipboard/clipboard_access.h"
#include "dictation/session/session_state.h"
#include "dictation/typing/keyboard_simulator.h"
#include "dictation/typing/typing_target.h"
#include "util/utf8.h"

namespace kelo::dictation {
namespace {

// The PRIMARY text while the selection is the target's own; empty otherwise. PRIMARY keeps the
// last selection made anywhere (a log line selected in a terminal long ago), which must not turn
// a plain dictation into an edit of it.
std::string selection_of_target(const core::AppHandle& app, const std::string& session_label) {
  auto access = clipboard_access(app);
  if (!access) return {};
  const platform::WindowId owner = access->clipboard->owner(platform::Selection::Primary);
  if (owner == 0) return {};  // nothing selected anywhere

  TypingTarget target;
  if (auto state = app.try_state<SessionState>()) {
    auto lock = state->start_window.lock();
    if (!lock.was_poisoned()) target = *lock;
  }
  auto simulator = app.try_state<KeyboardSimulator>();
  if (!simulator || !window_belongs_to_target(simulator->focus(), target, owner)) {
    diagnostics::log_event("INFO", "Context", session_label,
                           "The selection belongs to another window; not used as context");
    return {};
  }
  // Nothing selected, or a selection that is not text: the empty text.
  auto text = access->clipboard->read_text(platform::Selection::Primary);
  if (!text) return {};
  // Selected elsewhere while it was read: the text may be the other program's.
  if (access->clipboard->owner(platform::Selection::Primary) != owner) return {};
  return std::move(*text);
}

}  // namespace

void capture_selection_context(const core::AppHandle& app, const std::string& session_label,
                               std::uint64_t generation) {
  std::string selected = selection_of_target(app, session_label);

  auto state = app.try_state<SessionState>();
  if (!state || state->session_generation.load() != generation || !state->is_recording.load()) {
    return;
  }
  auto mirror = state->selected_text.lock();
  if (mirror.was_poisoned()) return;
  const std::size_t chars = util::count_code_points(selected);
  const bool announce = !util::trim_unicode_white_space(selected).empty();
  *mirror = std::move(selected);
  diagnostics::log_event("INFO", "Context", session_label,
                         "Captured selected text (" + std::to_string(chars) + " chars)");
  if (!announce) return;
  try {
    app.emit("selection-context-active", true);
  } catch (const std::exception&) {
    // The badge is a hint; the selection is stored all the same.
  }
}

}  // namespace kelo::dictation
