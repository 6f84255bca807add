/*
 * Saves the clipboard as a set of formats and puts it back when that is still appropriate.
 * Restoring passes through layers: restore_clipboard_for_session drops stale sessions,
 * restore_clipboard_unless_changed drops the restore if the text on the clipboard is no longer the
 * expected one, and restore_clipboard_snapshot does the writing with retries.
 * ClipboardRestoreGuard enters at the strictest layer it can when it is destroyed.
 */
#include "dictation/clipboard/clipboard_snapshot.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>
#include <thread>

#include "diagnostics/logger.h"

namespace kelo::dictation {

ClipboardSnapshot clone_clipboard_snapshot(const ClipboardSnapshot& snapshot) {
  return ClipboardSnapshot(snapshot.kind, snapshot.items);
}

// Picks the formats worth reading, in the owner's order, with at most one image last. Offered
// TARGETS, image/bmp, text/html and image/png, it keeps text/html and image/png; without the PNG
// it would keep image/bmp. "text/plain;charset=utf-8" passes through the prefix test.
std::vector<std::string> snapshot_targets(const std::vector<std::string>& offered) {
  static constexpr std::array<std::string_view, 12> kKept{
      // text
      "UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT", "text/plain",
      // rich text, links and copied files
      "text/html", "text/rtf", "application/rtf", "text/richtext", "text/uri-list",
      "x-special/gnome-copied-files",
      // keeps a copied password out of clipboard managers once it is back
      platform::kPasswordManagerHintTarget};
  std::vector<std::string> chosen;
  for (const std::string& target : offered) {
    const bool kept = std::find(kKept.begin(), kKept.end(), target) != kKept.end() ||
                      target.rfind("text/plain;", 0) == 0;
    if (kept) chosen.push_back(target);
  }
  auto image = std::find(offered.begin(), offered.end(), "image/png");
  if (image == offered.end()) {
    image = std::find_if(offered.begin(), offered.end(),
                         [](const std::string& target) { return target.rfind("image/", 0) == 0; });
  }
  if (image != offered.end()) chosen.push_back(*image);
  // If no format is recognised, all are read, so that an unusual clipboard is not lost.
  return chosen.empty() ? offered : chosen;
}

ClipboardSnapshot snapshot_clipboard(const ClipboardAccess& access) {
  auto contents = access.clipboard->read(platform::Selection::Clipboard, snapshot_targets);
  if (!contents) {
    diagnostics::log_warn(
        "Clipboard", "Could not read the clipboard; it will not be restored: " + contents.error());
    return {};
  }
  // An empty clipboard is a known state, unlike a failed read: restoring it clears the clipboard.
  if (contents->items.empty()) return ClipboardSnapshot(ClipboardSnapshot::Kind::Empty, {});
  if (!contents->unread.empty()) {
    std::string names;
    for (const auto& target : contents->unread) names += (names.empty() ? "" : ", ") + target;
    diagnostics::log_warn("Clipboard", "The clipboard owner did not give " + names +
                                           "; the restored clipboard will lack it");
  }
  return ClipboardSnapshot(ClipboardSnapshot::Kind::Contents, std::move(contents->items));
}

// With the default timing it tries 5 times, 25 ms apart, and then gives up without an error or a
// log entry. The items are passed without being moved, because the next attempt needs them again.
void restore_clipboard_snapshot(const ClipboardAccess& access, ClipboardSnapshot snapshot) {
  if (snapshot.kind == ClipboardSnapshot::Kind::Unknown) {
    // Clearing or overwriting what could not be read would destroy it.
    diagnostics::log_info(
        "Clipboard", "Previous clipboard contents are unknown; leaving the clipboard as it is");
    return;
  }
  for (int attempt = 0; attempt < access.timing.restore_attempts; ++attempt) {
    util::Status done =
        snapshot.kind == ClipboardSnapshot::Kind::Empty
            ? access.clipboard->clear()
            : access.clipboard->write(platform::ClipboardWrite{std::nullopt, snapshot.items, true});
    if (done) return;
    std::this_thread::sleep_for(access.timing.restore_pause);
  }
}

void restore_clipboard_unless_changed(const ClipboardAccess& access, ClipboardSnapshot snapshot,
                                      std::string_view expected) {
  auto current = access.clipboard->read_text(platform::Selection::Clipboard);
  // A clipboard without readable text matches only an empty expectation; when some text was
  // expected, a failed read counts as a change and nothing is restored.
  const bool unchanged = current ? *current == expected : expected.empty();
  if (unchanged) return restore_clipboard_snapshot(access, std::move(snapshot));
  diagnostics::log_info("Clipboard",
                        "Clipboard changed externally; skipping Kelo's clipboard restore");
}

// Takes no lock itself; restore_clipboard_after_paste holds the clipboard guard around it. Without
// an `expected` text, a current generation alone is enough to overwrite the clipboard.
void restore_clipboard_for_session(const ClipboardAccess& access, const SessionState& state,
                                   std::uint64_t generation, ClipboardSnapshot snapshot,
                                   const std::optional<std::string>& expected) {
  if (state.session_generation.load() != generation) {
    diagnostics::log_info("Clipboard", "Session (" + std::to_string(generation) +
                                           ") is stale; skipping clipboard restore to protect "
                                           "newer session");
    return;
  }
  if (expected) return restore_clipboard_unless_changed(access, std::move(snapshot), *expected);
  restore_clipboard_snapshot(access, std::move(snapshot));
}

// Restores on scope exit, including during stack unwinding. An exception leaving a destructor
// would end the process, so failures are logged here instead. Without a registered clipboard
// nothing happens; without a session state the generation check is skipped, but the text check
// still applies if a text was given.
ClipboardRestoreGuard::~ClipboardRestoreGuard() {
  try {
    ClipboardSnapshot snapshot = std::move(snapshot_);
    auto access = clipboard_access(*app_);
    if (!access) return;
    if (auto state = app_->try_state<SessionState>()) {
      restore_clipboard_for_session(*access, *state, session_generation_, std::move(snapshot),
                                    expected_text_);
    } else if (expected_text_) {
      restore_clipboard_unless_changed(*access, std::move(snapshot), *expected_text_);
    } else {
      restore_clipboard_snapshot(*access, std::move(snapshot));
    }
  } catch (const std::exception& e) {
    diagnostics::log_error("Clipboard", std::string("Clipboard restore failed: ") + e.what());
  }
}

}  // namespace kelo::dictation
