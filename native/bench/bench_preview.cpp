// CPU time Kelo spends per live-preview round, recognition and typing left out: the snapshot copy
// of the retained samples, the Silero speech check over the 4 s that are new, the preview WAV
// rewritten whole, the settings load (file read, key store decryption, validation), then the
// normaliser and the hallucination filter over a transcript of the recording's length. Measured as
// process CPU time (the preparation runs on a blocking-pool thread) at 10 s, 60 s and 118 s of
// recording. Baseline in the same run: the same samples written as raw 16-bit PCM with one
// write(), the least any preview of that recording must cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/app_handle.h"
#include "dictation/audio/wav_writer.h"
#include "dictation/preview/batch_preview.h"
#include "dictation/session/session_state.h"
#include "dictation/vad/speech_chunks.h"
#include "settings/settings_store.h"
#include "support/scoped_env.h"
#include "support/speech_audio.h"
#include "support/temp_dir.h"
#include "text/hallucination_filter.h"
#include "text/transcript_normalizer.h"
#include "util/text_util.h"

namespace {

using namespace kelo;
namespace fs = std::filesystem;

testing::TempDir& work_dir() {
  static testing::TempDir dir;
  return dir;
}

// Speech with pauses, repeated to `seconds`.
std::vector<float> recording(double seconds) {
  static const std::vector<float> one = [] {
    const auto wav =
        testing::make_speech_wav(work_dir().path(), "sentence",
                                 "Please write down that the meeting moves to Thursday.", 1.0, 1.0);
    return testing::wav_floats(wav);
  }();
  std::vector<float> out;
  const auto want = static_cast<std::size_t>(seconds * 16000);
  while (out.size() < want) out.insert(out.end(), one.begin(), one.end());
  out.resize(want);
  return out;
}

// About 2.5 words per second of dictation.
std::string transcript(double seconds) {
  std::string text;
  const int words = static_cast<int>(seconds * 2.5);
  for (int i = 0; i < words; ++i) text += i % 9 == 8 ? "четверг. " : "встреча переносится ";
  return text;
}

struct World {
  testing::ScopedEnv env;
  std::shared_ptr<util::Runtime> runtime = std::make_shared<util::Runtime>();
  core::AppHandle app{runtime};
  dictation::PreviewServices services = dictation::default_preview_services();
  std::vector<float> retained;
  fs::path wav;

  explicit World(double seconds) : retained(recording(seconds)) {
    env.set("XDG_CONFIG_HOME", (work_dir() / "config").string());
    env.set("XDG_DATA_HOME", (work_dir() / "data").string());
    auto s = settings::load_settings().value();
    s.dictionary = "Kelo, PulseAudio, Xvfb";
    (void)settings::save_settings(s);
    (void)settings::store_provider_key("gemini", "AIza-bench-key-0123456789");
    auto state = std::make_shared<dictation::SessionState>(false);
    app.manage(state);
    services.snapshot = [this](core::AppHandle&) {
      dictation::AudioSnapshot snap;
      snap.samples = retained;  // the recorder's snapshot is a copy under its lock
      return util::Result<dictation::AudioSnapshot>(std::move(snap));
    };
    wav = work_dir() / "kelo-chunk-bench.wav";
  }
};

void BM_PreviewRound(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  World world(seconds);
  const std::string text = transcript(seconds);
  const std::size_t previewed = world.retained.size() - 4 * 16000;
  for (auto _ : state) {
    auto input = world.app.runtime()
                     .spawn_blocking("Streaming preview",
                                     [&] {
                                       return dictation::prepare_live_preview(
                                           world.app, world.services, world.wav, previewed);
                                     })
                     .wait();
    if (!input || !input.value() || !input.value().value().settings) {
      state.SkipWithError("no preview was prepared");
      return;
    }
    const std::string normalized =
        std::string(util::trim_white_space(text::normalize_transcript(text, "ru")));
    benchmark::DoNotOptimize(text::is_hallucinated_transcript(normalized));
  }
  state.counters["recording_s"] = seconds;
}
BENCHMARK(BM_PreviewRound)
    ->Arg(10)
    ->Arg(60)
    ->Arg(118)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The round's parts, to see where its time goes.
void BM_PreviewWavWrite(benchmark::State& state) {
  const auto samples = recording(static_cast<double>(state.range(0)));
  const fs::path path = work_dir() / "part.wav";
  for (auto _ : state) {
    benchmark::DoNotOptimize(dictation::write_preview_wav(samples, 1, 16000, path));
  }
}
BENCHMARK(BM_PreviewWavWrite)
    ->Arg(10)
    ->Arg(118)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_TranscriptCleanUp(benchmark::State& state) {
  const std::string text = transcript(static_cast<double>(state.range(0)));
  for (auto _ : state) {
    const std::string normalized =
        std::string(util::trim_white_space(text::normalize_transcript(text, "ru")));
    benchmark::DoNotOptimize(text::is_hallucinated_transcript(normalized));
  }
}
BENCHMARK(BM_TranscriptCleanUp)
    ->Arg(10)
    ->Arg(118)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_SpeechCheck4s(benchmark::State& state) {
  const auto samples = recording(4.0);
  for (auto _ : state) benchmark::DoNotOptimize(dictation::has_speech(samples, 16000));
}
BENCHMARK(BM_SpeechCheck4s)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_SettingsLoad(benchmark::State& state) {
  World world(1.0);
  for (auto _ : state) benchmark::DoNotOptimize(settings::load_settings());
}
BENCHMARK(BM_SettingsLoad)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_RawPcmWriteBaseline(benchmark::State& state) {
  const auto samples = recording(static_cast<double>(state.range(0)));
  const fs::path path = work_dir() / "raw.pcm";
  for (auto _ : state) {
    std::vector<std::int16_t> pcm(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      pcm[i] = static_cast<std::int16_t>(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, pcm.data(), pcm.size() * 2));
    ::close(fd);
  }
}
BENCHMARK(BM_RawPcmWriteBaseline)
    ->Arg(10)
    ->Arg(60)
    ->Arg(118)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
