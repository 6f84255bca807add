// The gate on real recordings made by espeak-ng and sox, with the built-in Silero model: speech is
// found and cut down with its margins, silence and low noise are gated out, wrong files are refused
// untouched, a missing detector passes the recording through, and a failed rewrite keeps the
// original recording.
#include "dictation/vad/vad_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "support/log_capture.h"
#include "support/scripted_detector.h"
#include "support/speech_audio.h"
#include "support/temp_dir.h"
#include "support/wav_file.h"
#include "util/wav_pcm16.h"

namespace kelo::dictation {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value. A
// file that can't be read fails the test and gives an empty vector, so check the size before
// indexing.
std::vector<std::int16_t> samples_of(const fs::path& path) {
  auto wav = util::read_wav_pcm16(path);
  EXPECT_TRUE(wav.ok()) << (wav.ok() ? "" : wav.error());
  return wav.ok() ? wav->samples : std::vector<std::int16_t>{};
}

// How the gate writes back a sample it read: v / 32768 scaled by 32767 when not negative.
std::int16_t rewritten(std::int16_t v) { return v > 0 ? static_cast<std::int16_t>(v - 1) : v; }

class VadGate : public ::testing::Test {
 protected:
  void SetUp() override { (void)testing::test_log_folder(); }
  // gtest builds a new fixture object for each test, so no test sees another's files.
  TempDir dir_;
};

TEST_F(VadGate, SpeechIsKeptWithItsMarginsAndSilenceAroundItGoes) {
  // 1.5 s of silence, the sentence, 1.5 s of silence.
  const auto path = testing::make_speech_wav(dir_.path(), "rec",
                                             "Please type this sentence into my editor.", 1.5, 1.5);
  // Read before the gate runs, because the gate replaces the file at the same path.
  const auto original = samples_of(path);
  auto gated = gate_and_trim_wav_file(path, "#session-1");
  ASSERT_TRUE(gated.ok()) << gated.error();
  EXPECT_TRUE(*gated);
  EXPECT_FALSE(fs::exists(path.string() + ".partial"));
  EXPECT_EQ(testing::file_mode(path), 0600u);

  const auto trimmed = samples_of(path);
  ASSERT_FALSE(trimmed.empty());
  // Where the kept stretch came from: the one place a piece from its middle (speech) matches.
  ASSERT_GT(trimmed.size(), 20000u);
  // The size check above puts the probe at 10000 or later and leaves room for its 256 samples. A
  // piece taken from the silent margin could match at many offsets.
  const std::size_t probe = trimmed.size() / 2;
  // original.size() stands for "not found": the loop stops as soon as `start` changes, and the
  // assertion after it rejects the unchanged value.
  std::size_t start = original.size();
  for (std::size_t s = 0; s + trimmed.size() <= original.size() && start == original.size(); ++s) {
    bool same = true;
    for (std::size_t k = 0; k < 256 && same; ++k) {
      // Compared through rewritten(), since positive samples come back one lower than they were
      // recorded.
      same = trimmed[probe + k] == rewritten(original[s + probe + k]);
    }
    if (same) start = s;
  }
  ASSERT_LT(start, original.size()) << "the kept samples are not a stretch of the recording";
  ASSERT_LE(start + trimmed.size(), original.size());
  // The probe only located the stretch; this pass checks every kept sample, margins included.
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    ASSERT_EQ(trimmed[i], rewritten(original[start + i])) << "sample " << i;
  }
  // The cut lies on chunk bounds moved out by the 0.35 s margin (5600 samples) …
  const std::size_t end = start + trimmed.size();
  std::printf("kept samples %zu to %zu of %zu\n", start, end, original.size());
  // Holds only while the margins are not cut short by the ends of the file, which the 24000
  // samples of silence on each side ensure. If chunk 47 were the first with speech, start would be
  // 47 * 512 - 5600 = 18464, and adding the margin back gives 24064, a multiple of 512.
  EXPECT_EQ((start + 5600) % 512, 0u);
  EXPECT_EQ((end - 5600) % 512, 0u);
  // … around the sentence: first speech chunk within 0.4 s after it begins, last within 0.6 s
  // after it ends.
  const std::size_t speech_begins = 24000, speech_ends = original.size() - 24000;
  // Adding the margin back gives the start of the first speech chunk. That chunk may begin up to
  // 511 samples before the speech it contains, hence the 512 of slack.
  EXPECT_GE(start + 5600, speech_begins - 512);
  EXPECT_LE(start + 5600, speech_begins + 6400);
  // The last speech chunk may also end up to 0.5 s (8000 samples) before the sentence does.
  EXPECT_GE(end - 5600, speech_ends - 8000);
  EXPECT_LE(end - 5600, speech_ends + 9600);
  EXPECT_LT(trimmed.size(), original.size() - 16000);  // most of the 3 s of silence is gone
}

