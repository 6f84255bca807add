// Whole dictations with the local Parakeet engine: Kelo runs with local Parakeet chosen, the tiny
// Parakeet-shaped model installed as the Parakeet model and Kelo's own server program (on the real
// sherpa-onnx library) as the server; xdotool holds Alt+V while espeak-ng says "hello world" into
// the virtual microphone, and the phrase, as the normaliser leaves it, must arrive in the focused
// window: pasted with live preview off, then typed with live preview on (the live run's pieces).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "e2e/dictation_rig.h"
#include "support/speech_audio.h"
#include "support/text_target_process.h"
#include "support/tiny_parakeet_model.h"
#include "text/transcript_normalizer.h"

namespace kelo::testing {
namespace {

namespace fs = std::filesystem;

nlohmann::json local_parakeet_settings_json(bool live_preview) {
  return nlohmann::json{
      {"transcription_mode", "local"},     {"local_engine", "parakeet"},
      {"model_name", "parakeet-v3"},       {"local_acceleration", "cpu"},
      {"streaming_enabled", live_preview}, {"language", "en"},
      {"cloud_fallback_enabled", false},   {"automatic_update_checks", false},
      {"overlay_sounds", false},
  };
}

TEST(ParakeetDictationE2E, HelloWorldIsPastedThenTypedFromKelosOwnServer) {
  if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
    GTEST_SKIP() << "needs test.sh's X server and sound server";
  }
  TempDir dir;
  const fs::path speech = make_speech_wav(dir.path(), "spoken", "hello world", 0.4, 0.8);
  const std::string expected = text::normalize_transcript("hello world", "en");
  ASSERT_FALSE(expected.empty());

  KeloDesktop kelo(dir / "kelo");
  write_tiny_parakeet_model(kelo.data_dir() / "models" / "parakeet-v3");
  const fs::path resource = dir / "resources";
  fs::create_directories(resource / "binaries");
  fs::create_symlink(KELO_SHERPA_SERVER,
                     resource / "binaries" / "sherpa-onnx-offline-websocket-server");
  kelo.set_env("KELO_TEST_PARAKEET_RESOURCE", resource.string());
  kelo.write_settings(local_parakeet_settings_json(false));

  TextTargetProcess target(std::getenv("DISPLAY"), (dir / "target.log").string(),
                           "kelo-parakeet-target");
  ASSERT_TRUE(eventually([&] { return target.focus_ins() > 0; }, 30s)) << target.output();
  ASSERT_TRUE(kelo.start());
  ASSERT_TRUE(activate_window("kelo-parakeet-target"));

  const struct {
    bool live_preview;
    const char* proof;  // a line of the session in the log
  } runs[] = {{false, "Calling final transcription from WAV"},
              {true, "Reusing completed Parakeet streaming result"}};
  std::size_t sessions = 0;
  for (const auto& run : runs) {
    SCOPED_TRACE(run.live_preview ? "live preview on" : "live preview off");
    kelo.write_settings(local_parakeet_settings_json(run.live_preview));
    target.clear();
    ASSERT_TRUE(eventually([&] { return target.text() == ""; }, 10s));
    const std::size_t recordings = kelo.recordings_started();
    {
      HotkeyHold hold({"alt", "v"});
      ASSERT_TRUE(hold.pressed());
      ASSERT_TRUE(eventually([&] { return kelo.recordings_started() > recordings; }, 30s))
          << kelo.log();
      auto player = play_into_microphone(speech);
      ASSERT_EQ(player->wait_for(60s).value_or(-1), 0) << "paplay failed";
    }
    ++sessions;
    ASSERT_TRUE(eventually([&] { return kelo.finished_sessions() == sessions; }, 120s))
        << kelo.log();
    EXPECT_TRUE(eventually([&] { return target.text() == expected; }, 30s))
        << target.text().value_or("<no answer>") << "\n"
        << kelo.log();
    EXPECT_NE(kelo.log().find(run.proof), std::string::npos) << kelo.log();
  }
  const std::string log = kelo.log();
  EXPECT_NE(log.find("Parakeet WebSocket server is ready on port"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "Starting Parakeet WebSocket server (cpu)"), 1u) << log;
  // The server's standard error held nothing but routine lines. (Start-up's warm-up and the
  // watchdog it starts use the product's engine settings, which find no program beside the tap:
  // their own lines are expected.)
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[WARN] [Sidecar]") == std::string::npos) continue;
    EXPECT_NE(line.find("Parakeet watchdog could not restore the server: Failed to find sidecar"),
              std::string::npos)
        << line;
  }
}

}  // namespace
}  // namespace kelo::testing
