// The live Parakeet run against scripted fakes of the detector, the decoder and the live channel.
#include "engines/parakeet/streaming_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "streaming_fakes.h"

namespace kelo::testing {
namespace {

using engines::LiveTypingMode;
using engines::SegmentKind;

// Plays whole live runs from a script of speech probabilities, one per 512-sample window, and
// checks which pieces reach the decoder and what text comes out. Queued sample values count upward
// from zero, so the first and last value of a request tell exactly where it was cut. Script,
// replies and limits are set before the run starts, because it blocks until the channel closes, an
// error ends it or it is cancelled. The last two tests call the preview cadence and the chunk
// splitter directly, without a run.
constexpr float kSpeech = 0.9f;
constexpr float kSilence = 0.1f;

// Counts are in windows, not samples. The detector takes a copy of the script, so a test finishes
// appending before it hands the script over.
void append_script(std::vector<float>& script, std::size_t count, float p) {
  script.insert(script.end(), count, p);
}

// One chunk per pass.
void queue_windows(ScriptedChannel& channel, std::size_t count, float& next) {
  // Each window is its own batch and so answers its own recv_for, which lets the run decide on
  // previews and endpoints at every window. The counter is passed by reference so that later
  // windows continue the numbering.
  for (auto& chunk : window_chunks(count, next)) channel.batches.push_back({std::move(chunk)});
}

// The fixture's script is empty, and an exhausted script reads as silence, so none of the 40
// windows opens an utterance.
TEST_F(StreamingRunTest, SilenceOnlyDecodesNothing) {
  float next = 0;
  queue_windows(channel, 40, next);
  const auto result = run();
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(result.session, 7u);
  EXPECT_EQ(result.stats.decodes, 0u);
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(typed.empty());
  // With no decode there is no latency to rank, so the percentiles read n/a, not a misleading 0.
  const std::string log = wait_for_log("decodes=0, decode_ms=0, latency_p50_ms=n/a");
  EXPECT_NE(log.find("latency_p50_ms=n/a, latency_p95_ms=n/a, latency_max_ms=n/a"),
            std::string::npos);
  EXPECT_NE(log.find("[INFO] [ASR] [#session-7] Parakeet streaming summary: decodes=0"),
            std::string::npos)
      << log;
}

// One utterance is cut with its exact borders: 3200 samples up to the end of the first speech
// window, and 14 silent windows at the end.
TEST_F(StreamingRunTest, EndpointHoldsPreRollSpeechAndHangover) {
  options.limits.min_preview_samples = std::numeric_limits<std::uint64_t>::max();  // no previews
  std::vector<float> script;
  append_script(script, 10, kSilence);
  append_script(script, 20, kSpeech);
  append_script(script, 13, kSilence);  // a pause of 13 windows does not end the utterance
  // Speech after 13 silent windows starts the silence count again, so the utterance needs a full
  // 14 more to end.
  append_script(script, 5, kSpeech);
  append_script(script, 14, kSilence);
  // These windows come after the endpoint. They hold no speech, so closing the channel adds no
  // second request.
  append_script(script, 3, kSilence);
  script_detector(script);
  float next = 0;
  queue_windows(channel, script.size(), next);
  reply = [](std::size_t, std::span<const float>) { return util::Result<std::string>("Hello."); };

  const auto result = run();
  ASSERT_FALSE(result.error) << *result.error;
  ASSERT_EQ(requests.size(), 1u);
  // The 3200 samples that end with the first speech window, then everything up to the end of
  // the 14th non-speech window.
  const std::size_t first_speech_end = 11 * 512;
  const std::size_t end = (10 + 20 + 13 + 5 + 14) * 512;
  // In numbers: the first speech window ends at 5632 and the utterance at 31,744, so the request
  // has 31,744 - 5632 + 3200 = 29,312 samples, beginning with the value 2432.
  ASSERT_EQ(requests[0].size(), end - first_speech_end + 3200);
  EXPECT_EQ(requests[0].front(), static_cast<float>(first_speech_end - 3200));
  EXPECT_EQ(requests[0].back(), static_cast<float>(end - 1));
  EXPECT_EQ(result.text, "Hello.");
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed[0].text, "Hello.");
  EXPECT_EQ(typed[0].mode, LiveTypingMode::CommittedSegment);
  EXPECT_EQ(result.stats.max_active_samples, requests[0].size());
}

// Utterances separated by a pause are independent, so their texts are appended without looking for
// an overlap, and the second "Yes." stays.
TEST_F(StreamingRunTest, IndependentUtterancesRepeatingWordsAreKept) {
  options.limits.min_preview_samples = std::numeric_limits<std::uint64_t>::max();
  std::vector<float> script;
  for (int i = 0; i < 3; ++i) {
    append_script(script, 10, kSpeech);
    append_script(script, 14, kSilence);
  }
  script_detector(script);
  float next = 0;
  queue_windows(channel, script.size(), next);
  const std::vector<std::string> replies = {"Yes.", "I agree.", "Yes."};
  reply = [&](std::size_t i, std::span<const float>) {
    return util::Result<std::string>(replies.at(i));
  };
  const auto result = run();
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.text, "Yes. I agree. Yes.");
  // Each endpoint types the whole text so far, not just its own piece, so the last of the three
  // calls equals the final result.
  ASSERT_EQ(typed.size(), 3u);
  EXPECT_EQ(typed.back().text, "Yes. I agree. Yes.");
}

