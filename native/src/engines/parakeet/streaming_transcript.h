// The text side of a live Parakeet run: the pieces it decodes, the transcript (committed text plus
// the last usable preview), the joins of overlapping transcripts, the noise-tag cleaning, and the
// run's statistics with the latency histogram. Pure functions, owned by the run's thread.
//
// Repeated words are removed only where the audio really overlapped: a piece that continues an
// utterance cut at 30 s, or a preview of such a piece, is merged against the last words of the
// committed text; an independent utterance is appended whole, even when its words ("yes", "thank
// you") already occur earlier.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::engines {

enum class SegmentKind : std::uint8_t { Preview = 0, Endpoint = 1, ForcedLimit = 2, Final = 3 };

// "Preview", "Endpoint", "ForcedLimit", "Final".
std::string_view segment_kind_name(SegmentKind kind);

struct StreamingSegment {
  std::vector<float> samples;  // 16 kHz mono
  bool continuation = false;   // the utterance continues after a ForcedLimit cut
  SegmentKind kind = SegmentKind::Preview;
};

struct StreamingTranscript {
  std::string committed_text;
  std::string pending_preview;  // trimmed; empty when there is none
  // The pending preview's utterance continues a cut, so its head may repeat the committed tail.
  bool pending_continuation = false;
};

inline constexpr std::array<std::uint64_t, 15> LATENCY_BUCKET_BOUNDS_MS = {
    25, 50, 100, 150, 250, 350, 500, 750, 1000, 1500, 2500, 5000, 10000, 30000, 60000};

struct LatencyHistogram {
  std::array<std::uint64_t, 16> buckets{};  // bucket 15: above 60000 ms
  std::uint64_t count = 0;
  std::uint64_t max_ms = 0;
};

struct StreamingStats {
  unsigned __int128 decode_ms = 0;  // saturating
  LatencyHistogram latency;
  std::uint64_t decodes = 0;
  std::uint64_t socket_connects = 0;
  std::uint64_t recoveries = 0;
  std::uint64_t empty_endpoints = 0;
  std::uint64_t recovered_endpoint_previews = 0;
  std::uint64_t max_active_samples = 0;
  std::uint64_t max_queue_depth = 0;
  std::uint64_t max_preview_step_samples = 4000;
  bool final_preview_reused = false;
};

// Adds 1 unless at the maximum.
void saturating_increment(std::uint64_t& counter);
// One successful decode of `ms` into decodes, decode_ms and the histogram.
void record_decode(StreamingStats& stats, unsigned __int128 ms);
void record_latency(LatencyHistogram& histogram, std::uint64_t ms);
// The bucket bound at or above the rank of `percent` (1..100), capped by the largest latency.
std::optional<std::uint64_t> latency_percentile(const LatencyHistogram& histogram,
                                                std::uint8_t percent);

// Words split at Unicode white space. Two words match when their letters and digits, lower-cased,
// are equal and not empty.
std::vector<std::string_view> split_words(std::string_view text);
bool words_match(std::string_view a, std::string_view b);
bool contains_word_run(const std::vector<std::string_view>& haystack,
                       const std::vector<std::string_view>& needle);
bool tail_matches_head(const std::vector<std::string_view>& a,
                       const std::vector<std::string_view>& b, std::size_t n);

// How many of the earlier text's last words a later text is looked for in, and the longest
// overlap tried.
inline constexpr std::size_t kMergeTailWords = 16;

struct MergedTranscript {
  std::string text;
  std::size_t overlap = 0;  // words the two texts shared; 0 when none was found
};
// Joins the earlier and the later text of overlapping audio: a later text found within the
// earlier one's last kMergeTailWords words is dropped, an earlier text found in the later one is
// replaced by it, else the longest tail/head overlap (at most 16 words) is written once.
MergedTranscript merge_overlapping_transcripts(std::string_view earlier, std::string_view later);
// Both trimmed, joined by one blank (either alone when the other is empty).
std::string append_transcript(std::string_view earlier, std::string_view later);

enum class CommitOutcome : std::uint8_t { Unaligned = 0, Committed = 1, NothingToCommit = 2 };
// Moves the pending preview into the committed text (merged when its utterance is a
// continuation, appended otherwise).
CommitOutcome commit_pending_preview(StreamingTranscript& transcript);
// What stands in the target now: the committed text and the pending preview.
std::string current_transcript_text(const StreamingTranscript& transcript);

// The reply trimmed, every bracketed or parenthesised noise tag ("[Music]", "(смех)", ...)
// removed, trimmed again.
std::string clean_noise_tags(std::string_view reply);

}  // namespace kelo::engines
