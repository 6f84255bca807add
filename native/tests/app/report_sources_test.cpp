// The diagnostic report as the report command gets it: the stored settings, the engine slots, the
// files in a fixture data folder and a log holding dictated text, against a golden text with the
// machine's own values masked.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "app/diagnostic_sources.h"
#include "diagnostics/diagnostic_report.h"
#include "diagnostics/logger.h"
#include "settings/settings_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using kelo::testing::ScopedEnv;
using kelo::testing::TempDir;
using kelo::testing::write_file;

namespace {

// The checks at the end look for this exact text in the report, so it must be a string that could
// not turn up there by chance.
constexpr const char* kKey = "gsk_k3yThatMustNeverShow0123456789";
// The golden text holds this phrase's counts: six words and 26 characters, that is 21 letters and
// 5 spaces. A new phrase needs new counts there.
constexpr const char* kSpoken = "meet me at the old harbour";

// The values that belong to the machine the test runs on.
std::string mask_machine_values(std::string report) {
  // The labels go into the pattern unescaped, so one with a regex special character would need
  // escaping first. The match stops at the line end, which keeps each line in place: a missing or
  // moved line still breaks the comparison.
  for (const char* label : {"OS", "Architecture", "Desktop Session", "Audio Server"}) {
    const std::regex line(std::string("- \\*\\*") + label + "\\*\\*: [^\\n]*");
    report = std::regex_replace(report, line, std::string("- **") + label + "**: <machine>");
  }
  return report;
}

}  // namespace

