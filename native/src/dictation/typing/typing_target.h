// The window a dictation types into: captured when the session starts, and the focus rule every
// later step applies before it touches the keyboard. Also the keyboard-layout language read at the
// session start, and whether a window is a terminal emulator (which copies and pastes with Shift,
// or not at all).
#pragma once

#include <string>
#include <string_view>

#include "dictation/session/session_records.h"
#include "platform/desktop_focus.h"

namespace kelo::dictation {

// The foreground window, its top-level window and its process; all empty or 0 without one.
TypingTarget capture_foreground_target(platform::DesktopFocus& focus);

// Whether the current foreground (as captured) still counts as the session's target. It fails
// closed: with no foreground window, or with another top-level window (even of the same program),
// the focus has moved. A session that captured no window accepts any foreground window.
bool target_matches(const TypingTarget& session, const TypingTarget& current);
// The same rule against the desktop now, asking only what it needs.
bool foreground_matches_target(platform::DesktopFocus& focus, const TypingTarget& target);

// Whether `window` (e.g. the owner of a selection) belongs to the session's target: it is the
// target window, lies in the target's top-level window, or belongs to the target's process (a
// toolkit often owns selections through a hidden window of its own). A session that captured no
// window has no target to belong to.
bool window_belongs_to_target(platform::DesktopFocus& focus, const TypingTarget& target,
                              platform::WindowId window);

// "zh", "de", "en", "es", "fr", "it", "pt", "ru", "tr" or "auto".
std::string keyboard_layout_language(platform::DesktopFocus& focus);
std::string layout_language(const platform::KeyboardLayout& layout);

// Terminal emulators by the class their windows carry (compared without case).
bool is_terminal_window_class(std::string_view window_class);
// False for the programs that take no paste chord at all, so text for them must be typed: xterm
// and rxvt pass Ctrl+Shift+V to the program as a bare ^V, and Emacs takes Ctrl+V as a command of
// its own (C-v scrolls).
bool pastes_with_chord(std::string_view window_class);

}  // namespace kelo::dictation