TEST_F(VadGate, SilenceAndLowNoiseAreGatedOutUntouched) {
  struct Case {
    const char* name;
    fs::path path;
  };
  // A WAV without samples is valid input: it counts as silence, not as a read error.
  const fs::path header_only = dir_ / "header-only.wav";
  testing::write_pcm16_wav(header_only, 0);
  const Case cases[] = {
      {"digital silence", testing::make_noise_wav(dir_.path(), "silence", 3.0, 0.0)},
      {"low noise", testing::make_noise_wav(dir_.path(), "noise", 3.0, 0.01)},
      {"header only", header_only},
  };
  for (const auto& c : cases) {
    const std::string before = read_file(c.path);
    auto gated = gate_and_trim_wav_file(c.path, "#session-2");
    ASSERT_TRUE(gated.ok()) << c.name << ": " << gated.error();
    // Being gated out is a successful result holding false; errors are kept for files the gate
    // can't handle.
    EXPECT_FALSE(*gated) << c.name;
    EXPECT_EQ(read_file(c.path), before) << c.name;
  }
}

TEST_F(VadGate, FilesItCannotGateAreRefusedUntouched) {
  const fs::path stereo = dir_ / "stereo.wav";
  testing::write_pcm16_wav(stereo, 44100, 44100, 2);
  // Mono, so the rate alone gets it refused, even though chunk detection itself accepts 8 kHz.
  const fs::path rate = dir_ / "rate.wav";
  testing::write_pcm16_wav(rate, 8000, 8000, 1);
  // Channels and rate are the accepted ones here, which leaves the sample format as the only
  // ground for refusal.
  const fs::path floats = dir_ / "float.wav";
  testing::run_tool({"sox", "-n", "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32",
                     floats.string(), "trim", "0", "1"});
  const fs::path garbage = dir_ / "garbage.wav";
  testing::write_file(garbage, "not a wave file at all");
  struct Case {
    fs::path path;
    std::string error_prefix;
  };
  const Case cases[] = {
      {stereo, "Unsupported WAV format for VAD gate: channels=2, sample_rate=44100"},
      {rate, "Unsupported WAV format for VAD gate: channels=1, sample_rate=8000"},
      {floats, "Failed to read WAV samples for VAD gate: unsupported sample format: Float/32-bit"},
      {garbage, "Failed to open WAV file for VAD gate: "},
      {dir_ / "missing.wav", "Failed to open WAV file for VAD gate: "},
  };
  for (const auto& c : cases) {
    const std::string before = read_file(c.path);
    auto gated = gate_and_trim_wav_file(c.path, "#session-3");
    ASSERT_FALSE(gated.ok()) << c.path;
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message may vary.
    EXPECT_EQ(gated.error().rfind(c.error_prefix, 0), 0u) << gated.error();
    EXPECT_EQ(read_file(c.path), before);
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing.wav"));
}

TEST_F(VadGate, WithoutADetectorTheRecordingPassesThroughUntrimmed) {
  // Digital silence, which a working detector gates out, so a true result here can only come from
  // the pass-through.
  const auto path = testing::make_noise_wav(dir_.path(), "quiet", 2.0, 0.0);
  const std::string before = read_file(path);
  std::string stderr_text;
  VadGateOptions options;
  options.chunks.write_stderr = [&](std::string_view line) { stderr_text += line; };
  options.chunks.detector =
      testing::scripted_detectors({}, nullptr, "Failed to load ONNX Runtime: gone");
  auto gated = gate_and_trim_wav_file(path, "#session-4", options);
  ASSERT_TRUE(gated.ok());
  EXPECT_TRUE(*gated);
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(stderr_text, "Kelo Dev Log ERROR: Failed to build VAD in gate_and_trim_wav_file\n");
}

TEST_F(VadGate, EverySampleComesBackByTheRecordingsConversion) {
  // Covers zero, both signs and both ends of the range. Positive values drop by one (100 * 32767 /
  // 32768 is 99.997, cut to 99; 32767 becomes 32766), while negative ones, -32768 included, come
  // back unchanged.
  const std::vector<std::int16_t> values = {0,    1,     -1,     2,     -2,    100,
                                            -100, 32767, -32768, 16384, -16384};
  const fs::path path = dir_ / "values.wav";
  testing::write_pcm16_wav(path, 2048, 16000, 1,
                           [&](std::size_t i) { return values[i % values.size()]; });
  VadGateOptions options;
  // 2048 samples are four chunks and all four score as speech, so nothing is cut, yet the samples
  // still go through the rewrite.
  options.chunks.detector = testing::scripted_detectors({0.9f, 0.9f, 0.9f, 0.9f});
  ASSERT_TRUE(*gate_and_trim_wav_file(path, "", options));
  const auto back = samples_of(path);
  ASSERT_EQ(back.size(), 2048u);
  for (std::size_t i = 0; i < back.size(); ++i) {
    ASSERT_EQ(back[i], rewritten(values[i % values.size()])) << i;
  }
}

TEST_F(VadGate, AFailedRewriteKeepsTheOriginalRecordingAndIsLogged) {
  // Real speech is needed: silence would be gated out before any rewrite step is reached.
  const auto source =
      testing::make_speech_wav(dir_.path(), "speech", "Keep this recording.", 1.0, 1.0);
  const std::string original = read_file(source);
  struct Case {
    const char* step;
    std::string logged;
  };
  const Case cases[] = {
      {"create", "Failed to create WAV writer for VAD trimming: disk full"},
      {"write", "Failed to write trimmed sample: disk full"},
      {"finalize", "Failed to finalize trimmed WAV file: disk full"},
      {"replace", "Failed to replace the recording with its trimmed copy: disk full"},
  };
  // Gives each case its own label, #session-11 to #session-14, so the log search can't be
  // satisfied by a line from an earlier case.
  int session = 10;
  for (const auto& c : cases) {
    const fs::path path = dir_ / (std::string(c.step) + ".wav");
    testing::write_file(path, original);
    VadGateOptions options;
    // The gate passes the name of each rewrite step; failing just the one under test lets the
    // steps before it really run, so there may be a partial file to clean up.
    options.fault = [&](std::string_view step) -> util::Status {
      if (step == c.step) return util::fail("disk full");
      return {};
    };
    const std::string label = "#session-" + std::to_string(++session);
    auto gated = gate_and_trim_wav_file(path, label, options);
    ASSERT_TRUE(gated.ok()) << c.step;
    EXPECT_TRUE(*gated) << c.step << ": the untrimmed recording is transcribed";
    // Must hold even for "replace", the last step: the original stays in place until the finished
    // copy takes over.
    EXPECT_EQ(read_file(path), original) << c.step;
    EXPECT_FALSE(fs::exists(path.string() + ".partial")) << c.step;
    const std::string line =
        "[WARN] [VAD] [" + label + "] VAD trimming failed or skipped: " + c.logged;
    EXPECT_NE(testing::wait_for_log(line).find(line), std::string::npos) << c.step;
  }
}

}  // namespace
}  // namespace kelo::dictation
