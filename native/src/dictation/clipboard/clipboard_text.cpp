/*
 * Turns a text into one platform clipboard write and returns that write's status. The copy command
 * takes the same path from a blocking job while its caller waits.
 */
#include "dictation/clipboard/clipboard_text.h"

#include <memory>
#include <utility>

namespace kelo::dictation {

util::Status write_clipboard_text(const ClipboardAccess& access, std::string_view text,
                                  ClipboardWriteKind kind) {
  platform::ClipboardWrite contents;
  contents.text = std::string(text);
  // Text left for the user stays on the clipboard after Kelo exits.
  contents.storable = kind == ClipboardWriteKind::Lasting;
  // Only a transient write carries this second item beside the text; a lasting one offers the text
  // alone.
  if (kind == ClipboardWriteKind::Transient) {
    contents.items.push_back({platform::kPasswordManagerHintTarget,
                              platform::kPasswordManagerHintTarget, 8,
                              platform::kPasswordManagerHintSecret});
  }
  return access.clipboard->write(std::move(contents));
}

util::Status copy_text_to_clipboard(const ClipboardAccess& access, std::string text) {
  return write_clipboard_text(access, text);
}

util::Status copy_text_to_clipboard_async(const core::AppHandle& app, std::string text) {
  auto access = clipboard_access(app);
  if (!access) return util::fail("Clipboard worker failed: no clipboard is available");
  // The job owns its text and its own copy of the access handle. A failed job shows in the outer
  // result, a failed write in the Status inside it, so both are checked below.
  auto job = app.runtime().spawn_blocking(
      "Clipboard", [access, text = std::move(text)]() mutable -> util::Status {
        return copy_text_to_clipboard(*access, std::move(text));
      });
  auto result = job.wait();
  if (!result) return util::fail(result.error());
  return std::move(result.value());
}

}  // namespace kelo::dictation
