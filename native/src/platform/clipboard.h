// The desktop's clipboard selections as the dictation pipeline uses them: every representation the
// owner offers, read and written as bytes per target, plus text with the toolkit's conversions.
// Interfaces only; the GTK backend (X11 CLIPBOARD and PRIMARY) is in linux/, a double in fake/.
//
// Every call may come from any thread but the UI thread's; the backend does the work on the UI
// thread and waits for it within a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_focus.h"
#include "util/result.h"

namespace kelo::platform {

enum class Selection {
  Clipboard,  // what Ctrl+C and Ctrl+V use
  Primary,    // the text currently selected in some window, offered without any keystroke
};

// One representation of the contents.
struct ClipboardItem {
  std::string target;  // what the owner offers it as: "UTF8_STRING", "text/html", "image/png"
  std::string type;    // the type the owner answered with (usually the target itself)
  int format = 8;      // bits per unit: 8, 16 or 32
  std::string bytes;

  bool operator==(const ClipboardItem&) const = default;
};

// What a selection held. No items: nobody owned the selection.
struct ClipboardContents {
  std::vector<ClipboardItem> items;
  // Targets that were chosen but that the owner would not give, however often asked.
  std::vector<std::string> unread;
};

// Offers `items` as they are and, when `text` is set, the text under every text target (UTF-8,
// Latin-1 and compound text, converted by the toolkit).
struct ClipboardWrite {
  std::optional<std::string> text;
  std::vector<ClipboardItem> items;
  // Offered to the desktop's clipboard manager when Kelo exits, so that the contents outlive Kelo
  // (an X selection is gone with its owner). Off for a transcript that is there only for a paste.
  bool storable = false;
};

// Picks the targets to read from those the owner offers (meta targets already left out); an
// empty chooser reads them all.
using TargetChooser =
    std::function<std::vector<std::string>(const std::vector<std::string>& offered)>;

// Targets that describe the selection or ask the owner to act rather than hold contents; never read
// into a snapshot.
inline bool is_clipboard_meta_target(const std::string& target) {
  for (const char* meta : {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE",
                           "INSERT_SELECTION", "INSERT_PROPERTY"}) {
    if (target == meta) return true;
  }
  return false;
}

// The target with which clipboard managers are asked to keep an entry out of their history.
inline constexpr const char* kPasswordManagerHintTarget = "x-kde-passwordManagerHint";
inline constexpr const char* kPasswordManagerHintSecret = "secret";

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The targets `choose` picks from those the owner offers (every one without a chooser), with
  // their bytes. An empty list when nobody owns the selection. Fails when the owner did not answer
  // within the time limit, when nothing chosen could be read, or when the contents exceed the size
  // limits: such contents are unknown, not empty.
  virtual util::Result<ClipboardContents> read(Selection selection,
                                               const TargetChooser& choose) = 0;
  // The contents as UTF-8 text; fails when the owner offers no text.
  virtual util::Result<std::string> read_text(Selection selection) = 0;
  // Takes ownership of the CLIPBOARD selection and serves `contents` until another program takes
  // it.
  virtual util::Status write(ClipboardWrite contents) = 0;
  // Gives up Kelo's ownership of the CLIPBOARD selection, leaving it empty; contents that another
  // program owns are left alone.
  virtual util::Status clear() = 0;
  // The window that owns the selection now (the owner's own window, often not the one the user
  // sees), or 0 when nobody owns it or the desktop cannot tell.
  virtual WindowId owner(Selection selection) = 0;
  // How often the selection has changed hands so far: set by any program (Kelo too, also by one
  // that owns it already) or left by its owner. Contents read after one answer are still what
  // the selection holds while the answer stays the same. None when the desktop cannot tell.
  virtual std::optional<std::uint64_t> owner_changes(Selection selection) = 0;
};

struct GtkClipboardOptions {
  // The longest wait for the UI thread to carry out a write or a clear.
  std::chrono::milliseconds call_limit{2000};
  // The longest wait for a whole read: every target of a large selection, transferred in pieces.
  std::chrono::milliseconds read_limit{5000};
  // A target the owner refused is asked for this often in all, this far apart: a busy owner may
  // refuse a request it would answer a moment later.
  int target_attempts = 3;
  std::chrono::milliseconds target_retry_pause{20};
  // Contents beyond these limits are not kept (the read fails).
  std::size_t max_bytes = 64u * 1024 * 1024;
  std::size_t max_targets = 64;
};

// Runs a function on the UI thread (the shell's post_to_ui).
using UiPoster = std::function<void(std::function<void()>)>;

// The GTK clipboard of the default display. GTK must be initialised and its main loop must run on
// the thread that `post` reaches.
std::shared_ptr<Clipboard> create_gtk_clipboard(UiPoster post, GtkClipboardOptions options = {});

}  // namespace kelo::platform
