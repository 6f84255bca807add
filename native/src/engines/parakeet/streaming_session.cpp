/*
 * Runs live recognition as a single loop that takes audio from a channel, cuts it at speech
 * boundaries and decodes the pieces in order. Each pass drains the queue into a batch, decodes the
 * finished pieces, and then may preview the utterance still growing. Every successful decode feeds
 * its time back into the preview cadence, so slow decodes or a filling queue make previews rarer.
 * The run's error field is the stop signal shared by the steps: once it is set, the loop ends
 * without a final decode. A closed channel leads through release, and every run ends in finish,
 * which logs the summary and closes the connection.
 */
#include "engines/parakeet/streaming_session.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "diagnostics/logger.h"
#include "util/text_util.h"

namespace kelo::engines {
namespace {

// Plain unsigned subtraction would wrap: 3 - 5 must give 0 here, not a value near 2^64.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Appends samples to the utterance; while no speech is in progress only the pre-roll is kept.
void append_to_utterance(UtteranceBuffer& utterance, std::span<const float> samples) {
  utterance.samples.insert(utterance.samples.end(), samples.begin(), samples.end());
  // With a pre-roll of 3200, a buffer of 3000 plus a chunk of 1600 makes 4600, so the oldest 1400
  // go. What stays is the audio just before speech is detected, which becomes the head of the
  // utterance.
  if (!utterance.in_speech && utterance.samples.size() > utterance.pre_roll_samples) {
    const std::uint64_t removed = utterance.samples.size() - utterance.pre_roll_samples;
    utterance.samples.erase(utterance.samples.begin(),
                            utterance.samples.begin() + static_cast<std::ptrdiff_t>(removed));
    // The mark is a position in the buffer, so it moves back with the samples removed from the
    // front.
    utterance.samples_at_last_preview = saturating_sub(utterance.samples_at_last_preview, removed);
  }
}

std::string optional_ms(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string("n/a");
}

// The state of one run, owned by its thread.
struct Run {
  // The app, channel and options are references, so the caller's objects must outlive the run.
  core::AppHandle& app;
  LiveSampleSource& channel;
  const StreamingRunOptions& options;
  StreamingDecodeServices services;
  ParakeetConnection connection;
  StreamingTranscript transcript;
  StreamingStats stats;
  UtteranceBuffer utterance;
  PreviewCadence cadence;
  // Empty until the detector is built. The chunk and release steps dereference it unchecked, so
  // the loop may start only after it is filled.
  std::optional<vad::StreamingVad> detector;
  std::optional<std::string> error;
  std::optional<std::uint64_t> queue_gaps;  // read when the run leaves its loop

  // Called on each way out and again by finish; the first reading stands, so chunks dropped during
  // the final decode are not counted as gaps.
  void leave_loop() {
    if (!queue_gaps) queue_gaps = channel.dropped_chunks();
  }

  void note_active(std::uint64_t samples) {
    stats.max_active_samples = std::max(stats.max_active_samples, samples);
  }

  // Decodes one piece; false (with the run's error set) on failure.
  bool decode(StreamingSegment segment, DecodeOutcome* outcome = nullptr) {
    auto decoded =
        decode_streaming_segment(connection, std::move(segment), transcript, stats, services);
    if (!decoded) {
      error = decoded.error();
      return false;
    }
    // Every successful decode adjusts the cadence, not just previews, and does so before the next
    // preview check reads the level.
    adapt_preview_cadence(cadence, channel, stats, decoded->ms, connection.log_context);
    if (outcome) *outcome = *decoded;
    return true;
  }

  // Feeds one chunk through the detector and cuts it; false on failure.
  bool process_chunk(const std::vector<float>& chunk, std::vector<StreamingSegment>& pieces) {
    auto events = detector->push_chunk(chunk, options.speech_threshold);
    if (!events) {
      error = events.error();
      return false;
    }
    // Pieces cut from earlier chunks of the batch are already in the caller's list and survive a
    // failure here.
    auto cut = split_chunk_at_vad_events(utterance, chunk, *events);
    if (!cut) {
      error = cut.error();
      return false;
    }
    for (auto& piece : *cut) pieces.push_back(std::move(piece));
    note_active(utterance.samples.size());
    return true;
  }