// Speech without a pause is cut at 480,000 samples, 30 s at 16 kHz. Each following piece begins
// 3200 samples before the cut, so that a word on the border is whole in at least one of them,
// provided it is short enough.
TEST_F(StreamingRunTest, LongMonologueIsCutIntoOverlappingForcedPieces) {
  options.limits.min_preview_samples = std::numeric_limits<std::uint64_t>::max();
  const std::size_t windows = 2188;  // 70 s
  std::vector<float> script;
  append_script(script, windows, kSpeech);
  script_detector(script);
  // A float holds whole numbers exactly up to 16,777,216. The last sample here is 1,120,255, so
  // the positions can be compared without rounding.
  float next = 0;
  // 16 windows per batch keeps the pass count down.
  auto chunks = window_chunks(windows, next);
  for (std::size_t i = 0; i < chunks.size(); i += 16) {
    std::vector<std::vector<float>> batch;
    // 2188 is not a multiple of 16: the last batch holds only 12 windows, and the bound keeps the
    // index inside the list.
    for (std::size_t j = i; j < std::min(i + 16, chunks.size()); ++j) {
      batch.push_back(std::move(chunks[j]));
    }
    channel.batches.push_back(std::move(batch));
  }
  // Neighbouring replies share a word, "three" and then "five". Plain appending would give each of
  // them twice. A fourth request would throw at replies.at.
  const std::vector<std::string> replies = {"one two three", "three four five", "five six"};
  reply = [&](std::size_t i, std::span<const float>) {
    return util::Result<std::string>(replies.at(i));
  };
  const auto result = run();
  ASSERT_FALSE(result.error) << *result.error;
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].size(), 480000u);
  EXPECT_EQ(requests[0].front(), 0.0f);
  EXPECT_EQ(requests[1].size(), 480000u);
  // The second piece covers 476,800 to 956,800, so the third begins at 956,800 - 3200 = 953,600
  // and holds the remaining 166,656 samples.
  EXPECT_EQ(requests[1].front(), 476800.0f);  // the last 3200 samples of the first piece
  EXPECT_EQ(requests[2].front(), 953600.0f);
  EXPECT_EQ(requests[2].size(), windows * 512 - 953600);
  // Continuation pieces are merged at their overlap.
  EXPECT_EQ(result.text, "one two three four five six");
  // The cut falls in the middle of a window (480,000 / 512 = 937.5), yet the buffer does not grow
  // past the limit to finish it.
  EXPECT_EQ(result.stats.max_active_samples, 480000u);
  const std::string log = wait_for_log("Parakeet Final decode: 166656 samples");
  EXPECT_NE(log.find("Parakeet ForcedLimit decode: 480000 samples"), std::string::npos);
}

