// The live Parakeet run of one recording: the recorder's 16 kHz chunks are cut into utterances by
// the streaming voice-activity detector, each finished utterance (or 30 s of one) is decoded and
// committed, the growing utterance is previewed at a cadence that slows down under load, and at
// release a fresh preview is reused or the rest decoded. It runs as one blocking-pool job for the
// whole recording; everything here belongs to that thread. The pipeline hands in the live samples
// (LiveSampleSource) and the typing (StreamingDecodeServices::type_text).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/app_handle.h"
#include "engines/parakeet/streaming_decode.h"
#include "engines/parakeet/streaming_transcript.h"
#include "util/bounded_channel.h"
#include "util/result.h"
#include "vad/streaming_vad.h"

namespace kelo::engines {

// The receiving end of the recorder's live sample channel. Every chunk handed out has already
// been taken off the depth counter.
class LiveSampleSource {
 public:
  virtual ~LiveSampleSource() = default;
  virtual util::Received<std::vector<float>> recv_for(std::chrono::milliseconds timeout) = 0;
  virtual util::Received<std::vector<float>> try_recv() = 0;
  virtual std::uint64_t dropped_chunks() const = 0;  // refused because the channel was full
  virtual std::uint64_t queued_chunks() const = 0;   // the depth counter
  virtual std::size_t capacity() const = 0;
};

// Any receiver with those five members (the pipeline's LiveSampleReceiver) as a source.
template <typename Receiver>
class LiveSampleSourceOf final : public LiveSampleSource {
 public:
  explicit LiveSampleSourceOf(Receiver receiver) : receiver_(std::move(receiver)) {}
  util::Received<std::vector<float>> recv_for(std::chrono::milliseconds timeout) override {
    return receiver_.recv_for(timeout);
  }
  util::Received<std::vector<float>> try_recv() override { return receiver_.try_recv(); }
  std::uint64_t dropped_chunks() const override { return receiver_.dropped_chunks(); }
  std::uint64_t queued_chunks() const override { return receiver_.queued_chunks(); }
  std::size_t capacity() const override { return receiver_.capacity(); }

 private:
  Receiver receiver_;
};

// What a run hands to the session's finalisation.
struct StreamingResult {
  StreamingStats stats;
  std::uint64_t session = 0;
  std::uint64_t queue_gaps = 0;  // the drop counter when the run left its loop
  std::optional<std::string> error;
  std::string text;  // the committed text, trimmed (a pending preview is not part of it)
};

// The speech segmenter's state; the limits are in samples at 16 kHz.
struct UtteranceBuffer {
  std::optional<std::uint64_t> preview_speech_windows;
  std::vector<float> samples;
  std::uint64_t pre_roll_samples = 3200;
  std::uint64_t min_preview_samples = 8000;
  std::uint64_t long_utterance_samples = 240000;
  std::uint64_t long_utterance_min_step_samples = 8000;
  std::uint64_t max_utterance_samples = 480000;
  std::uint64_t forced_overlap_samples = 3200;
  std::uint64_t reuse_max_growth_samples = 12000;
  std::uint64_t samples_at_last_preview = 0;
  std::uint64_t preview_covered_samples = 0;
  std::uint64_t speech_windows = 0;  // saturating
  bool in_speech = false;
  bool continuation = false;

  // Samples empty, no preview, counters 0, not in speech, not a continuation.
  void reset();
};

struct PreviewCadence {
  std::uint8_t level = 0;  // 0, 1, 2: steps of 4000, 8000, 16000 samples
  std::uint8_t fast_decodes = 0;
};

std::uint64_t preview_step_samples(std::uint8_t level);

// Cuts one chunk at its detector events into pieces. Error: "Invalid VAD event offset {} for {}
// samples" (nothing changed).
util::Result<std::vector<StreamingSegment>> split_chunk_at_vad_events(
    UtteranceBuffer& utterance, std::span<const float> chunk,
    std::span<const vad::VadEvent> events);
// Appends ForcedLimit pieces while the utterance in speech is at its maximum length.
void cut_forced_segments(UtteranceBuffer& utterance, std::vector<StreamingSegment>& segments);
// After a successful decode of `ms`: the new level from the decode time and the queue's fill.
void adapt_preview_cadence(PreviewCadence& cadence, const LiveSampleSource& channel,
                           StreamingStats& stats, unsigned __int128 ms,
                           const std::string& log_context);

struct StreamingRunOptions {
  StreamingDecodeServices decode;  // completed with the product's own where empty
  vad::StreamingVadOptions vad;
  std::chrono::milliseconds receive_wait{50};
  float speech_threshold = 0.4f;
  UtteranceBuffer limits;  // only its limits are taken
  ParakeetClientLimits client;
};

// Blocks until the recorder closes the channel, `stop` is set, the session generation moves on,
// or a decode fails; writes one summary line and always returns a result.
StreamingResult run_parakeet_streaming_session(core::AppHandle& app, std::uint64_t session,
                                               LiveSampleSource& samples,
                                               std::shared_ptr<std::atomic<bool>> stop,
                                               const StreamingRunOptions& options = {});

}  // namespace kelo::engines