  // At level 0 the first preview comes once the utterance holds 8000 samples, and the next once it
  // has grown by 4000, at 12000. From 240000 samples on the step is at least 8000 whatever the
  // level, because each preview sends the whole utterance again.
  void preview_check() {
    const std::uint64_t length = utterance.samples.size();
    if (!utterance.in_speech || length < utterance.min_preview_samples) return;
    std::uint64_t needed = preview_step_samples(cadence.level);
    if (length >= utterance.long_utterance_samples) {
      needed = std::max(needed, utterance.long_utterance_min_step_samples);
    }
    if (saturating_sub(length, utterance.samples_at_last_preview) < needed) return;
    // Moved before the decode, so a preview without usable text also waits a full step before the
    // next try.
    utterance.samples_at_last_preview = length;
    // The preview carries its utterance's continuation, so a cut's repeated head is merged.
    StreamingSegment preview{utterance.samples, utterance.continuation, SegmentKind::Preview};
    DecodeOutcome outcome;
    if (!decode(std::move(preview), &outcome)) return;
    // These two marks let release judge whether the pending preview still covers the utterance. An
    // unusable preview clears them, since the transcript may still hold an older preview that must
    // not be reused as the final text.
    if (outcome.usable_preview && length != 0) {
      utterance.preview_covered_samples = length;
      utterance.preview_speech_windows = utterance.speech_windows;
    } else {
      utterance.preview_covered_samples = 0;
      utterance.preview_speech_windows.reset();
    }
  }

  bool cancelled() const { return is_request_cancelled(connection); }

  void main_loop() {
    bool closed = false;
    for (;;) {
      // The error is tested before the close, so a failed run never goes on to the final decode.
      if (error) return leave_loop();
      if (closed) return release();
      if (cancelled()) {
        error = kStreamingCancelled;
        return leave_loop();
      }
      // The wait is bounded so that cancellation is noticed even when no audio arrives.
      auto first = channel.recv_for(options.receive_wait);
      if (first.status == util::RecvStatus::Closed) return release();
      if (!first.ok()) continue;
      std::vector<std::vector<float>> batch;
      batch.push_back(std::move(*first.value));
      // Takes everything already queued, so a backlog built up during a slow decode costs one
      // preview check rather than one for each chunk.
      for (;;) {
        auto more = channel.try_recv();
        if (more.ok()) {
          batch.push_back(std::move(*more.value));
          continue;
        }
        // The close is only remembered here; the batch is still cut and decoded before the next
        // pass releases.
        closed = more.status == util::RecvStatus::Closed;
        break;
      }
      std::vector<StreamingSegment> pieces;
      for (const auto& chunk : batch) {
        if (!process_chunk(chunk, pieces)) break;
      }
      // Recorded before decoding because both steps share the error field. Pieces cut before the
      // failure are still decoded, and then the loop head sees the error.
      const bool cut_failed = error.has_value();
      for (auto& piece : pieces) {
        note_active(piece.samples.size());
        if (!decode(std::move(piece))) break;
      }
      if (cut_failed) continue;
      // After a close no preview is worth making: release decodes or reuses the rest right away.
      if (!error && !closed) preview_check();
    }
  }

