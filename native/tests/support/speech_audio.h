// Speech for voice-activity tests and benchmarks, made at run time: espeak-ng says a sentence and
// sox converts it to 16 kHz (or any rate) mono 16-bit with silence padded around it; also silence
// and low noise, and the samples of such a file as floats.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "util/wav_pcm16.h"

namespace kelo::testing {

inline void run_tool(const std::vector<std::string>& argv) {
  ChildProcess child(argv);
  if (child.wait_for(std::chrono::seconds(60)).value_or(-1) != 0) {
    throw std::runtime_error("tool failed: " + argv.front());
  }
}

// `text` spoken by espeak-ng, padded with `before_s` and `after_s` seconds of silence.
inline std::filesystem::path make_speech_wav(const std::filesystem::path& dir,
                                             const std::string& name, const std::string& text,
                                             double before_s, double after_s,
                                             std::uint32_t rate = 16000) {
  const auto raw = dir / (name + ".espeak.wav");
  const auto out = dir / (name + ".wav");
  run_tool({"espeak-ng", "-w", raw.string(), text});
  run_tool({"sox", raw.string(), "-r", std::to_string(rate), "-c", "1", "-b", "16", out.string(),
            "pad", std::to_string(before_s), std::to_string(after_s)});
  std::filesystem::remove(raw);
  return out;
}

// `seconds` of white noise at `amplitude` (0 to 1; 0 gives digital silence).
inline std::filesystem::path make_noise_wav(const std::filesystem::path& dir,
                                            const std::string& name, double seconds,
                                            double amplitude) {
  const auto out = dir / (name + ".wav");
  run_tool({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", out.string(), "synth",
            std::to_string(seconds), "whitenoise", "vol", std::to_string(amplitude)});
  return out;
}

// The samples of a mono 16-bit file as v / 32768.
inline std::vector<float> wav_floats(const std::filesystem::path& path) {
  auto wav = util::read_wav_pcm16(path);
  if (!wav.ok()) throw std::runtime_error(wav.error());
  std::vector<float> out;
  out.reserve(wav->samples.size());
  for (std::int16_t v : wav->samples) out.push_back(static_cast<float>(v) / 32768.0f);
  return out;
}

}  // namespace kelo::testing
