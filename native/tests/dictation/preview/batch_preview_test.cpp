// The live batch preview on a fake clock with fake engines: the recording grows 16 samples per fake
// millisecond, speech is where the script says, and every pause advances the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "core/app_handle.h"
#include "dictation/audio/wav_writer.h"
#include "dictation/preview/batch_preview.h"
#include "dictation/session/session_state.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace kelo;
using namespace kelo::dictation;

namespace {

// Runs the real preview loop to its end against scripted services and compares what it did with
// times worked out by hand. A test fills in the script fields of World and then calls run(), which
// registers the fakes and enters the loop. The fakes read the script and note requests, typed text
// and events under one mutex, while the sleep fake moves the clock and ends the recording. The
// tests read those notes once run() has returned. Preview files are really written to a temporary
// folder, so the clean-up checks look at the disk.
constexpr std::uint64_t kGeneration = 7;

// The log from the moment it was made.
class LogMarker {
 public:
  // Remembers the log's length, so a marker has to be made before the World whose messages it
  // should catch.
  LogMarker() : before_(kelo::testing::flush_test_log().size()) {}
  std::string wait_for(const std::string& needle) const {
    const std::string all = kelo::testing::wait_for_log(needle);
    // Cuts off what earlier tests logged. If nothing was added since, the result is empty, a later
    // find gives npos and the expectation fails instead of matching an old line.
    return all.size() > before_ ? all.substr(before_) : std::string();
  }

 private:
  std::size_t before_;
};
// 16 samples per millisecond is 16000 per second, the rate that the has_speech fake insists on.
constexpr std::int64_t kSamplesPerMs = 16;

// One request to an engine: the clock when it came, the length of audio in the file it was given,
// the language it was told, and whether the local engine got it.
struct Transcription {
  std::int64_t at_ms;
  std::size_t samples;
  std::string language;
  bool local;
};

// The script, the fakes and the notes of one run. The script must be complete before run() is
// called, and a World serves for one recording, as its clock and notes are not reset.
struct World {
  kelo::testing::TempDir dir;
  std::shared_ptr<util::Runtime> runtime = std::make_shared<util::Runtime>();
  // Built from runtime, so runtime has to be declared above it.
  core::AppHandle app{runtime};
  std::shared_ptr<SessionState> state = std::make_shared<SessionState>(false);

  // Script.
  std::int64_t stop_at_ms = 1'000'000;  // recording stops once the clock reaches this
  // Half-open ranges: with {0, 3000} the sample at 2999 ms is speech and the one at 3000 ms is
  // silence.
  std::vector<std::pair<std::int64_t, std::int64_t>> speech;  // [from, to) in ms
  std::string mode = "cloud";
  // The default answer names the whole seconds of audio it was given, so 32000 samples give "слово
  // 2" and a test can tell which preview a text came from.
  std::function<util::Result<std::string>(std::size_t samples)> engine = [](std::size_t n) {
    return util::Result<std::string>("слово " + std::to_string(n / 16000));
  };
  // Called at the start of each snapshot. A failed result is handed to the loop, a thrown
  // exception passes through, and a successful result is dropped in favour of the scripted audio.
  std::function<util::Result<AudioSnapshot>()> snapshot_fault;
  bool cloud_times_out = false;

  // Observed.
  std::mutex mutex;
  std::int64_t now_ms = 0;
  std::vector<Transcription> transcriptions;
  std::vector<std::string> typed;
  std::vector<std::string> events;
  bool wav_seen = false;
  std::filesystem::path wav_path;

  // Puts the session in the state of a running recording. The language chosen here is "de" while
  // the settings say "layout", so a request for "de" shows that the loop resolved the layout
  // language.
  World() {
    state->is_recording = true;
    state->session_generation = kGeneration;
    *state->selected_language.lock() = "de";
    app.manage(state);
    app.events().set_window_emitter(
        [this](const std::string& event, const nlohmann::ordered_json& payload) {
          std::lock_guard lock(mutex);
          // The payload is kept as JSON, so a text payload keeps its quotes: name="text".
          events.push_back(event + "=" + payload.dump());
        });
  }

  std::int64_t now() {
    std::lock_guard lock(mutex);
    return now_ms;
  }

  float sample_at(std::int64_t ms) const {
    for (auto [from, to] : speech) {
      if (ms >= from && ms < to) return 0.5f;
    }
    return 0.0f;
  }

