// The local Parakeet engine's own costs, against the fake sherpa-onnx-like server (a real process
// that answers at once, so only Kelo's side and the loopback count):
// - BM_PreviewRoundTrip/160000: one streaming request of a 10 s recording (160,000 samples) over
//   the kept connection: clamp and convert, header and ten messages, masked by the WebSocket layer,
//   the reply read and parsed. BM_PreviewRoundTrip/1 is the baseline: one sample, the fixed cost of
//   a request.
// - BM_EnsureToReady/75: from ensure_parakeet_server to a published server proved by its warm-up
//   inference (each iteration stops the previous server first, outside the timing), with the
//   product's 75 ms readiness poll; /5 shows the fake's own start.
// - BM_FileTranscription30s: transcribe_wav_with_parakeet of a 30 s recording with the server
//   running (the ensure's reuse test, the WAV read and scaled, the connection, the upload, the
//   reply, the close handshake). BM_WavReadAndScale30s is the baseline: the same file read and
//   scaled into float bytes, nothing sent.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engines/parakeet/parakeet_client.h"
#include "engines/parakeet/parakeet_file_transcription.h"
#include "engines/parakeet/parakeet_server.h"
#include "engines/support/engine_locks.h"
#include "fake_parakeet_bench_server.h"
#include "support/parakeet_models.h"
#include "support/temp_dir.h"
#include "support/wav_file.h"
#include "util/wav_pcm16.h"

namespace {
namespace fs = std::filesystem;
using namespace kelo;

void BM_PreviewRoundTrip(benchmark::State& state) {
  bench::FakeParakeetServer server;
  core::AppHandle handle(std::make_shared<util::Runtime>());
  auto engine_state = std::make_shared<engines::EngineState>();
  engine_state->parakeet_port.store(server.port);
  handle.manage(engine_state);
  engines::ParakeetConnection connection;
  connection.app = &handle;
  connection.stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<float> samples(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 200) / 400;
  for (auto _ : state) {
    auto text = engines::request_parakeet_preview(connection, samples);
    if (!text) {
      state.SkipWithError(text.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(text);
  }
  engines::close_parakeet_connection(connection);
  state.counters["audio_s"] = static_cast<double>(samples.size()) / 16000.0;
}
BENCHMARK(BM_PreviewRoundTrip)->Arg(1)->Arg(160000)->Unit(benchmark::kMillisecond);

// A private install: the fake under the server's name, tiny pinned model files, local Parakeet.
struct BenchInstall {
  testing::TempDir dir;
  engines::ParakeetEngineConfig config;
  BenchInstall() {
    const fs::path resource = dir / "resources";
    const fs::path local = dir / "data";
    const fs::path models = engines::parakeet_model_dir(local);
    fs::create_directories(resource / "binaries");
    fs::create_directories(models);
    fs::copy_file(bench::kFakeParakeetServer,
                  resource / "binaries" / engines::kSherpaServerProgram);
    config.folders.resource_dir = [resource]() -> util::Result<fs::path> { return resource; };
    config.folders.local_data_dir = [local]() -> util::Result<fs::path> { return local; };
    config.folders.executable_dir = [] { return std::optional<fs::path>(); };
    config.load_settings = []() -> util::Result<settings::Settings> {
      return testing::local_parakeet_settings();
    };
    for (const char* name : {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"}) {
      std::ofstream(models / name) << "tiny " << name;
    }
    testing::pin_parakeet_model_files(config, models);
  }
};

void stop_all(engines::EngineState& engine_state) {
  engines::stop_parakeet_watchdog(engine_state);
  engines::stop_parakeet_server(engine_state);
}

void BM_EnsureToReady(benchmark::State& state) {
  BenchInstall install;
  engines::ParakeetEngineConfig& config = install.config;
  config.readiness_poll = std::chrono::milliseconds(state.range(0));
  config.client.connect_pause = std::chrono::milliseconds(std::min<long>(50, state.range(0)));
  auto engine_state = std::make_shared<engines::EngineState>();
  for (auto _ : state) {
    state.PauseTiming();
    engines::stop_parakeet_server(*engine_state);
    state.ResumeTiming();
    auto started = engines::ensure_parakeet_server(engine_state, config);
    if (!started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
  }
  stop_all(*engine_state);
}
BENCHMARK(BM_EnsureToReady)->Arg(75)->Arg(5)->Unit(benchmark::kMillisecond);

fs::path write_recording(const testing::TempDir& dir, double seconds) {
  const fs::path path = dir / "recording.wav";
  testing::write_pcm16_wav(path, static_cast<std::size_t>(seconds * 16000), 16000, 1,
                           [](std::size_t i) { return static_cast<std::int16_t>(i * 31); });
  return path;
}

void BM_FileTranscription30s(benchmark::State& state) {
  BenchInstall install;
  const fs::path wav = write_recording(install.dir, 30);
  core::AppHandle handle(std::make_shared<util::Runtime>());
  auto engine_state = std::make_shared<engines::EngineState>();
  handle.manage(engine_state);
  if (auto started = engines::ensure_parakeet_server(engine_state, install.config); !started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto text = engines::transcribe_wav_with_parakeet(handle, wav, "en", "", 0, install.config);
    if (!text) {
      state.SkipWithError(text.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(text);
  }
  stop_all(*engine_state);
}
BENCHMARK(BM_FileTranscription30s)->Unit(benchmark::kMillisecond);

void BM_WavReadAndScale30s(benchmark::State& state) {
  testing::TempDir dir;
  const fs::path wav = write_recording(dir, 30);
  std::vector<std::int16_t> samples(engines::kParakeetSamplesPerMessage);
  std::string bytes;
  for (auto _ : state) {
    auto reader = util::WavPcm16Reader::open(wav);
    bytes.clear();
    for (;;) {
      auto got = reader->read(samples);
      if (!got || *got == 0) break;
      for (std::size_t i = 0; i < *got; ++i) {
        engines::append_parakeet_sample(bytes, static_cast<float>(samples[i]) / 32768.0F);
      }
    }
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_WavReadAndScale30s)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
