/*
 * Turns decoded pieces of speech into one running transcript and keeps the run's decode
 * statistics. A reply can be stripped of noise tags, then held as the pending preview until a
 * commit moves it into the committed text. Commit and display take the same path: a continuation
 * goes through the word-overlap merge, while other text is appended whole. The merge compares
 * words by their letters and digits, so a change of case or punctuation between two decodes does
 * not hide an overlap. All state lives in structs passed by the caller, and nothing here locks
 * them.
 */
#include "engines/parakeet/streaming_transcript.h"

#include <algorithm>
#include <limits>

#include "text/hallucination_filter.h"
#include "text/transcript_normalizer.h"
#include "text/unicode_text.h"
#include "util/text_util.h"

namespace kelo::engines {
namespace {

constexpr std::array<std::string_view, 16> kNoiseTags = {
    "музыка", "music",    "laughter",     "смех",    "background noise",
    "шум",    "applause", "аплодисменты", "silence", "тишина",
    "sigh",   "вздох",    "cough",        "кашель",  "crying",
    "плач"};

// One pass from left to right over the original text. A needle that only forms when the pieces
// around a match are joined stays: removing "[x]" from "[[x]x]" leaves "[x]".
void remove_all(std::string& text, const std::string& needle) {
  if (needle.empty()) return;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    from = at + needle.size();
  }
  // A match always moves `from` past a non-empty needle, so 0 here means nothing was found and the
  // text can stay untouched.
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

std::string join_words(const std::vector<std::string_view>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (!out.empty()) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

}  // namespace

std::string_view segment_kind_name(SegmentKind kind) {
  switch (kind) {
    case SegmentKind::Preview:
      return "Preview";
    case SegmentKind::Endpoint:
      return "Endpoint";
    case SegmentKind::ForcedLimit:
      return "ForcedLimit";
    case SegmentKind::Final:
      return "Final";
  }
  return "Preview";
}

void saturating_increment(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

void record_latency(LatencyHistogram& histogram, std::uint64_t ms) {
  // Starts at the last bucket, which holds whatever exceeds the largest bound. Bounds are
  // inclusive: 25 ms lands in bucket 0, 26 ms in bucket 1, 60001 ms in bucket 15.
  std::size_t bucket = LATENCY_BUCKET_BOUNDS_MS.size();
  for (std::size_t i = 0; i < LATENCY_BUCKET_BOUNDS_MS.size(); ++i) {
    if (LATENCY_BUCKET_BOUNDS_MS[i] >= ms) {
      bucket = i;
      break;
    }
  }
  saturating_increment(histogram.buckets[bucket]);
  saturating_increment(histogram.count);
  histogram.max_ms = std::max(histogram.max_ms, ms);
}

void record_decode(StreamingStats& stats, unsigned __int128 ms) {
  constexpr auto kMax128 = ~static_cast<unsigned __int128>(0);
  saturating_increment(stats.decodes);
  // The room left is compared before adding, because the unsigned sum would wrap to a small number
  // instead of showing an overflow.
  stats.decode_ms = kMax128 - stats.decode_ms < ms ? kMax128 : stats.decode_ms + ms;
  constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
  record_latency(stats.latency, ms > kMax64 ? kMax64 : static_cast<std::uint64_t>(ms));
}

std::optional<std::uint64_t> latency_percentile(const LatencyHistogram& histogram,
                                                std::uint8_t percent) {
  if (percent < 1 || percent > 100 || histogram.count == 0) return std::nullopt;
  // Widened to 128 bits first, since a large count times 100 does not fit in 64.
  const unsigned __int128 product = static_cast<unsigned __int128>(histogram.count) * percent;
  // Rounds up, so the rank is at least 1. With 3 latencies and percent 50: (150 + 99) / 100 = 2,
  // the second smallest.
  const unsigned __int128 rank = (product + 99) / 100;
  unsigned __int128 sum = 0;
  for (std::size_t i = 0; i < LATENCY_BUCKET_BOUNDS_MS.size(); ++i) {
    sum += histogram.buckets[i];
    // The cap keeps the answer from exceeding what was measured: a single latency of 30 ms sits in
    // the bucket up to 50, and 30 is returned.
    if (sum >= rank) return std::min(LATENCY_BUCKET_BOUNDS_MS[i], histogram.max_ms);
  }
  // The rank falls in the bucket above the last bound, where the largest latency is the only limit
  // known.
  return histogram.max_ms;
}

// The words are views into `text`, so its storage must outlive them. `next_char` moves `i` past
// the character, which is why its start is saved in `at` before the call.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = text::unicode::next_char(text, i);
    if (text::unicode::is_white_space(c)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

bool words_match(std::string_view a, std::string_view b) {
  // A word of punctuation alone has an empty key and matches nothing, not even itself. Otherwise a
  // lone dash could count as overlap.
  const std::string key = text::keep_alphanumeric(a);
  return !key.empty() && key == text::keep_alphanumeric(b);
}

bool contains_word_run(const std::vector<std::string_view>& haystack,
                       const std::vector<std::string_view>& needle) {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  for (std::size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
    bool all = true;
    for (std::size_t j = 0; j < needle.size() && all; ++j) {
      all = words_match(haystack[start + j], needle[j]);
    }
    if (all) return true;
  }
  return false;
}

bool tail_matches_head(const std::vector<std::string_view>& a,
                       const std::vector<std::string_view>& b, std::size_t n) {
  // Guards the unsigned subtraction below. An n of 0 would match trivially, so the merge stops at
  // 1.
  if (n > a.size() || n > b.size()) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!words_match(a[a.size() - n + i], b[i])) return false;
  }
  return true;
}

// The cases run from full containment to partial overlap to none. For "we go to the" and "to the
// shop", neither contains the other, n = 3 fails, and n = 2 matches "to the", giving "we go to the
// shop" with overlap 2.
MergedTranscript merge_overlapping_transcripts(std::string_view earlier, std::string_view later) {
  const std::string_view a = util::trim_white_space(earlier);
  const std::string_view b = util::trim_white_space(later);
  if (a.empty()) return {std::string(b), 0};
  if (b.empty()) return {std::string(a), 0};
  const auto wa = split_words(a);
  const auto wb = split_words(b);
  // Only the last words of the earlier text are searched: the same words said again in a new
  // sentence are speech, not overlap.
  const std::vector<std::string_view> tail(
      wa.end() - static_cast<std::ptrdiff_t>(std::min(wa.size(), kMergeTailWords)), wa.end());
  if (contains_word_run(tail, wb)) return {std::string(a), wb.size()};
  // Here the whole earlier text must occur in the later one, not just its tail, because the result
  // replaces all of it.
  if (contains_word_run(wb, wa)) return {std::string(b), wa.size()};
  // Longest first, so that a short chance match does not win over a longer overlap and leave
  // repeated words behind.
  for (std::size_t n = std::min({kMergeTailWords, wa.size(), wb.size()}); n >= 1; --n) {
    if (!tail_matches_head(wa, wb, n)) continue;
    if (n == wb.size()) return {std::string(a), n};
    std::string text(a);
    text.push_back(' ');
    // The remaining words are rejoined with single blanks, so white space inside the later text is
    // not kept in this case.
    text += join_words(wb, n);
    return {std::move(text), n};
  }
  std::string text(a);
  text.push_back(' ');
  text.append(b);
  return {std::move(text), 0};
}

std::string append_transcript(std::string_view earlier, std::string_view later) {
  const std::string_view a = util::trim_white_space(earlier);
  const std::string_view b = util::trim_white_space(later);
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string text(a);
  text.push_back(' ');
  text.append(b);
  return text;
}

CommitOutcome commit_pending_preview(StreamingTranscript& transcript) {
  if (util::is_blank(transcript.pending_preview)) return CommitOutcome::NothingToCommit;
  const std::string preview = std::move(transcript.pending_preview);
  // A moved-from string has an unspecified value; clearing it makes sure the same preview is not
  // committed twice.
  transcript.pending_preview.clear();
  const bool continuation = transcript.pending_continuation;
  transcript.pending_continuation = false;
  // Must be read before the merge writes the committed text. Merging into an empty text reports
  // overlap 0, which is still a normal commit.
  const bool was_empty = util::is_blank(transcript.committed_text);
  if (!continuation) {
    transcript.committed_text = append_transcript(transcript.committed_text, preview);
    return CommitOutcome::Committed;
  }
  auto merged = merge_overlapping_transcripts(transcript.committed_text, preview);
  transcript.committed_text = std::move(merged.text);
  // Unaligned is only a report: the preview has been appended in full by then, so no words are
  // lost.
  return merged.overlap > 0 || was_empty ? CommitOutcome::Committed : CommitOutcome::Unaligned;
}

// Follows the same choice as the commit but changes nothing, so the text shown equals what a
// commit at this moment would store.
std::string current_transcript_text(const StreamingTranscript& transcript) {
  if (transcript.pending_continuation) {
    return merge_overlapping_transcripts(transcript.committed_text, transcript.pending_preview)
        .text;
  }
  return append_transcript(transcript.committed_text, transcript.pending_preview);
}

std::string clean_noise_tags(std::string_view reply) {
  std::string text(util::trim_white_space(reply));
  for (std::string_view tag : kNoiseTags) {
    const std::string lower(tag);
    // Only these two spellings are looked for, all lower case or with a capital first letter;
    // "[MUSIC]" stays in the text.
    const std::string upper = text::capitalize_first_letter(tag);
    remove_all(text, "[" + upper + "]");
    remove_all(text, "[" + lower + "]");
    remove_all(text, "(" + upper + ")");
    remove_all(text, "(" + lower + ")");
  }
  return std::string(util::trim_white_space(text));
}

}  // namespace kelo::engines