  // Registers the fakes and runs the loop in the calling thread until it ends by itself, by the
  // clock reaching stop_at_ms, the length limit, a newer session or a failed worker.
  void run() {
    auto services = std::make_shared<PreviewServices>();
    services->load_settings = [this] {
      auto s = settings::default_settings();
      s.transcription_mode = mode;
      s.language = "layout";
      s.model_name = "base";
      return util::Result<settings::Settings>(std::move(s));
    };
    services->snapshot = [this](core::AppHandle&) -> util::Result<AudioSnapshot> {
      if (snapshot_fault) {
        auto fault = snapshot_fault();
        if (!fault) return fault;
      }
      AudioSnapshot snap;
      // The clock is read once, so the length and the contents of a snapshot belong to the same
      // moment. At 2000 ms it holds 32000 samples.
      const std::int64_t until = now();
      snap.samples.resize(static_cast<std::size_t>(until * kSamplesPerMs));
      for (std::size_t i = 0; i < snap.samples.size(); ++i) {
        // Turns a sample index back into its millisecond: sample 48000 lies at 3000 ms.
        snap.samples[i] = sample_at(static_cast<std::int64_t>(i) / kSamplesPerMs);
      }
      return snap;
    };
    services->has_speech = [](std::span<const float> samples, std::uint32_t rate) {
      EXPECT_EQ(rate, 16000u);
      for (float s : samples) {
        if (s != 0.0f) return true;
      }
      return false;
    };
    services->write_wav = [this](std::span<const float> samples, std::uint16_t channels,
                                 std::uint32_t rate, const std::filesystem::path& path) {
      std::lock_guard lock(mutex);
      wav_seen = true;
      wav_path = path;
      // Notes the path, then calls the real writer, so that a file exists for the engines to
      // measure and for the loop to remove.
      return write_preview_wav(samples, channels, rate, path);
    };
    services->preview_folder = [this] { return util::Result<std::filesystem::path>(dir.path()); };
    auto record = [this](const std::filesystem::path& wav, std::string_view language, bool local) {
      // Works the audio length back from the file: 44 bytes of WAV header, then two bytes for each
      // mono sample. Two seconds make 64044 bytes, which gives 32000 samples.
      const auto samples = (std::filesystem::file_size(wav) - 44) / 2;
      // The mutex is not recursive, so now_ms is read directly here; calling now() would lock it a
      // second time.
      std::lock_guard lock(mutex);
      transcriptions.push_back({now_ms, samples, std::string(language), local});
      return samples;
    };
    services->transcribe_cloud =
        [this, record](
            core::AppHandle&, engines::OwnedCloudTranscriptionRequest request,
            std::chrono::milliseconds limit) -> std::optional<util::Result<std::string>> {
      EXPECT_FALSE(request.post_process);
      EXPECT_TRUE(request.selected_text.empty());
      EXPECT_EQ(limit, 45000ms);
      const auto samples = record(request.wav_path, request.language, false);
      // An empty optional stands for a time-out, as opposed to a result that holds an error. The
      // request has been recorded by then, so a timed-out call still counts in transcriptions.
      if (cloud_times_out) return std::nullopt;
      return engine(samples);
    };
    services->transcribe_local =
        [this, record](core::AppHandle&, std::string_view model, const std::filesystem::path& wav,
                       std::string_view language, std::string_view, std::uint64_t generation) {
          EXPECT_EQ(model, "base");
          EXPECT_EQ(generation, kGeneration);
          // record() releases the mutex before the engine runs, so a scripted engine is free to
          // change the World or its session.
          return engine(record(wav, language, true));
        };
    services->type_text = [this](core::AppHandle&, std::uint64_t generation, std::string text,
                                 TypingMode mode) {
      EXPECT_EQ(generation, kGeneration);
      EXPECT_EQ(mode, TypingMode::kLivePreview);
      std::lock_guard lock(mutex);
      typed.push_back(std::move(text));
      return ReplacementOutcome::kApplied;
    };
    // The one place where the clock moves. The recording ends inside the pause that reaches
    // stop_at_ms, so the loop finds it stopped when it wakes: with a stop at 3000, the pause from
    // 2000 to 6000 is the last.
    services->sleep = [this](std::chrono::milliseconds pause) {
      std::lock_guard lock(mutex);
      now_ms += pause.count();
      if (now_ms >= stop_at_ms) state->is_recording = false;
    };
    app.manage(services);
    run_batch_live_preview(app, kGeneration);
  }

  // Takes no lock, so it is for use after run() has returned.
  std::vector<std::int64_t> transcription_times() {
    std::vector<std::int64_t> out;
    for (const auto& t : transcriptions) out.push_back(t.at_ms);
    return out;
  }

