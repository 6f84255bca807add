#include "dictation/clipboard/selection_capture.h"

#include <exception>

#include "diagnostics/logger.h"
#include "dictation/clipboard/clipboard_access.h"
#include "dictation/session/session_state.h"
#include "util/utf8.h"

namespace kelo::dictation {

void capture_selection_context(const core::AppHandle& app, const std::string& session_label,
                               std::uint64_t generation) {
  std::string selected;
  if (auto access = clipboard_access(app)) {
    // Nothing selected, or a selection that is not text: the empty text.
    auto text = access->clipboard->read_text(platform::Selection::Primary);
    if (text) selected = std::move(*text);
  }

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
