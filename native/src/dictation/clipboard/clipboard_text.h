// Plain text writes of the clipboard: the paste's own write, the transcript left on the clipboard
// as a session's outcome, and the page command that copies a text.
#pragma once

#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "dictation/clipboard/clipboard_access.h"
#include "util/result.h"

namespace kelo::dictation {

enum class ClipboardWriteKind {
  Lasting,    // left for the user to paste
  Transient,  // there only for a paste or a copy Kelo makes; put back right afterwards
};

// A transient write also offers the password-manager hint, so clipboard managers keep dictated
// text out of their history; a lasting one is handed to the clipboard manager when Kelo exits.
util::Status write_clipboard_text(const ClipboardAccess& access, std::string_view text,
                                  ClipboardWriteKind kind = ClipboardWriteKind::Lasting);

// The body of the blocking job below.
util::Status copy_text_to_clipboard(const ClipboardAccess& access, std::string text);

// Runs the copy as a blocking job named "Clipboard" and waits for it; a job that dies gives
// "Clipboard worker failed: <reason>".
util::Status copy_text_to_clipboard_async(const core::AppHandle& app, std::string text);

}  // namespace kelo::dictation