  // The preview file is gone and no other file was left in the folder.
  void expect_cleaned_up() {
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // Without a written file there is no path to compare, and an empty folder is the whole check.
    if (wav_seen) {
      EXPECT_EQ(wav_path, preview_chunk_wav_path(dir.path(), kGeneration));
      EXPECT_EQ(wav_path.filename().string(),
                "kelo-chunk-" + std::to_string(::getpid()) + "-7.wav");
    }
  }
};

// Both ends count when the step lands on them: 2000 to 58000 by 4000 gives 15 values.
std::vector<std::int64_t> steps(std::int64_t from, std::int64_t to, std::int64_t by) {
  std::vector<std::int64_t> out;
  for (std::int64_t t = from; t <= to; t += by) out.push_back(t);
  return out;
}

}  // namespace

// 2 s, then every 4 s while under 60 s of audio, every 8 s from there; the recording's end stops
// it.
TEST(BatchPreview, CadenceAndTheRecordingsEnd) {
  LogMarker marker;
  World w;
  w.speech = {{0, 1'000'000}};
  w.stop_at_ms = 76'000;
  w.run();
  auto expected = steps(2000, 58000, 4000);  // 2, 6, ..., 58
  expected.push_back(62000);                 // 58 s < 60: 4 s pause
  expected.push_back(70000);                 // 62 s >= 60: 8 s pause; 78 s is after the stop
  EXPECT_EQ(w.transcription_times(), expected);
  for (const auto& t : w.transcriptions) {
    // Each request carries the recording from its start, not just the part since the last preview:
    // the one at 62000 ms holds 992000 samples.
    EXPECT_EQ(t.samples, static_cast<std::size_t>(t.at_ms * kSamplesPerMs));
    EXPECT_EQ(t.language, "de");  // the layout language
    EXPECT_FALSE(t.local);
  }
  ASSERT_EQ(w.typed.size(), expected.size());
  // The engine said "слово 2"; the loop passes it on with a capital letter.
  EXPECT_EQ(w.typed.front(), "Слово 2");
  EXPECT_TRUE(w.events.empty());
  w.expect_cleaned_up();
  const std::string log = marker.wait_for("Exiting streaming loop.");
  EXPECT_NE(log.find("#session-7"), std::string::npos);
  EXPECT_NE(log.find("Spawning background streaming loop task..."), std::string::npos);
}

TEST(BatchPreview, StopsAt120SecondsWithOneDegradedEvent) {
  LogMarker marker;
  World w;
  w.speech = {{0, 1'000'000}};
  // The default stop lies at 1000 seconds, far past the limit, so it is the loop that has to end
  // this run.
  w.run();
  // The last preview runs at 118 s; the cycle at 126 s stops before any request.
  EXPECT_EQ(w.transcription_times().back(), 118000);
  // From 62 s the pauses are 8 s long: 70, 78 and so on to 118, then 126, the first cycle at or
  // above 120 s.
  EXPECT_EQ(w.now(), 126000);
  EXPECT_EQ(w.events, std::vector<std::string>{
                          R"(streaming-degraded="Live preview paused for this long dictation")"});
  w.expect_cleaned_up();
  EXPECT_NE(marker.wait_for("Batch live preview paused after 120 seconds").find("WARN"),
            std::string::npos);
}

// Silence makes no request and does not move the checked start, so later speech is checked
// together with that silence; a recording shorter than 2 s never makes a preview.
TEST(BatchPreview, PreviewsOnlyWithNewSpeech) {
  {
    World w;
    w.speech = {{0, 3000}, {20000, 21500}};
    w.stop_at_ms = 30000;
    w.run();
    // At 6 s the new part begins at 2 s and has speech up to 3 s. The cycles at 10, 14 and 18 s
    // find silence, the one at 22 s finds the speech from 20 s on, and the one at 26 s finds
    // silence again.
    EXPECT_EQ(w.transcription_times(), (std::vector<std::int64_t>{2000, 6000, 22000}));
    w.expect_cleaned_up();
  }
  {
    World w;
    w.speech = {{0, 1'000'000}};
    // The first pause takes the clock from 0 to 2000, past this stop, so the recording is over
    // before the first snapshot.
    w.stop_at_ms = 1500;
    w.run();
    EXPECT_TRUE(w.transcriptions.empty());
    EXPECT_FALSE(w.wav_seen);
    w.expect_cleaned_up();
  }
  {
    // Half a second of audio is not enough (more than 8000 samples are needed).
    World w;
    w.speech = {{0, 1'000'000}};
    // The cycle at 2000 ms is still just before the stop and makes its request; the next pause
    // goes to 6000 and ends the run.
    w.stop_at_ms = 2001;
    PreviewTimings t;
    EXPECT_EQ(t.min_samples, 8000u);
    w.run();
    EXPECT_EQ(w.transcriptions.size(), 1u);
  }
}