// Previews are due after a number of new samples but happen at window ends. The first is due at
// 8000, which 15 windows (7680) miss and 16 (8192) reach; the next is due at 12,192 and comes at
// 24 windows (12,288).
TEST_F(StreamingRunTest, PreviewsFollowTheCadence) {
  std::vector<float> script;
  append_script(script, 500, kSpeech);  // 256,000 samples
  script_detector(script);
  float next = 0;
  queue_windows(channel, 500, next);
  const auto result = run();
  ASSERT_FALSE(result.error);
  std::vector<std::size_t> lengths;
  for (const auto& request : requests) lengths.push_back(request.size());
  ASSERT_GE(lengths.size(), 4u);
  EXPECT_EQ(lengths[0], 16u * 512);  // the first preview at 8000 samples
  EXPECT_EQ(lengths[1], 24u * 512);  // then 4000 more
  EXPECT_EQ(lengths[2], 32u * 512);
  // From 240,000 samples on, at least 8000 more between previews.
  for (std::size_t i = 1; i + 2 < lengths.size(); ++i) {  // the last request is the Final
    if (lengths[i + 1] >= 240000) {
      EXPECT_GE(lengths[i + 1] - lengths[i], 8000u) << i;
    } else {
      EXPECT_GE(lengths[i + 1] - lengths[i], 4000u) << i;
      // A preview is late by less than one window, since every pass adds just 512 samples. This
      // relies on the fake decoder answering at once with an empty queue, which leaves the cadence
      // at its shortest step.
      EXPECT_LT(lengths[i + 1] - lengths[i], 4000u + 512) << i;
    }
  }
  // Previews are typed as previews; the release decodes the rest.
  EXPECT_EQ(typed.front().mode, LiveTypingMode::LivePreview);
  EXPECT_EQ(typed.back().mode, LiveTypingMode::CommittedSegment);
}

// One release after the last preview: what arrived since then, and whether that preview's text may
// stand as the final text without another decode.
struct ReuseCase {
  const char* name;
  std::size_t uncovered;      // samples after the last preview (all non-speech)
  bool speech_after = false;  // one speech window among them
  std::uint64_t dropped = 0;
  bool reused;
};

// At release the last preview is taken as final only if little audio followed it, none of it
// speech, and no chunk was dropped. Each of the last three cases breaks one of these conditions.
TEST_F(StreamingRunTest, ReleaseReusesOnlyAFreshPreview) {
  const std::vector<ReuseCase> cases = {
      {"11,000 uncovered samples", 11000, false, 0, true},
      {"13,000 uncovered samples", 13000, false, 0, false},
      {"a speech window after the preview", 11000, true, 0, false},
      {"a dropped chunk", 11000, false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests.clear();
    typed.clear();
    channel.dropped = c.dropped;
    // After the first preview at 8192 samples the 16,000-sample step makes the next one due at
    // 24,192, reached at 48 windows (24,576). A third would be due at 40,576, beyond the longest
    // case (37,576), so the uncovered stretch stays uncovered.
    channel.depth = 200;  // 78 % full: the cadence goes to 1 s steps after the first decode
    // At most 26 silent windows follow, counting the padded tail. With a limit of 14 they would
    // end the utterance at an endpoint, and the release would have nothing left to decide.
    options.vad.hangover_chunks = 40;  // long non-speech stretches stay inside the utterance
    std::vector<float> script;
    append_script(script, 48, kSpeech);  // previews at 16 and 48 windows
    // Whole windows only: 11,000 samples give 21 windows and a tail of 248; 13,000 give 25 and a
    // tail of 200.
    const std::size_t after_windows = c.uncovered / 512;
    append_script(script, after_windows, kSilence);
    // The speech window goes in the middle of the silence, at index 58 for 21 windows, well after
    // the last preview.
    if (c.speech_after) script[48 + after_windows / 2] = kSpeech;
    script_detector(script);  // the padded tail is judged silent (script exhausted)
    float next = 0;
    queue_windows(channel, 48 + after_windows, next);
    std::vector<float> tail(c.uncovered - after_windows * 512, 0.0f);
    channel.batches.push_back({tail});
    // The reply depends on length, so the text tells which decode it came from: up to 48 windows
    // is a preview, anything longer is the Final.
    reply = [&](std::size_t, std::span<const float> samples) {
      return util::Result<std::string>(samples.size() <= 48 * 512 ? "hello world"
                                                                  : "hello world again");
    };
    const auto result = run();
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.stats.final_preview_reused, c.reused);
    EXPECT_EQ(result.text, c.reused ? "hello world" : "hello world again");
    // Two previews in every case, plus the Final when the preview is not reused.
    EXPECT_EQ(requests.size(), c.reused ? 2u : 3u);
    EXPECT_EQ(result.queue_gaps, c.dropped);
  }
}

