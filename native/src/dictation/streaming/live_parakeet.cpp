/*
 * Ties a blocking streaming run to guarded typing. The samples move into a local source that the
 * run reads from, and unless the caller brought a typing callback, text goes out through
 * `type_text_guarded` under the run's own generation, which refuses it once a newer session has
 * begun.
 */
#include "dictation/streaming/live_parakeet.h"

#include <string>
#include <utility>

namespace kelo::dictation {

// A mode other than CommittedSegment counts as a preview and so gets the word diff.
TypingMode live_typing_mode(engines::LiveTypingMode mode) {
  return mode == engines::LiveTypingMode::CommittedSegment ? TypingMode::kCommittedSegment
                                                           : TypingMode::kLivePreview;
}

engines::StreamingResult run_live_parakeet_streaming(core::AppHandle& app, std::uint64_t generation,
                                                     LiveSampleReceiver samples,
                                                     std::shared_ptr<std::atomic<bool>> stop,
                                                     engines::StreamingRunOptions options) {
  if (!options.decode.type_text) {
    options.decode.type_text = [&app, generation](std::string_view text,
                                                  engines::LiveTypingMode mode) {
      (void)type_text_guarded(app, generation, text, live_typing_mode(mode));
    };
  }
  engines::LiveSampleSourceOf<LiveSampleReceiver> source(std::move(samples));
  return engines::run_parakeet_streaming_session(app, generation, source, std::move(stop), options);
}

}  // namespace kelo::dictation