  void release() {
    leave_loop();
    // A cancelled run gets no final decode; only what is already committed stays.
    if (cancelled()) return;
    bool tail_speech = false;
    if (detector->pending_samples() > 0) {
      auto tail = detector->tail_has_speech(options.speech_threshold);
      // A tail that cannot be judged may hold speech: decode rather than reuse.
      tail_speech = !tail || *tail;
    }
    const std::uint64_t length = utterance.samples.size();
    // Reuse needs an unbroken recording, no speech in the tail, no forced cut, no new speech start
    // since the preview, and little growth: a preview at 40000 serves a release at 50000, but at
    // 53000 the growth of 13000 exceeds 12000 and a decode follows. The commit must stay last in
    // the chain, because it changes the transcript and may run only when the other conditions
    // hold.
    if (*queue_gaps == 0 && !tail_speech && utterance.in_speech && !utterance.continuation &&
        utterance.preview_covered_samples != 0 && utterance.preview_speech_windows &&
        *utterance.preview_speech_windows == utterance.speech_windows &&
        saturating_sub(length, utterance.preview_covered_samples) <=
            utterance.reuse_max_growth_samples &&
        commit_pending_preview(transcript) != CommitOutcome::NothingToCommit) {
      utterance.reset();
      stats.final_preview_reused = true;
      diagnostics::log_event("INFO", "ASR", connection.log_context,
                             "Reused fresh Parakeet preview at release; skipped redundant final "
                             "decode");
      return;
    }
    // Outside speech the buffer holds just pre-roll, which is dropped undecoded.
    if (utterance.in_speech && length != 0) {
      StreamingSegment final_piece{std::move(utterance.samples), utterance.continuation,
                                   SegmentKind::Final};
      utterance.reset();
      note_active(final_piece.samples.size());
      // The result can be ignored: a failure is already in the run's error, which finish reports.
      decode(std::move(final_piece));
    }
  }