// Cancelling during a wait is an error and marks the summary as degraded, even though nothing was
// spoken.
TEST_F(StreamingRunTest, StopWhileWaitingCancelsTheRun) {
  channel.close_at_end = false;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Two receives show that the run is past its start and waiting on the channel before the flag is
  // set.
  std::thread setter([&] {
    while (channel.receives.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop->store(true);
  });
  const auto result = run(stop);
  // Joined before the first assertion, because a failed ASSERT returns from the test and
  // destroying a thread that is still joinable terminates the program.
  setter.join();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "Parakeet streaming session was cancelled");
  const std::string log = wait_for_log("status=degraded");
  EXPECT_NE(log.find("[WARN] [ASR] [#session-7] Parakeet streaming summary"), std::string::npos);
}

// A stop that arrives together with the end of the audio is not a failure: the run ends without an
// error, but the 30 windows of speech are not sent.
TEST_F(StreamingRunTest, StopAtTheReleaseSkipsTheFinalDecode) {
  options.limits.min_preview_samples = std::numeric_limits<std::uint64_t>::max();
  std::vector<float> script;
  append_script(script, 30, kSpeech);
  script_detector(script);
  float next = 0;
  queue_windows(channel, 30, next);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The hook runs on the run's own thread just before it is told of the close, so the flag is
  // certain to be set by then, with no timing involved.
  channel.on_close = [&] { stop->store(true); };
  const auto result = run(stop);
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(requests.empty());
}

// The stop flag stays false throughout, so only the generation moving from 7 to 8 can end this
// run.
TEST_F(StreamingRunTest, NewerSessionCancelsTheRun) {
  channel.close_at_end = false;
  std::thread mover([&] {
    while (channel.receives.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    generation = 8;
  });
  const auto result = engines::run_parakeet_streaming_session(
      *handle, 7, channel, std::make_shared<std::atomic<bool>>(false), options);
  mover.join();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "Parakeet streaming session was cancelled");
}

// The server is ensured first. When that fails, no detector is built and the five queued windows
// are left unread.
TEST_F(StreamingRunTest, UnavailableServerEndsAtOnce) {
  ensure_error = "no model";
  float next = 0;
  queue_windows(channel, 5, next);
  const auto result = run();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "Parakeet server is unavailable: no model");
  EXPECT_EQ(channel.receives.load(), 0);
  EXPECT_TRUE(detector_record->built.empty());
}

