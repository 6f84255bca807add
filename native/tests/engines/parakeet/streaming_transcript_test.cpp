// The text side of the live Parakeet run: overlap joins, commits, noise tags and latency
// percentiles, as tables.
#include "engines/parakeet/streaming_transcript.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kelo::engines {
namespace {

// One row of the merge table. `overlap` is the number of words the merge found in both texts, with
// 0 for a plain join. `joined` is compared byte for byte, so blanks count too.
struct MergeCase {
  const char* name;
  std::string earlier;
  std::string later;
  std::string joined;
  std::size_t overlap;
};

// The range is half open: words(0, 3) gives "w0 w1 w2", and an empty range gives an empty string.
// Every word is distinct, so a long text built here has no accidental overlap with itself.
std::string words(int from, int to, const char* prefix = "w") {
  std::string out;
  for (int i = from; i < to; ++i) {
    if (!out.empty()) out += ' ';
    out += prefix + std::to_string(i);
  }
  return out;
}

// In the "longest overlap wins" row, both the last two and the last four words of the earlier text
// match the head of the later one. Taking two would give "x a b a b a b y"; taking four leaves
// only "y" to append.
TEST(StreamingTranscript, MergeTable) {
  const std::vector<MergeCase> cases = {
      {"tail meets head", "the quick brown", "brown fox", "the quick brown fox", 1},
      {"keys ignore punctuation and case", "Hello, world.", "world. Next", "Hello, world. Next", 1},
      {"later contained", "one two three", "Two", "one two three", 1},
      {"earlier contained", "two", "one two three", "one two three", 1},
      {"no overlap", "alpha", "beta", "alpha beta", 0},
      {"earlier empty", "", "beta", "beta", 0},
      {"later blank", "alpha", "   \t ", "alpha", 0},
      {"dash never matches", "wait —", "— now", "wait — — now", 0},
      {"remainder re-joined with single blanks", "a b", "b   c   d", "a b c d", 1},
      {"untouched parts keep their spacing", "  a  b ", "c", "a  b c", 0},
      {"longest overlap wins", "x a b a b", "a b a b y", "x a b a b y", 4},
      {"whole later text is the overlap", "p q r", "q r", "p q r", 2},
      // Only 16 words of overlap are tried: a 20-word repeat is not found...
      {"20-word overlap not found", words(0, 25), words(5, 25) + " tail",
       words(0, 25) + " " + words(5, 25) + " tail", 0},
      // ...unless the shorter text is contained in the other.
      {"20 words contained", words(0, 20), words(0, 20) + " more", words(0, 20) + " more", 20},
      // A later text is looked for only among the last 16 words of the earlier one.
      {"later text in the earlier tail", words(0, 30), "w20 w21", words(0, 30), 2},
      {"same words far back are kept", "yes " + words(0, 20), "yes", "yes " + words(0, 20) + " yes",
       0},
      {"Cyrillic keys", "Привет, мир", "мир! Как дела", "Привет, мир Как дела", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto merged = merge_overlapping_transcripts(c.earlier, c.later);
    EXPECT_EQ(merged.text, c.joined);
    // The count is checked as well as the text because callers can't tell a containment from a
    // plain join by the text alone: "one two three" with "Two" returns the earlier text unchanged,
    // yet reports 1.
    EXPECT_EQ(merged.overlap, c.overlap);
  }
}

TEST(StreamingTranscript, WordRunsAndTails) {
  const auto hay = split_words("one, Two  three\u00a0four");
  ASSERT_EQ(hay.size(), 4u);  // no-break space is white space
  // An empty run is found in any text, so a caller that must treat empty input differently has to
  // test for it first.
  EXPECT_TRUE(contains_word_run(hay, {}));
  EXPECT_TRUE(contains_word_run(hay, split_words("two THREE")));
  EXPECT_FALSE(contains_word_run(hay, split_words("three two")));
  // A run longer than the text has to be turned down before any word is compared, or the search
  // would read past the end.
  EXPECT_FALSE(contains_word_run(split_words("a"), split_words("a b")));
  // The length is exact, not an upper limit. Here "three four" ends one list and starts the other;
  // in the next check "three four" meets "four five" and fails, although an overlap of one word
  // would fit.
  EXPECT_TRUE(tail_matches_head(hay, split_words("three four five"), 2));
  EXPECT_FALSE(tail_matches_head(hay, split_words("four five"), 2));
  // A word made only of punctuation has no letters to compare, so it matches nothing, not even an
  // identical word. Otherwise two unrelated dashes would join two texts.
  EXPECT_FALSE(tail_matches_head(split_words("a ..."), split_words("... b"), 1));
  EXPECT_FALSE(words_match("--", "--"));
}

// `before` holds the committed text, the pending preview and a flag that is true when the preview
// continues the committed text. Only with that flag set are repeated words merged.
struct CommitCase {
  const char* name;
  StreamingTranscript before;
  CommitOutcome outcome;
  std::string committed;
};

TEST(StreamingTranscript, CommitTable) {
  const std::vector<CommitCase> cases = {
      {"nothing pending", {"kept", "  ", false}, CommitOutcome::NothingToCommit, "kept"},
      {"first text", {"", "hello there", false}, CommitOutcome::Committed, "hello there"},
      {"independent utterance appended",
       {"Hello.", "How are you", false},
       CommitOutcome::Committed,
       "Hello. How are you"},
      // An independent utterance repeating earlier words stays whole.
      {"repeated yes kept",
       {"Do you agree? yes", "yes", false},
       CommitOutcome::Committed,
       "Do you agree? yes yes"},
      {"continuation aligned",
       {"and then we went", "went home", true},
       CommitOutcome::Committed,
       "and then we went home"},
      {"continuation unaligned",
       {"and then", "something else", true},
       CommitOutcome::Unaligned,
       "and then something else"},
      {"continuation into empty", {" ", "went home", true}, CommitOutcome::Committed, "went home"},
  };
  // Each row is copied because the commit changes the transcript it is given, while the table is
  // const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // This must be read before the commit, which empties the preview.
    const bool had_preview = !c.before.pending_preview.empty();
    EXPECT_EQ(commit_pending_preview(c.before), c.outcome);
    EXPECT_EQ(c.before.committed_text, c.committed);
    // A blank preview such as "  " isn't empty but yields NothingToCommit, so the clearing rule is
    // checked only where text was really moved.
    if (had_preview && c.outcome != CommitOutcome::NothingToCommit) {
      EXPECT_EQ(c.before.pending_preview, "");
    }
  }
}

// Reading the current text follows the same rule as a commit: without the flag "yes" is appended
// again, with it the shared "yes" is kept once.
TEST(StreamingTranscript, CurrentTextMergesOnlyContinuedPreviews) {
  EXPECT_EQ(current_transcript_text({"I said yes", "yes", false}), "I said yes yes");
  EXPECT_EQ(current_transcript_text({"I said yes", "yes and", true}), "I said yes and");
  EXPECT_EQ(current_transcript_text({"", "", false}), "");
}

TEST(StreamingTranscript, NoiseTags) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[Music] hello (laughter)", "hello"},
      {"[Тишина]", ""},
      {"  (Background noise) well [Applause]  ", "well"},
      {"(кашель) да [плач]", "да"},
      {"[MUSIC] stays", "[MUSIC] stays"},  // only the lower-case and capitalised forms
      {"music without brackets", "music without brackets"},
  };
  for (const auto& [reply, cleaned] : cases) EXPECT_EQ(clean_noise_tags(reply), cleaned) << reply;
}

