// The Parakeet engine against Kelo's own server program (binaries/, on the real sherpa-onnx
// library) with the tiny Parakeet-shaped model installed as the Parakeet model: the start and its
// warm-up, reuse, a streaming run's kept connection, file transcription, the watchdog after a
// SIGKILL, and no server left once Kelo is gone. The fake server covers the faults.
#include <sys/stat.h>

#include "engines/parakeet/parakeet_file_transcription.h"
#include "engines/parakeet/parakeet_server_start.h"
#include "parakeet_fixture.h"
#include "support/sherpa_server_client.h"
#include "support/sherpa_server_process.h"
#include "support/speech_audio.h"
#include "support/tiny_parakeet_model.h"
#include "support/wav_file.h"

namespace {
using namespace kelo;
using kelo::testing::ParakeetEngineTest;
namespace fs = std::filesystem;

class RealParakeetServerTest : public ParakeetEngineTest {
 protected:
  void SetUp() override {
    ParakeetEngineTest::SetUp();
    kelo::testing::write_tiny_parakeet_model(model_folder);
    kelo::testing::pin_parakeet_model_files(config, model_folder, "http://127.0.0.1:9/");
    install_real_server(resource);
    // The model loads in well under a second; a loaded machine gets the product's limits.
    config.cpu_readiness_deadline = std::chrono::seconds(45);
    config.client = engines::ParakeetClientLimits{};
  }

  // The program found where Kelo looks: a link in <resource>/binaries to the built one, which
  // finds its libraries beside itself.
  static void install_real_server(const fs::path& resource) {
    fs::create_directories(resource / "binaries");
    fs::create_symlink(kelo::testing::sherpa_server_program(),
                       resource / "binaries" / engines::kSherpaServerProgram);
  }
};

TEST_F(RealParakeetServerTest, StartsWarmsUpAndIsReused) {
  const std::size_t log_start = kelo::testing::flush_test_log().size();
  ASSERT_TRUE(engines::ensure_parakeet_server(*handle, config).ok());
  const pid_t pid = server_pid();
  const std::uint16_t port = state->parakeet_port.load();
  ASSERT_NE(port, 0);
  EXPECT_EQ(cmdline(pid).back(), "--provider=cpu");
  EXPECT_EQ(engines::ensure_parakeet_server(*handle, config).ok(), true);
  EXPECT_EQ(server_pid(), pid);

  const engines::WarmUpOutcome again = engines::warm_up_parakeet_server(port);
  EXPECT_EQ(again.kind, engines::WarmUpOutcome::Kind::Ready) << again.message;

  const std::string log = kelo::testing::flush_test_log().substr(log_start);
  EXPECT_NE(log.find("[INFO] [Sidecar] Parakeet cpu inference warm-up completed in "),
            std::string::npos)
      << log;
  // Standard error held routine lines only; the access log goes to standard output (INFO).
  EXPECT_EQ(log.find("[WARN] [Sidecar]"), std::string::npos) << log;
  // The access log comes through the stdout pump, in no order with the engine's own lines.
  std::string pumped;
  EXPECT_TRUE(kelo::testing::eventually([&] {
    pumped = kelo::testing::read_test_log();
    return pumped.find("[INFO] [Sidecar] [", log_start) != std::string::npos;
  })) << pumped.substr(log_start);
  ASSERT_TRUE(kelo::testing::eventually([&] {
    return kelo::testing::count_occurrences(
               kelo::testing::read_file(local / "parakeet_server_log.txt"),
               "Disconnect close local:[1000,Done] remote:[1000]") >= 2;
  }));
}

TEST_F(RealParakeetServerTest, AStreamingRunKeepsItsConnection) {
  ASSERT_TRUE(engines::ensure_parakeet_server(*handle, config).ok());
  auto connection = connection_of(generation.load());
  const std::pair<std::vector<float>, std::string> requests[] = {
      {kelo::testing::loud_samples(16000), "hello world"},
      {std::vector<float>(16000, 0.0f), ""},
      {kelo::testing::loud_samples(8000), "hello world"},
  };
  for (const auto& [samples, text] : requests) {
    auto reply = engines::request_parakeet_preview(connection, samples);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, text);
  }
  EXPECT_EQ(connection.socket_connects, 1u);
  engines::close_parakeet_connection(connection);
}

TEST_F(RealParakeetServerTest, ARecordedFileIsTranscribed) {
  const fs::path speech =
      kelo::testing::make_speech_wav(dir.path(), "speech", "hello world", 0.3, 0.3);
  kelo::testing::write_pcm16_wav(dir / "silence.wav", 16000);
  const std::pair<fs::path, std::string> cases[] = {{speech, "hello world"},
                                                    {dir / "silence.wav", ""}};
  for (const auto& [wav, text] : cases) {
    auto result =
        engines::transcribe_wav_with_parakeet(*handle, wav, "en", "", generation.load(), config);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, text) << wav;
  }
}

TEST_F(RealParakeetServerTest, TheWatchdogRestartsItAfterSigkill) {
  ASSERT_TRUE(engines::ensure_parakeet_server(*handle, config).ok());
  const pid_t first = server_pid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(kelo::testing::eventually(
      [&] { return server_pid() != first && server_pid() != 0 && server_running(); },
      std::chrono::seconds(60)));
  kelo::testing::wait_for_log("Parakeet WebSocket server is ready on port " +
                              std::to_string(state->parakeet_port.load()));
  auto connection = connection_of(generation.load());
  auto reply = engines::request_parakeet_preview(connection, kelo::testing::loud_samples(16000));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, "hello world");
  engines::close_parakeet_connection(connection);
}

TEST_F(RealParakeetServerTest, NoServerOutlivesAKilledKelo) {
  expect_no_server_outlives_a_killed_kelo([&](pid_t server) {
    EXPECT_EQ(cmdline(server).at(0),
              (resource / "binaries" / engines::kSherpaServerProgram).string());
  });
}

}  // namespace