// The detector is built before the channel is read, so its failure also leaves the channel
// untouched.
TEST_F(StreamingRunTest, DetectorThatCannotBeBuiltEndsTheRun) {
  options.vad.detector = scripted_detectors({}, detector_record, "no runtime");
  const auto result = run();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "Failed to initialize streaming VAD: no runtime");
  EXPECT_EQ(channel.receives.load(), 0);
}

// The restart belongs to the run, not to the piece: the first utterance uses it, and the third
// fails with its own error and no retry.
TEST_F(StreamingRunTest, FailingServerIsRestartedOncePerRun) {
  options.limits.min_preview_samples = std::numeric_limits<std::uint64_t>::max();
  std::vector<float> script;
  for (int i = 0; i < 3; ++i) {
    append_script(script, 10, kSpeech);
    append_script(script, 14, kSilence);
  }
  script_detector(script);
  float next = 0;
  queue_windows(channel, script.size(), next);
  // Request 0 fails, its retry (1) works, request 2 works, request 3 fails again.
  reply = [](std::size_t i, std::span<const float>) -> util::Result<std::string> {
    if (i == 0) return util::fail("Connection reset");
    if (i == 3) return util::fail("Connection reset again");
    return std::string("piece " + std::to_string(i));
  };
  const auto result = run();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "Connection reset again");
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(ensures.load(), 2);  // the start and the one restart
  EXPECT_EQ(result.stats.recoveries, 1u);
  // Text committed before the failure is still returned beside the error, so a caller can keep it.
  EXPECT_EQ(result.text, "piece 1 piece 2");
  EXPECT_EQ(result.stats.decodes, 2u);
  wait_for_log("restarting resident server once: Connection reset");
}

// Only the detector's copy is cleaned, to keep its judgement of speech usable; the utterance keeps
// the samples as they were recorded, and the decoder gets those.
TEST_F(StreamingRunTest, NonFiniteSamplesReachTheDetectorAsZero) {
  options.limits.min_preview_samples = std::numeric_limits<std::uint64_t>::max();
  std::vector<float> script;
  append_script(script, 2, kSpeech);
  append_script(script, 14, kSilence);
  script_detector(script);
  float next = 0;
  auto chunks = window_chunks(16, next);
  chunks[1][5] = std::numeric_limits<float>::quiet_NaN();
  chunks[1][6] = std::numeric_limits<float>::infinity();
  for (auto& chunk : chunks) channel.batches.push_back({std::move(chunk)});
  const auto result = run();
  ASSERT_FALSE(result.error);
  ASSERT_EQ(requests.size(), 1u);
  // Window 1 follows 512 samples of pre-roll in the utterance.
  EXPECT_TRUE(std::isnan(requests[0][512 + 5]));
  EXPECT_TRUE(std::isinf(requests[0][512 + 6]));
  // The frames are shared with the detector record, so they are read under its lock.
  std::lock_guard lock(detector_record->mutex);
  ASSERT_GE(detector_record->frames.size(), 2u);
  EXPECT_EQ(detector_record->frames[1][5], 0.0f);
  EXPECT_EQ(detector_record->frames[1][6], 0.0f);
}

}  // namespace
}  // namespace kelo::testing

