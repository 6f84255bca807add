// The text selected in the target application when a session starts, for voice editing. It is read
// from the PRIMARY selection, which X11 applications offer for whatever is selected: no keystroke
// reaches the target (a synthetic Ctrl+C would interrupt the program running in a terminal) and
// the user's clipboard is never touched. PRIMARY holds the last selection made in any program, so
// it counts only while its owner belongs to the session's typing target (its window, top-level
// window or process); any other selection is no selection.
#pragma once

#include <cstdint>
#include <string>

#include "core/app_handle.h"

namespace kelo::dictation {

// The body of the session start's blocking job: stores the selection in the selected-text mirror
// while `generation` is still the recording session, logs its length and, for a selection that is
// not blank, emits "selection-context-active" (true).
void capture_selection_context(const core::AppHandle& app, const std::string& session_label,
                               std::uint64_t generation);

}  // namespace kelo::dictation
