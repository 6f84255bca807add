// The user's clipboard saved before Kelo uses it as a transport, and put back afterwards only while
// that is safe: not after the user copied something else, not once a newer dictation started, and
// never over contents that could not be read in the first place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_handle.h"
#include "dictation/clipboard/clipboard_access.h"
#include "dictation/session/session_state.h"
#include "platform/clipboard.h"

namespace kelo::dictation {

// Moved, not shared: restoring consumes it; a caller that needs it again passes a clone.
struct ClipboardSnapshot {
  enum class Kind {
    Unknown,   // the clipboard could not be read: a restore leaves whatever is there
    Empty,     // nobody owned the clipboard: a restore clears it
    Contents,  // every format it offered, byte for byte
  };

  ClipboardSnapshot() = default;
  ClipboardSnapshot(Kind kind, std::vector<platform::ClipboardItem> items)
      : kind(kind), items(std::move(items)) {}
  ClipboardSnapshot(const ClipboardSnapshot&) = delete;
  ClipboardSnapshot& operator=(const ClipboardSnapshot&) = delete;
  ClipboardSnapshot(ClipboardSnapshot&& other) noexcept { *this = std::move(other); }
  ClipboardSnapshot& operator=(ClipboardSnapshot&& other) noexcept {
    kind = std::exchange(other.kind, Kind::Unknown);
    items = std::exchange(other.items, {});
    return *this;
  }

  Kind kind = Kind::Unknown;
  std::vector<platform::ClipboardItem> items;
};

ClipboardSnapshot clone_clipboard_snapshot(const ClipboardSnapshot& snapshot);

// What a snapshot keeps of the targets the clipboard offers: every text target, the small
// rich-text and file-list targets and the password-manager hint, and one lossless image (PNG,
// else the first image type). An owner offers an image in every encoding its toolkit can write,
// which together pass the read limits; one is enough to put the image back. An owner that offers
// none of these is kept whole.
std::vector<std::string> snapshot_targets(const std::vector<std::string>& offered);

// Never fails: an unreadable clipboard gives Unknown (and a WARN line).
ClipboardSnapshot snapshot_clipboard(const ClipboardAccess& access);

// Puts the snapshot back, trying `restore_attempts` times; gives up silently. The contents are
// offered to the desktop's clipboard manager, so they outlive Kelo as they would have outlived
// Kelo's paste.
void restore_clipboard_snapshot(const ClipboardAccess& access, ClipboardSnapshot snapshot);

// Restores only while the clipboard still holds `expected` exactly (or, with `expected` empty,
// holds no text at all); otherwise logs that the clipboard changed and leaves it.
void restore_clipboard_unless_changed(const ClipboardAccess& access, ClipboardSnapshot snapshot,
                                      std::string_view expected);

// Restores only while `generation` is still the current session.
void restore_clipboard_for_session(const ClipboardAccess& access, const SessionState& state,
                                   std::uint64_t generation, ClipboardSnapshot snapshot,
                                   const std::optional<std::string>& expected);

// Restores its snapshot when it goes out of scope, with the rules above.
class ClipboardRestoreGuard {
 public:
  ClipboardRestoreGuard(const core::AppHandle& app, std::uint64_t session_generation,
                        ClipboardSnapshot snapshot,
                        std::optional<std::string> expected_text = std::nullopt)
      : app_(&app),
        session_generation_(session_generation),
        snapshot_(std::move(snapshot)),
        expected_text_(std::move(expected_text)) {}
  ClipboardRestoreGuard(const ClipboardRestoreGuard&) = delete;
  ClipboardRestoreGuard& operator=(const ClipboardRestoreGuard&) = delete;
  ~ClipboardRestoreGuard();

  void set_expected_text(std::string text) { expected_text_ = std::move(text); }

 private:
  const core::AppHandle* app_;
  std::uint64_t session_generation_;
  ClipboardSnapshot snapshot_;
  std::optional<std::string> expected_text_;
};

}  // namespace kelo::dictation