namespace kelo::testing {
namespace {

// Each row starts from the state the row before it left, so the rows cannot be reordered or
// removed alone. A slow decode or a fuller queue raises the level at once, while lowering it takes
// three fast decodes in a row for each level.
TEST(StreamingCadence, Table) {
  test_log_folder();
  struct Step {
    // The first two fields are the input, the decode time and the queued chunks; the other two are
    // the state expected afterwards.
    unsigned ms;
    std::uint64_t depth;
    std::uint8_t level;  // after the decode
    std::uint8_t fast;
  };
  // Capacity 256: 29 chunks are 11 %, 90 are 35 %, 192 are 75 %.
  const std::vector<Step> steps = {
      {900, 0, 2, 0},                                     // one slow decode: 1 s steps at once
      {100, 0, 2, 1},  {150, 0, 2, 2},   {200, 0, 2, 0},  // 200 ms resets the count
      {100, 0, 2, 1},  {100, 0, 2, 2},   {100, 0, 1, 0},  // three fast decodes: one level down
      {100, 28, 1, 1}, {100, 29, 1, 0},                   // 11 % full is not fast
      {350, 0, 1, 0},  {100, 0, 1, 1},   {100, 0, 1, 2}, {100, 0, 0, 0},
      {100, 90, 1, 0}, {100, 192, 2, 0}, {400, 0, 2, 0},  // level 1 never lowers level 2
      {100, 0, 2, 1},
  };
  ScriptedChannel channel;
  engines::PreviewCadence cadence;
  engines::StreamingStats stats;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    channel.depth = steps[i].depth;
    engines::adapt_preview_cadence(cadence, channel, stats, steps[i].ms, "#session-1");
    EXPECT_EQ(cadence.level, steps[i].level);
    EXPECT_EQ(cadence.fast_decodes, steps[i].fast);
  }
  EXPECT_EQ(stats.max_queue_depth, 192u);
  // The longest step reached is that of level 2: 1 s, or 16,000 samples at 16 kHz.
  EXPECT_EQ(stats.max_preview_step_samples, 16000u);
  const std::string line =
      "[#session-1] Adaptive Parakeet preview cadence: step=1000 ms, queue=0/256, "
      "last_decode=900 ms";
  EXPECT_NE(wait_for_log(line).find(line), std::string::npos);

  channel.capacity_value = 0;  // no capacity: the queue never counts as full
  channel.depth = std::numeric_limits<std::uint64_t>::max();
  // A fresh cadence, because the table ends at level 2 and a level of 0 would then prove nothing.
  engines::PreviewCadence fresh;
  engines::adapt_preview_cadence(fresh, channel, stats, 10, "#session-1");
  EXPECT_EQ(fresh.level, 0);
  channel.capacity_value = 256;  // an overflowing product counts as the maximum
  engines::adapt_preview_cadence(fresh, channel, stats, 10, "#session-1");
  EXPECT_EQ(fresh.level, 2);
}

// Offsets count from the start of the chunk and may not go backwards or past its end. The bad
// lists are refused as a whole: the valid start at 512 ahead of the bad 100 must not open an
// utterance either.
TEST(StreamingSplit, EventsOutOfOrderOrBeyondTheChunkChangeNothing) {
  engines::UtteranceBuffer utterance;
  const std::vector<float> chunk(1024, 0.5f);
  const std::vector<vad::VadEvent> backwards = {{512, false}, {100, false}};
  auto cut = engines::split_chunk_at_vad_events(utterance, chunk, backwards);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Invalid VAD event offset 100 for 1024 samples");
  const std::vector<vad::VadEvent> beyond = {{1025, true}};
  cut = engines::split_chunk_at_vad_events(utterance, chunk, beyond);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Invalid VAD event offset 1025 for 1024 samples");
  EXPECT_TRUE(utterance.samples.empty());
  EXPECT_FALSE(utterance.in_speech);

  // Without speech only the pre-roll is kept, and the preview mark follows it down.
  utterance.samples_at_last_preview = 5000;
  const std::vector<float> long_chunk(4000, 0.25f);
  cut = engines::split_chunk_at_vad_events(utterance, long_chunk, {});
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->empty());
  EXPECT_EQ(utterance.samples.size(), 3200u);
  EXPECT_EQ(utterance.samples_at_last_preview, 4200u);
  // An end of speech outside an utterance emits nothing and resets.
  const std::vector<vad::VadEvent> end_only = {{10, true}};
  cut = engines::split_chunk_at_vad_events(utterance, long_chunk, end_only);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->empty());
  // The mark goes to 0 with the utterance, so the preview spacing of the next one is not measured
  // from an old position.
  EXPECT_EQ(utterance.samples_at_last_preview, 0u);
}

}  // namespace
}  // namespace kelo::testing
