// The final transcription of a stopped session: the settings of the session, the recognition
// language, the live Parakeet result or the voice-activity gate, the cloud (45 s) or local engine,
// the local fall-back when the cloud is unreachable, the removal of the recording; then the
// delivery (delivery.h) or the error path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "dictation/clipboard/clipboard_paste.h"
#include "dictation/session/session_records.h"
#include "settings/settings.h"
#include "util/result.h"

namespace kelo::dictation {

struct FinalizeInputs {
  std::optional<StreamingSession> streaming;  // this session's live worker, when it had one
  // The user's clipboard, saved from the release on for a paste.
  std::shared_ptr<ClipboardSavedAhead> clipboard_ahead;
  std::string label;
  std::string layout_language;
  std::string selected_text;
  std::uint64_t generation = 0;
};

// Runs on its own task; never awaited.
void finalize_recording_session(core::AppHandle& app, FinalizeInputs inputs);

using settings::resolve_transcription_language;

// The model the cloud fall-back runs: the configured one when downloaded, else "parakeet-v3",
// else the first downloaded model that transcribes; none when nothing fits.
std::optional<std::string> choose_fallback_model(const std::vector<std::string>& downloaded,
                                                 const std::string& configured);

// The live result hand-off: the trimmed committed text, or the reason it cannot be reused.
util::Result<std::string> check_streaming_result_reusable(const StreamingResult& result,
                                                          std::uint64_t generation);
// Waits up to `limit` for the worker's one result.
util::Result<StreamingResult> wait_for_streaming_result(util::Receiver<StreamingResult>& receiver,
                                                        std::uint64_t generation,
                                                        std::chrono::milliseconds limit);

}  // namespace kelo::dictation