// Engine errors, time-outs, empty and hallucinated texts, the local engine, failed preparations,
// a newer session and a dying preparation job: none leaves the preview file behind.
TEST(BatchPreview, FailuresAndEndings) {
  {
    LogMarker marker;
    World w;
    w.speech = {{0, 1'000'000}};
    w.stop_at_ms = 14000;
    int call = 0;
    // The cycles at 2, 6 and 10 s get an error, blanks and a typical hallucinated phrase in turn.
    w.engine = [&call](std::size_t) -> util::Result<std::string> {
      switch (call++) {
        case 0:
          return util::fail("OpenAI API returned status code 401 Unauthorized");
        case 1:
          return std::string("   ");
        case 2:
          return std::string("Thank you.");
        default:
          return std::string("готово");
      }
    };
    w.run();
    // None of these answers ends the loop or changes its pace: the next request still comes 4 s
    // later.
    EXPECT_EQ(w.transcription_times(), (std::vector<std::int64_t>{2000, 6000, 10000}));
    EXPECT_TRUE(w.typed.empty());
    EXPECT_NE(marker.wait_for("Streaming transcription failed: OpenAI API returned status code 401")
                  .find("ERROR"),
              std::string::npos);
    w.expect_cleaned_up();
  }
  {
    LogMarker marker;
    World w;
    w.speech = {{0, 1'000'000}};
    w.stop_at_ms = 3000;
    w.cloud_times_out = true;
    w.run();
    EXPECT_EQ(w.transcriptions.size(), 1u);
    EXPECT_TRUE(w.typed.empty());
    EXPECT_NE(marker.wait_for("Streaming transcription failed: Cloud preview timed out after 45s")
                  .find("#session-7"),
              std::string::npos);
    w.expect_cleaned_up();
  }
  {
    World w;
    w.mode = "local";
    w.speech = {{0, 1'000'000}};
    // Leaves room for the cycles at 2 and 6 s; the pause after them reaches 10 s and ends the run.
    w.stop_at_ms = 7000;
    w.run();
    ASSERT_EQ(w.transcriptions.size(), 2u);
    EXPECT_TRUE(w.transcriptions[0].local);
    EXPECT_EQ(w.typed, (std::vector<std::string>{"Слово 2", "Слово 6"}));
    w.expect_cleaned_up();
  }
  {
    // Two failed preparations: each retried 500 ms later.
    LogMarker marker;
    World w;
    w.speech = {{0, 1'000'000}};
    w.stop_at_ms = 4000;
    int faults = 2;
    w.snapshot_fault = [&faults]() -> util::Result<AudioSnapshot> {
      // Fails while the counter is above zero, so the cycles at 2000 and 2500 ms fail and the one
      // at 3000 ms gets the scripted audio.
      if (faults-- > 0) return util::fail("Audio recorder is not retaining samples");
      return AudioSnapshot{};
    };
    w.run();
    EXPECT_EQ(w.transcription_times(), (std::vector<std::int64_t>{3000}));
    EXPECT_NE(marker
                  .wait_for("Could not prepare streaming preview: Audio recorder is not "
                            "retaining samples")
                  .find("WARN"),
              std::string::npos);
    w.expect_cleaned_up();
  }
  {
    // A newer session replaces this one after the first preview.
    World w;
    w.speech = {{0, 1'000'000}};
    w.engine = [&w](std::size_t) {
      // The session changes while the request is under way, so the loop comes back from the engine
      // as the older session. No stop time is set; the changed generation is what ends the run.
      w.state->session_generation = kGeneration + 1;
      return util::Result<std::string>("раз");
    };
    w.run();
    EXPECT_EQ(w.transcriptions.size(), 1u);
    EXPECT_TRUE(w.wav_seen);
    w.expect_cleaned_up();
  }
  {
    // The preparation job dies after a preview was written.
    LogMarker marker;
    World w;
    w.speech = {{0, 1'000'000}};
    int cycles = 0;
    w.snapshot_fault = [&cycles]() -> util::Result<AudioSnapshot> {
      // A thrown exception, unlike the failed result above, is not retried: the first cycle makes
      // its preview, the second throws, and the loop ends although the recording is still running.
      if (++cycles == 2) throw std::runtime_error("snapshot exploded");
      return AudioSnapshot{};
    };
    w.run();
    EXPECT_EQ(w.transcriptions.size(), 1u);
    EXPECT_NE(marker.wait_for("Streaming preview worker failed: snapshot exploded").find("ERROR"),
              std::string::npos);
    w.expect_cleaned_up();
  }
}
