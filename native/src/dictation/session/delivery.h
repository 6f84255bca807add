// The second half of the finalizer: the raw transcript normalised and filtered, then delivered to
// the window the user dictated into (keyboard reconciliation with live preview on, a clipboard
// paste with the user's clipboard put back otherwise), the history entry, and the overlay's final
// state. The closing sequence also ends a failed transcription.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/app_handle.h"
#include "dictation/clipboard/clipboard_paste.h"
#include "settings/settings.h"

namespace kelo::dictation {

struct SessionClosing {
  std::uint64_t generation = 0;
  std::string label;
  std::chrono::steady_clock::time_point finalize_started;
  std::optional<std::string> overlay_error;
  std::optional<std::string> notice_key;
  bool success_shown = false;
};

struct DeliveryInputs {
  std::uint64_t generation = 0;
  std::string label;
  const settings::Settings* settings = nullptr;  // the finalizer's copy
  std::string language;
  bool fallback_used = false;
  std::optional<std::string> engine;  // the local engine that produced the text, if one did
  std::chrono::steady_clock::time_point recognition_started;
  std::string raw_text;
  // The user's clipboard saved while the recording was transcribed (paste only), if it was.
  std::shared_ptr<ClipboardSavedAhead> clipboard_ahead;
};

void deliver_final_text(core::AppHandle& app, const DeliveryInputs& inputs,
                        SessionClosing& closing);

// Logs the total duration, ends live typing of a current session and leaves the overlay in its
// final state: the error, else a notice, else hidden with "success".
void close_session(core::AppHandle& app, const SessionClosing& closing);

// The session `generation` types no more: while it is the current one, live typing ends and the
// menu modifiers its runs kept up are pressed again where the user still holds them (an ending
// without final text types nothing that would). Not for an older session: the current one may be
// keeping them up. True when it was the current one.
bool end_live_typing_if_current(core::AppHandle& app, std::uint64_t generation);

}  // namespace kelo::dictation
