// 16-bit PCM WAV files for tests and benchmarks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace kelo::testing {

// Header and samples; `sample(i)` gives the i-th of frames × channels samples (silence when absent).
inline std::string pcm16_wav(std::size_t frames, std::uint32_t rate = 16000,
                             std::uint16_t channels = 1,
                             const std::function<std::int16_t(std::size_t)>& sample = {}) {
  // Two bytes per sample: 16000 mono frames give 32000. The total must fit the format's 32-bit
  // size fields.
  const auto data_bytes = static_cast<std::uint32_t>(frames * channels * 2);
  std::string out;
  out.reserve(44 + data_bytes);
  // Least significant byte first whatever the host's order, as RIFF requires: 16000 (0x3E80)
  // becomes 80 3E 00 00.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  };
  out += "RIFF";
  // Counts what follows this field: the 44 header bytes less the 8 written so far, plus the
  // samples.
  u32(36 + data_bytes);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out += "data";
  u32(data_bytes);
  // Channels are interleaved: in stereo, i = 2 is the first channel of frame 1.
  for (std::size_t i = 0; i < frames * channels; ++i) {
    u16(static_cast<std::uint16_t>(sample ? sample(i) : 0));
  }
  return out;
}

// Builds the whole file in memory, then replaces what `path` held; its folder must already exist.
inline void write_pcm16_wav(const std::filesystem::path& path, std::size_t frames,
                            std::uint32_t rate = 16000, std::uint16_t channels = 1,
                            const std::function<std::int16_t(std::size_t)>& sample = {}) {
  const std::string bytes = pcm16_wav(frames, rate, channels, sample);
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kelo::testing
