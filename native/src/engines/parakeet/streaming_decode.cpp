/*
 * Turns one piece of audio into transcript text and hands the result on for typing. The request
 * goes out first; if it fails, the server is stopped, started and asked again, at most once for a
 * given connection. The cleaned reply then changes the transcript according to the piece's kind,
 * and the transcript as a whole, not the reply, is what gets typed. The request, stop and ensure
 * callbacks are called without an emptiness check, so services must pass through
 * complete_decode_services first; only typing may be left empty.
 */
#include "engines/parakeet/streaming_decode.h"

#include <algorithm>
#include <utility>

#include "diagnostics/logger.h"
#include "engines/parakeet/parakeet_server.h"
#include "text/hallucination_filter.h"
#include "util/text_util.h"

namespace kelo::engines {
namespace {

void log_with(const ParakeetConnection& connection, std::string_view level,
              std::string_view message) {
  diagnostics::log_event(level, "ASR", connection.log_context, message);
}

// Text that fails here is handled exactly like an empty reply, so a hallucinated phrase can
// neither be committed nor replace a pending preview.
bool usable(const std::string& text) {
  return !text.empty() && !text::is_hallucinated_transcript(text);
}

}  // namespace

// Each member is filled on its own, so a caller can replace just one, such as the request, and
// keep the defaults for the others.
StreamingDecodeServices complete_decode_services(StreamingDecodeServices services) {
  if (!services.request) {
    services.request = [](ParakeetConnection& connection, std::span<const float> samples) {
      return request_parakeet_preview(connection, samples);
    };
  }
  if (!services.ensure_server) {
    services.ensure_server = [](core::AppHandle& app) { return ensure_parakeet_server(app); };
  }
  if (!services.stop_server) {
    services.stop_server = [](core::AppHandle& app) { stop_parakeet_server(app); };
  }
  return services;
}

unsigned __int128 whole_milliseconds(std::chrono::nanoseconds elapsed) {
  // A negative duration becomes 0; cast to unsigned it would turn into an enormous time. Fractions
  // are cut off: 1,234,567,890 ns gives 1 * 1000 + 234 = 1234.
  const auto ns = std::max<std::int64_t>(elapsed.count(), 0);
  const auto secs = static_cast<unsigned __int128>(ns / 1000000000);
  return secs * 1000 + static_cast<unsigned __int128>((ns % 1000000000) / 1000000);
}

std::string to_decimal(unsigned __int128 value) {
  // The loop below would produce an empty string for zero.
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    // Digits come out lowest first, so 120 is collected as "021" and reversed at the end.
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

util::Result<DecodeOutcome> decode_streaming_segment(ParakeetConnection& connection,
                                                     StreamingSegment segment,
                                                     StreamingTranscript& transcript,
                                                     StreamingStats& stats,
                                                     const StreamingDecodeServices& services) {
  if (is_request_cancelled(connection)) return util::fail(kStreamingCancelled);
  // The clock is not restarted for the retry, so a recovered decode's time includes the failed
  // request and the server restart, and the preview cadence reacts to that whole delay.
  const auto start = std::chrono::steady_clock::now();
  auto reply = services.request(connection, segment.samples);
  if (!reply) {
    const std::string e = reply.error();
    if (connection.restart_used || is_request_cancelled(connection) || !connection.app) {
      return util::fail(e);
    }
    // Set before the restart is tried, so a restart that fails uses up the single chance too.
    connection.restart_used = true;
    log_with(connection, "WARN",
             "Parakeet streaming decode failed; restarting resident server once: " + e);
    services.stop_server(*connection.app);
    if (auto ensured = services.ensure_server(*connection.app); !ensured) {
      return util::fail(e + "; server restart failed: " + ensured.error());
    }
    // The segment was only lent to the first request, so the retry sends the same samples in full.
    reply = services.request(connection, segment.samples);
    if (!reply) return util::fail(e + "; retry failed: " + reply.error());
  }
  const unsigned __int128 ms = whole_milliseconds(std::chrono::steady_clock::now() - start);
  record_decode(stats, ms);
  const std::string_view kind = segment_kind_name(segment.kind);
  log_with(connection, "INFO",
           "Parakeet " + std::string(kind) + " decode: " + std::to_string(segment.samples.size()) +
               " samples in " + to_decimal(ms) + " ms");

  const std::string text = clean_noise_tags(*reply);
  DecodeOutcome outcome{ms, false};
  bool committed = false;
  switch (segment.kind) {
    case SegmentKind::Preview:
      // An unusable preview leaves the earlier pending one in place, where an empty endpoint can
      // still commit it.
      if (usable(text)) {
        transcript.pending_preview = text;
        transcript.pending_continuation = segment.continuation;
        outcome.usable_preview = true;
      }
      break;
    case SegmentKind::Endpoint:
    case SegmentKind::ForcedLimit:
    case SegmentKind::Final:
      if (usable(text)) {
        // Taken before the merge replaces the committed text. With nothing committed yet an
        // overlap of 0 is expected, so it must not raise the warning.
        const bool was_empty = util::is_blank(transcript.committed_text);
        // A continuation starts with audio repeated from the forced cut before it, so its first
        // words may already be committed; plain appending would double them.
        if (segment.continuation) {
          auto merged = merge_overlapping_transcripts(transcript.committed_text, text);
          transcript.committed_text = std::move(merged.text);
          if (merged.overlap == 0 && !was_empty) {
            diagnostics::log_warn("ASR",
                                  "Forced-transcript overlap could not be aligned; committing "
                                  "with possible duplication");
          }
        } else {
          transcript.committed_text = append_transcript(transcript.committed_text, text);
        }
        // The pending preview is superseded by this commit; left in place it could be added to the
        // transcript again.
        transcript.pending_preview.clear();
        transcript.pending_continuation = false;
        committed = true;
      } else if (segment.kind != SegmentKind::Endpoint) {
        // Unlike an endpoint, these kinds have no fallback to the preview: the transcript stays as
        // it was and the caller gets an error, though the decode is already counted in the stats.
        return util::fail("Parakeet " + std::string(kind) + " decode returned no usable speech");
      } else {
        const CommitOutcome commit = commit_pending_preview(transcript);
        if (commit == CommitOutcome::Unaligned && segment.continuation) {
          diagnostics::log_warn("ASR",
                                "Endpoint preview overlap could not be aligned; accepting preview "
                                "instead of aborting session");
        }
        // Counted whether or not a preview fills the gap; one such endpoint is enough to turn the
        // run's summary status from complete to recovered.
        saturating_increment(stats.empty_endpoints);
        if (commit != CommitOutcome::NothingToCommit) {
          saturating_increment(stats.recovered_endpoint_previews);
          log_with(connection, "INFO",
                   "Empty Parakeet endpoint; committed the last usable preview and continued");
        } else {
          log_with(connection, "INFO",
                   "Empty Parakeet endpoint without a usable preview; ignored it and continued");
        }
      }
      break;
  }

  const std::string typed = current_transcript_text(transcript);
  if (!typed.empty() && services.type_text) {
    services.type_text(typed,
                       committed ? LiveTypingMode::CommittedSegment : LiveTypingMode::LivePreview);
  }
  return outcome;
}

}  // namespace kelo::engines
