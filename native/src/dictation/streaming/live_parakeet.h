// The pipeline's side of a live Parakeet run: the recorder's live sample receiver becomes the
// run's sample source and the guarded typing its typing (previews as "live-preview", committed
// text as "committed-segment", outcomes ignored). The recording session starts this on a
// blocking-pool job at recording start and hands the result to the finalisation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/app_handle.h"
#include "dictation/audio/live_sample_channel.h"
#include "dictation/typing/guarded_typing.h"
#include "engines/parakeet/streaming_session.h"

namespace kelo::dictation {

TypingMode live_typing_mode(engines::LiveTypingMode mode);

// Blocks until the recorder closes the channel, `stop` is set, the session moves on or a decode
// fails. A typing callback already in `options` is kept (tests); otherwise type_text_guarded.
engines::StreamingResult run_live_parakeet_streaming(core::AppHandle& app, std::uint64_t generation,
                                                     LiveSampleReceiver samples,
                                                     std::shared_ptr<std::atomic<bool>> stop,
                                                     engines::StreamingRunOptions options = {});

}  // namespace kelo::dictation