  StreamingResult finish(std::uint64_t session) {
    // Covers runs that failed before the loop, so the gap count dereferenced below has a value.
    leave_loop();
    stats.socket_connects = connection.socket_connects;
    // Reports that the restart was used, even if it did not bring the server back.
    stats.recoveries = connection.restart_used ? 1 : 0;
    const auto& latency = stats.latency;
    // An error outranks recovered endpoints. Queue gaps alone raise the log level to WARN but
    // leave the status at complete.
    const char* status = error ? "degraded" : stats.empty_endpoints > 0 ? "recovered" : "complete";
    const bool warn = error || *queue_gaps > 0 || stats.empty_endpoints > 0;
    diagnostics::log_event(
        warn ? "WARN" : "INFO", "ASR", connection.log_context,
        "Parakeet streaming summary: decodes=" + std::to_string(stats.decodes) +
            ", decode_ms=" + to_decimal(stats.decode_ms) +
            ", latency_p50_ms=" + optional_ms(latency_percentile(latency, 50)) +
            ", latency_p95_ms=" + optional_ms(latency_percentile(latency, 95)) +
            ", latency_max_ms=" +
            (latency.count == 0 ? std::string("n/a") : std::to_string(latency.max_ms)) +
            ", socket_connects=" + std::to_string(stats.socket_connects) +
            ", recoveries=" + std::to_string(stats.recoveries) +
            ", empty_endpoints=" + std::to_string(stats.empty_endpoints) +
            ", recovered_endpoint_previews=" + std::to_string(stats.recovered_endpoint_previews) +
            ", final_preview_reused=" + (stats.final_preview_reused ? "true" : "false") +
            ", max_active_samples=" + std::to_string(stats.max_active_samples) +
            ", max_queue_depth=" + std::to_string(stats.max_queue_depth) +
            ", max_preview_step_samples=" + std::to_string(stats.max_preview_step_samples) +
            ", queue_gaps=" + std::to_string(*queue_gaps) + ", status=" + status);
    StreamingResult result;
    result.stats = stats;
    result.session = session;
    result.queue_gaps = *queue_gaps;
    result.error = error;
    // Filled even when there is an error, so text committed before a failure still reaches the
    // caller.
    result.text = std::string(util::trim_white_space(transcript.committed_text));
    close_parakeet_connection(connection, options.client);
    return result;
  }
};

}  // namespace

// Leaves the limits alone, which is why it can serve both between utterances and for starting a
// run from a copied set of limits.
void UtteranceBuffer::reset() {
  samples.clear();
  preview_speech_windows.reset();
  samples_at_last_preview = 0;
  preview_covered_samples = 0;
  speech_windows = 0;
  in_speech = false;
  continuation = false;
}

// At 16 kHz the steps are 250 ms, 500 ms and 1 s; any level above 1 gets the longest.
std::uint64_t preview_step_samples(std::uint8_t level) {
  switch (level) {
    case 0:
      return 4000;
    case 1:
      return 8000;
    default:
      return 16000;
  }
}

void cut_forced_segments(UtteranceBuffer& utterance, std::vector<StreamingSegment>& segments) {
  const std::uint64_t max = utterance.max_utterance_samples;
  // A maximum of 0 turns forced cuts off; without this check the loop condition would hold for any
  // buffer in speech.
  if (max == 0) return;
  while (utterance.in_speech && utterance.samples.size() >= max) {
    const auto piece_end = utterance.samples.begin() + static_cast<std::ptrdiff_t>(max);
    segments.push_back(StreamingSegment{std::vector<float>(utterance.samples.begin(), piece_end),
                                        utterance.continuation, SegmentKind::ForcedLimit});
    // With a maximum of 480000 and an overlap of 3200, a buffer of 490000 yields a piece of
    // 480000, drops 476800 and keeps 13200. The first 3200 of those repeat the piece's end, so a
    // word split by the cut is heard whole in the next one.
    const std::uint64_t drop = saturating_sub(max, utterance.forced_overlap_samples);
    utterance.samples.erase(utterance.samples.begin(),
                            utterance.samples.begin() + static_cast<std::ptrdiff_t>(drop));
    utterance.in_speech = true;
    utterance.continuation = true;
    // The kept samples count as already previewed, so the next preview waits for a full step of
    // new audio. The coverage marks are cleared because they described audio that has now been cut
    // off.
    utterance.samples_at_last_preview = utterance.samples.size();
    utterance.preview_covered_samples = 0;
    utterance.preview_speech_windows.reset();
    if (drop == 0) break;  // an overlap as long as the piece would cut forever
  }
}

util::Result<std::vector<StreamingSegment>> split_chunk_at_vad_events(
    UtteranceBuffer& utterance, std::span<const float> chunk,
    std::span<const vad::VadEvent> events) {
  // All offsets are checked before anything is appended, so a bad event leaves the utterance
  // untouched. Equal offsets are allowed.
  std::uint64_t previous = 0;
  for (const auto& event : events) {
    if (event.offset < previous || event.offset > chunk.size()) {
      return util::fail("Invalid VAD event offset " + std::to_string(event.offset) + " for " +
                        std::to_string(chunk.size()) + " samples");
    }
    previous = event.offset;
  }
  std::vector<StreamingSegment> segments;
  std::uint64_t position = 0;
  for (const auto& event : events) {
    // For a chunk of 1600 with a start at 400 and an end at 1200, the first 400 join the pre-roll,
    // the next 800 complete an Endpoint piece, and the last 400 begin a new pre-roll. Appending
    // comes before the speech flag changes, so audio ahead of a start is still trimmed as
    // pre-roll.
    append_to_utterance(utterance, chunk.subspan(position, event.offset - position));
    if (!event.ends_speech) {
      utterance.in_speech = true;
      saturating_increment(utterance.speech_windows);
    }
    // Runs before the end is handled, so an utterance that is over its maximum when it ends gives
    // its forced pieces first and then the remainder as the endpoint.
    cut_forced_segments(utterance, segments);
    if (event.ends_speech) {
      if (utterance.in_speech && !utterance.samples.empty()) {
        segments.push_back(StreamingSegment{std::move(utterance.samples), utterance.continuation,
                                            SegmentKind::Endpoint});
        // A moved-from vector has no specified content, so it is given a known empty one.
        utterance.samples = {};
      }
      utterance.reset();
    }
    position = event.offset;
  }
  // The rest after the last event, or the whole chunk if there was none; it can also bring the
  // utterance to its maximum, hence the second cut.
  append_to_utterance(utterance, chunk.subspan(position));
  cut_forced_segments(utterance, segments);
  return segments;
}

void adapt_preview_cadence(PreviewCadence& cadence, const LiveSampleSource& channel,
                           StreamingStats& stats, unsigned __int128 ms,
                           const std::string& log_context) {
  // The loop takes its batch off the queue before decoding, so this depth is the backlog beyond
  // that batch.
  const std::uint64_t depth = channel.queued_chunks();
  const std::uint64_t capacity = channel.capacity();
  stats.max_queue_depth = std::max(stats.max_queue_depth, depth);
  std::uint64_t fill = 0;
  if (capacity != 0) {
    // Multiplied in 128 bits so a huge depth cannot overflow. A depth of 15 in a capacity of 20
    // gives 75, enough for the slowest level; a capacity of 0 counts as an empty queue, leaving
    // the decode time to decide.
    const unsigned __int128 product = static_cast<unsigned __int128>(depth) * 100;
    const std::uint64_t bounded = product > std::numeric_limits<std::uint64_t>::max()
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : static_cast<std::uint64_t>(product);
    fill = bounded / capacity;
  }
  const std::uint8_t old_level = cadence.level;
  // Either sign of load is enough, and the level jumps straight to 2 without passing through 1.
  if (ms >= 900 || fill >= 75) {
    cadence.level = 2;
    cadence.fast_decodes = 0;
  } else if (ms >= 350 || fill >= 35) {
    // Moderate load raises level 0 to 1 but never lowers 2.
    if (old_level < 2) cadence.level = 1;
    cadence.fast_decodes = 0;
  } else if (ms >= 151 || fill >= 11) {
    // A middle band, such as 200 ms with a near-empty queue, holds the level but breaks the
    // streak, which keeps the cadence from flipping back and forth.
    cadence.fast_decodes = 0;
  } else {
    // Stops at 255 because at level 0 the streak is never spent and would otherwise wrap to 0.
    if (cadence.fast_decodes != 255) ++cadence.fast_decodes;
    // Recovery is slower than backing off: three fast decodes in a row win back one level, so
    // going from 2 to 0 takes six.
    if (old_level > 0 && cadence.fast_decodes >= 3) {
      cadence.level = static_cast<std::uint8_t>(old_level - 1);
      cadence.fast_decodes = 0;
    }
  }
  const std::uint64_t step = preview_step_samples(cadence.level);
  stats.max_preview_step_samples = std::max(stats.max_preview_step_samples, step);
  if (step != preview_step_samples(old_level)) {
    diagnostics::log_event("INFO", "ASR", log_context,
                           "Adaptive Parakeet preview cadence: step=" + std::to_string(step / 16) +
                               " ms, queue=" + std::to_string(depth) + "/" +
                               std::to_string(capacity) + ", last_decode=" + to_decimal(ms) +
                               " ms");
  }
}

StreamingResult run_parakeet_streaming_session(core::AppHandle& app, std::uint64_t session,
                                               LiveSampleSource& samples,
                                               std::shared_ptr<std::atomic<bool>> stop,
                                               const StreamingRunOptions& options) {
  // The initialisers are matched to the members by position, so a member added or moved in Run
  // must be mirrored here.
  Run run{app, samples, options, complete_decode_services(options.decode), {}, {}, {}, {}, {},
          {},  {},      {}};
  run.connection.app = &app;
  run.connection.stop = std::move(stop);
  run.connection.session = session;
  run.connection.log_context = "#session-" + std::to_string(session);
  // The caller's buffer is copied whole, then reset clears everything but its limits.
  run.utterance = options.limits;
  run.utterance.reset();
  // The server comes before the detector; if either fails the loop is skipped, yet finish still
  // logs and returns a result with the error.
  if (auto ensured = run.services.ensure_server(app); !ensured) {
    run.error = "Parakeet server is unavailable: " + ensured.error();
  } else if (auto detector = vad::new_streaming_vad(options.vad); !detector) {
    run.error = detector.error();
  } else {
    run.detector.emplace(std::move(*detector));
    // Room for one utterance of maximum length up front, so the buffer need not be reallocated
    // while the first one grows.
    run.utterance.samples.reserve(run.utterance.max_utterance_samples);
    run.main_loop();
  }
  return run.finish(session);
}

}  // namespace kelo::engines
