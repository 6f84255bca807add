// One decode of a live Parakeet run: the piece goes over the run's connection (the resident server
// restarted once per run when a request fails), its time is counted, noise tags are removed, the
// text is applied to the transcript by the piece's kind, and the current transcript is typed
// through the callback the dictation pipeline hands in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "engines/parakeet/parakeet_client.h"
#include "engines/parakeet/streaming_transcript.h"
#include "util/result.h"

namespace kelo::engines {

// The error of a streaming run that was cancelled.
inline constexpr const char* kStreamingCancelled = "Parakeet streaming session was cancelled";

// How the pipeline types what the run has: previews in preview form, committed text as is.
enum class LiveTypingMode : std::uint8_t { LivePreview = 0, CommittedSegment = 1 };

// Whatever the run takes from outside; each empty member means the product's own.
struct StreamingDecodeServices {
  std::function<util::Result<std::string>(ParakeetConnection&, std::span<const float>)> request;
  std::function<util::Status(core::AppHandle&)> ensure_server;
  std::function<void(core::AppHandle&)> stop_server;
  // Types the whole text that should stand in the target; its outcome is the pipeline's business.
  std::function<void(std::string_view text, LiveTypingMode mode)> type_text;
};

// The members left empty filled with request_parakeet_preview, ensure_parakeet_server and
// stop_parakeet_server (typing stays empty: nothing is typed).
StreamingDecodeServices complete_decode_services(StreamingDecodeServices services);

struct DecodeOutcome {
  unsigned __int128 ms = 0;
  bool usable_preview = false;  // a Preview whose text became the pending preview
};

// Errors: "Parakeet streaming session was cancelled", the request's own text (restart used or the
// run cancelled), "{e}; server restart failed: {e2}", "{e}; retry failed: {e2}", "Parakeet {kind}
// decode returned no usable speech" (ForcedLimit, Final).
util::Result<DecodeOutcome> decode_streaming_segment(ParakeetConnection& connection,
                                                     StreamingSegment segment,
                                                     StreamingTranscript& transcript,
                                                     StreamingStats& stats,
                                                     const StreamingDecodeServices& services);

// Whole milliseconds of a duration (seconds x 1000 + sub-second nanoseconds / 1e6).
unsigned __int128 whole_milliseconds(std::chrono::nanoseconds elapsed);
// The decimal form of an unsigned 128-bit value.
std::string to_decimal(unsigned __int128 value);

}  // namespace kelo::engines