TEST(ReportSources, FixtureDataFolderGivesTheGoldenReport) {
  TempDir dir;
  // Both folders must be redirected before the first call that looks them up, or the test would
  // read and write the user's real settings.
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (dir / "config").string());
  env.set("XDG_DATA_HOME", (dir / "data").string());

  const fs::path config = dir / "config" / "com.kelo.app";
  fs::create_directories(config);
  auto stored = kelo::settings::store_provider_key("groq", kKey);
  ASSERT_TRUE(stored) << stored.error();
  // Voice punctuation and cloud fallback are not set here, so the false and true in the golden
  // text come from the defaults.
  write_file(
      config / "settings.json",
      R"({"transcription_mode":"cloud","local_engine":"parakeet","model_name":"parakeet-v3",)"
      R"("streaming_enabled":true,"log_speech_text":false})");

  const fs::path data = dir / "data" / "com.kelo.app";
  const fs::path parakeet = data / "models" / "parakeet-v3";
  fs::create_directories(parakeet);
  // tokens.txt is left out so that the model counts as incomplete although three of its files are
  // listed as present.
  for (const char* name : {"encoder.onnx", "decoder.onnx", "joiner.onnx"}) {
    write_file(parakeet / name, "x");
  }
  write_file(data / "models" / "ggml-small.bin", "x");
  // A file that is no model: it must appear neither among the Whisper models nor among the
  // rejected files.
  write_file(data / "models" / "notes.txt", "x");
  fs::create_directories(data / "binaries" / "cuda" / "bin");
  // With this one file and no provider library, the report calls the binaries present but the
  // runtime source incomplete.
  write_file(data / "binaries" / "cuda" / "bin" / "sherpa-onnx-offline-websocket-server", "x");

  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  std::string log;
  for (int i = 1; i <= 60; ++i) log += "[INFO] [Test] filler " + std::to_string(i) + "\n";
  // Two shapes of speech line, one bare and one in quotes, are to be redacted. The third is
  // redacted already and must pass through unchanged, not be counted again.
  log += "[INFO] [ASR] Final result: " + std::string(kSpoken) + "\n";
  log += "[INFO] [ASR] Streaming transcription success: '" + std::string(kSpoken) + "'\n";
  log += "[INFO] [ASR] Final result: [REDACTED: 3 words, 14 chars]\n";
  write_file(logs / std::string(kelo::diagnostics::LOG_FILE_NAME), log);

  // No engine state is added to this handle, which is why the report says "Not started".
  kelo::core::AppHandle app(std::make_shared<kelo::util::Runtime>());
  auto sources = kelo::app::diagnostic_sources(app, "1.2.3");
  sources.log_folder = [&logs] { return std::optional<fs::path>(logs); };

  // Collects paths, not contents, so the comparison notices files that are created or removed.
  const auto count_entries = [&dir] {
    std::set<std::string> names;
    // The sound server's client library keeps its own folder in the user's configuration.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      if (e.path().string().find("/config/pulse") == std::string::npos) names.insert(e.path());
    }
    return names;
  };
  // Taken after the fixture and the sources are set up, so that a difference can come from
  // building the report alone.
  const auto entries = count_entries();
  auto report = kelo::diagnostics::build_diagnostic_report(sources);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(count_entries(), entries) << "building the report writes nothing";

  // The rejected files are expected in path order, decoder before encoder, unlike the component
  // list above them, which starts with the encoder. Their paths lie in the temporary folder and
  // are therefore filled in at run time.
  std::string expected =
      "# Kelo Diagnostic Report\n"
      "\n"
      "## System & Config Specs\n"
      "- **App Version**: 1.2.3\n"
      "- **OS**: <machine>\n"
      "- **Architecture**: <machine>\n"
      "- **Desktop Session**: <machine>\n"
      "- **Audio Server**: <machine>\n"
      "- **Transcription Mode**: cloud\n"
      "- **Local Engine**: parakeet\n"
      "- **Engine Status**: Not started\n"
      "- **Selected Model**: parakeet-v3\n"
      "- **Acceleration**: cpu\n"
      "- **CUDA Runtime Source**: Incomplete/Missing\n"
      "- **Real-time Streaming**: true\n"
      "- **Voice Punctuation**: false\n"
      "- **Cloud Fallback**: true\n"
      "\n"
      "## Component Verification\n"
      "- **Parakeet V3 Model**: Incomplete/Missing\n"
      "  - encoder.onnx: Present\n"
      "  - decoder.onnx: Present\n"
      "  - joiner.onnx: Present\n"
      "  - tokens.txt: Missing\n"
      "- **Punctuation Model**: Missing\n"
      "- **CUDA Binaries**: Present\n"
      "  - libonnxruntime_providers_cuda.so: Missing\n"
      "  - sherpa-onnx-offline-websocket-server: Present\n"
      "- **Whisper GGML Models**: small\n"
      // The files placed by hand above, none of the pinned size: not used, and kept.
      "- **Rejected Model Files**:\n"
      "  - " +
      (data / "models" / "ggml-small.bin").string() +
      ": its size is 1 bytes, not the "
      "pinned 487601967 bytes\n"
      "  - " +
      (parakeet / "decoder.onnx").string() +
      ": its size is 1 bytes, not the pinned "
      "11845275 bytes\n"
      "  - " +
      (parakeet / "encoder.onnx").string() +
      ": its size is 1 bytes, not the pinned "
      "652184281 bytes\n"
      "  - " +
      (parakeet / "joiner.onnx").string() +
      ": its size is 1 bytes, not the pinned "
      "6355277 bytes\n"
      "\n"
      "## Unified Log (Last 50 Lines)\n"
      "```\n";
  for (int i = 14; i <= 60; ++i) expected += "[INFO] [Test] filler " + std::to_string(i) + "\n";
  expected +=
      "[INFO] [ASR] Final result: [REDACTED: 6 words, 26 chars]\n"
      "[INFO] [ASR] Streaming transcription success: '[REDACTED: 6 words, 26 chars]'\n"
      "[INFO] [ASR] Final result: [REDACTED: 3 words, 14 chars]\n"
      "```\n";
  EXPECT_EQ(mask_machine_values(*report), expected);
  // The searches use the raw report, so masking cannot hide a leak.
  EXPECT_EQ(report->find(kKey), std::string::npos) << "no key in the report";
  EXPECT_EQ(report->find("harbour"), std::string::npos) << "no dictated text in the report";
  EXPECT_NE(report->find("- **OS**: "), std::string::npos);
}

// A broken settings file must not stop the report, and above all must not switch on the logging of
// speech.
TEST(ReportSources, UnreadableSettingsGiveTheDefaultsAndSpeechStaysHidden) {
  TempDir dir;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (dir / "config").string());
  env.set("XDG_DATA_HOME", (dir / "data").string());
  const fs::path config = dir / "config" / "com.kelo.app";
  fs::create_directories(config);
  write_file(config / "settings.json", "{ not json");
  const auto settings = kelo::app::report_settings_or_defaults();
  EXPECT_EQ(settings.transcription_mode, "cloud");
  EXPECT_EQ(settings.local_engine, "whisper");
  EXPECT_FALSE(settings.log_speech_text);
}