// A percentile is answered from bucket bounds, not from exact latencies. With 30 and 200 recorded,
// p50 has rank 1; 30 lies in the bucket that ends at 50, so the answer is 50.
TEST(StreamingTranscript, PercentileTable) {
  LatencyHistogram two;
  record_latency(two, 30);
  record_latency(two, 200);
  EXPECT_EQ(latency_percentile(two, 50), 50u);
  EXPECT_EQ(latency_percentile(two, 95), 200u);
  // Percentiles outside 1 to 100 and an empty histogram have no answer, which differs from a
  // latency of 0.
  EXPECT_EQ(latency_percentile(two, 0), std::nullopt);
  EXPECT_EQ(latency_percentile(two, 101), std::nullopt);
  EXPECT_EQ(latency_percentile(LatencyHistogram{}, 50), std::nullopt);

  LatencyHistogram slow;
  // 70000 lies above the last bound, 60000, so it goes to the open bucket 15. That bucket has no
  // bound to report, and the recorded latency itself is returned.
  record_latency(slow, 70000);
  EXPECT_EQ(slow.buckets[15], 1u);
  EXPECT_EQ(latency_percentile(slow, 95), 70000u);

  LatencyHistogram edges;
  for (std::uint64_t ms : {0u, 25u, 26u, 60000u}) record_latency(edges, ms);
  EXPECT_EQ(edges.buckets[0], 2u);  // bounds are inclusive
  EXPECT_EQ(edges.buckets[1], 1u);
  EXPECT_EQ(edges.buckets[14], 1u);
  // Four latencies give p50 rank 2, still in the first bucket (25), p75 rank 3, which is the 26 in
  // the bucket up to 50, and p100 rank 4.
  EXPECT_EQ(latency_percentile(edges, 50), 25u);
  EXPECT_EQ(latency_percentile(edges, 75), 50u);
  EXPECT_EQ(latency_percentile(edges, 100), 60000u);

  // rank = ceil(count * p / 100) with 100 latencies: p1 is the first, p100 the last.
  LatencyHistogram hundred;
  for (int i = 0; i < 99; ++i) record_latency(hundred, 10);
  record_latency(hundred, 800);
  EXPECT_EQ(latency_percentile(hundred, 99), 25u);
  EXPECT_EQ(latency_percentile(hundred, 100), 800u);
}

TEST(StreamingTranscript, DecodeStatisticsSaturate) {
  StreamingStats stats;
  stats.decodes = std::numeric_limits<std::uint64_t>::max();
  // Five below the 128-bit maximum, so adding 2^70 would wrap to a small sum unless the addition
  // stops at the maximum.
  stats.decode_ms = ~static_cast<unsigned __int128>(0) - 5;
  record_decode(stats, static_cast<unsigned __int128>(1) << 70);
  EXPECT_EQ(stats.decodes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(stats.decode_ms, ~static_cast<unsigned __int128>(0));
  // 2^70 doesn't fit in 64 bits either. The latency is clamped before it is recorded; plain
  // truncation would give 0 and count it in the first bucket.
  EXPECT_EQ(stats.latency.max_ms, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(stats.latency.buckets[15], 1u);
}

}  // namespace
}  // namespace kelo::engines
