// The local Whisper engine's own costs:
// - BM_EnsureToReady: from ensure_resident_whisper_server to a published, connectable server, with
// the
//   real whisper-server on a weightless test model (each iteration stops the previous server first,
//   outside the timing).
// - BM_InferenceRoundTrip: one "/inference" request for a 10 s 16 kHz WAV to a loopback server that
//   answers at once, so only Kelo's side (client set-up, file read, multipart upload, reply parse)
//   counts; BM_InferenceBaselineHttplib posts the same form with cpp-httplib's client as a
//   baseline.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engines/local_transcription.h"
#include "engines/support/engine_state.h"
#include "engines/support/model_verification.h"
#include "engines/whisper/resident_whisper.h"
#include "engines/whisper/whisper_engine_config.h"
#include "support/ggml_test_model.h"
#include "support/temp_dir.h"
#include "support/wav_file.h"

namespace {
namespace fs = std::filesystem;
using namespace kelo;

// Writes a mono 16 kHz ramp, 160,000 samples for 10 s. The cast wraps it into a sawtooth: sample
// 1057 is 32767 and sample 1058 is -32738.
void write_wav(const fs::path& path, double seconds) {
  kelo::testing::write_pcm16_wav(path, static_cast<std::size_t>(seconds * 16000), 16000, 1,
                                 [](std::size_t i) { return static_cast<std::int16_t>(i * 31); });
}

// Argument: the readiness poll interval in ms (100 is the product's; 5 shows the server's own
// start).
void BM_EnsureToReady(benchmark::State& state) {
  testing::TempDir dir;
  const fs::path resource = dir / "resources";
  const fs::path local = dir / "data";
  fs::create_directories(resource / "binaries");
  fs::create_directories(local / "models");
  fs::copy_file(fs::path(KELO_BINARIES_DIR) / "whisper-server",
                resource / "binaries" / "whisper-server");
  const fs::path model = local / "models" / "ggml-test.bin";
  testing::write_weightless_ggml_model(model);
  engines::WhisperEngineConfig config;
  // These lambdas hold references to the local paths, so config must not be used after this
  // function returns.
  config.folders.resource_dir = [&]() -> util::Result<fs::path> { return resource; };
  config.folders.local_data_dir = [&]() -> util::Result<fs::path> { return local; };
  config.folders.executable_dir = [] { return std::optional<fs::path>(); };
  config.load_settings = [] {
    return util::Result<kelo::settings::Settings>(kelo::settings::default_settings());
  };
  // Hash and size are taken from the file just written, so the entry matches the generated model
  // whatever its bytes are.
  config.models = {{"ggml-test.bin", "", *engines::sha256_file_hex(model), fs::file_size(model)}};
  // A server that comes up just after a poll is noticed only at the next one, so up to about this
  // interval is part of the measured time.
  config.readiness_poll_interval = std::chrono::milliseconds(state.range(0));
  engines::EngineState app_state;
  for (auto _ : state) {
    state.PauseTiming();
    // Also runs on the first iteration, when no server has been started yet.
    engines::stop_resident_whisper_server(app_state);
    state.ResumeTiming();
    auto started = engines::ensure_resident_whisper_server(app_state, "test", config);
    if (!started) {
      state.SkipWithError(started.error().c_str());
      // Leaves the loop rather than the function, so the stop below it still runs.
      break;
    }
  }
  // The last iteration leaves its server running; it is stopped while the temporary folder with
  // its binary and model still exists.
  engines::stop_resident_whisper_server(app_state);
}

// A loopback server on its own thread. The constructor returns only once it is running, so the
// first timed request cannot arrive before it accepts connections.
struct InstantServer {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  InstantServer() {
    // The reply is constant, so no transcription work enters the time.
    server.Post("/inference", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"text":" the quick brown fox "})", "application/json");
    });
    // Binding before the thread starts means port is set before anyone reads it, with no locking
    // needed.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~InstantServer() {
    // stop must come before join: it makes listen_after_bind return, and without it join would
    // wait forever.
    server.stop();
    thread.join();
  }
};

// The WAV and the server are made once, before the loop; what is timed is the whole request call,
// given the file's path rather than its bytes.
void BM_InferenceRoundTrip(benchmark::State& state) {
  testing::TempDir dir;
  write_wav(dir / "ten.wav", 10);
  InstantServer server;
  for (auto _ : state) {
    auto text = engines::request_resident_whisper(static_cast<std::uint16_t>(server.port),
                                                  dir / "ten.wav", "en", "Kelo");
    if (!text) {
      state.SkipWithError(text.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(text->data());
  }
}

void BM_InferenceBaselineHttplib(benchmark::State& state) {
  testing::TempDir dir;
  write_wav(dir / "ten.wav", 10);
  InstantServer server;
  for (auto _ : state) {
    // Client and file read stay inside the loop because Kelo's call is charged for the same steps;
    // the file holds 320,000 bytes of samples.
    httplib::Client client("127.0.0.1", server.port);
    const std::string wav = testing::read_file(dir / "ten.wav");
    // Each item is name, content, file name and content type; an empty file name makes a plain
    // form field.
    httplib::MultipartFormDataItems items = {{"file", wav, "audio.wav", "audio/wav"},
                                             {"language", "en", "", ""},
                                             {"response_format", "json", "", ""},
                                             {"temperature", "0.0", "", ""},
                                             {"prompt", "Hello. Vocabulary: Kelo.", "", ""}};
    auto result = client.Post("/inference", items);
    // An empty result means no response came back, so it is tested before the status is read.
    if (!result || result->status != 200) {
      state.SkipWithError("baseline request failed");
      break;
    }
    benchmark::DoNotOptimize(result->body.data());
  }
}

}  // namespace

// Ten starts for each interval, 20 in all.
BENCHMARK(BM_EnsureToReady)->Arg(100)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(10);
// With a minimum time the library picks the iteration count and may call the function several
// times, each call building its own server and WAV.
BENCHMARK(BM_InferenceRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_InferenceBaselineHttplib)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK_MAIN();
