// The WAV files Kelo writes: RIFF/WAVE, integer PCM, mono, 16 kHz, signed 16-bit little-endian,
// a 44-byte header whose chunk sizes are filled in when the file is finalized.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace kelo::dictation {

inline constexpr std::size_t kWavHeaderBytes = 44;
inline constexpr std::size_t kRecordingWriteBuffer = 262144;

// Not finite: 0. Else values below −1 count as −1, above 1 give 32767, and the rest scale by 32767
// (positive) or 32768 (negative), truncated toward zero: 1 → 32767, −1 → −32768, 0.5 → 16383.
std::int16_t float_to_pcm16(float value);

// What a 16-bit sample comes back as when it is read as v / 32768 and converted again by
// float_to_pcm16: v − 1 when positive, else v itself.
constexpr std::int16_t pcm16_round_trip(std::int16_t v) {
  return v > 0 ? static_cast<std::int16_t>(v - 1) : v;
}

// The 44 bytes of a 16 kHz mono 16-bit header for `data_bytes` of samples.
std::string pcm16_wav_header(std::uint32_t data_bytes);

// A buffered writer over an open file that it owns. Errors are the system's text.
class Pcm16WavWriter {
 public:
  // Takes the descriptor (closed on every path) and writes the header.
  static util::Result<Pcm16WavWriter> start(int fd, std::size_t buffer_bytes);
  Pcm16WavWriter(Pcm16WavWriter&& other) noexcept;
  Pcm16WavWriter& operator=(Pcm16WavWriter&& other) noexcept;
  Pcm16WavWriter(const Pcm16WavWriter&) = delete;
  Pcm16WavWriter& operator=(const Pcm16WavWriter&) = delete;
  // Closes without finalizing; the header then still says zero samples.
  ~Pcm16WavWriter();

  util::Status write_sample(std::int16_t sample);
  // Converts and writes in order; stops at the first failure (earlier samples stay written).
  util::Status write_samples(std::span<const float> samples);
  // Samples already in 16-bit form, in order: written past the buffer, in one go.
  util::Status write_pcm16(std::span<const std::int16_t> samples);
  // Writes what is buffered now rather than when the buffer fills or the file is finalized.
  util::Status flush();
  // Writes what is buffered, fills in the chunk sizes and closes the file.
  util::Status finalize();

  std::uint64_t data_bytes() const noexcept { return data_bytes_; }

 private:
  Pcm16WavWriter(int fd, std::size_t buffer_bytes);
  util::Status flush_buffer();
  void close_quietly() noexcept;

  int fd_ = -1;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::uint64_t data_bytes_ = 0;
};

// Creates the folder of a file about to be written, with its missing parents (new ones 0700);
// "Failed to create output directory: {e}".
util::Status create_output_folder(const std::filesystem::path& file_path);

// A preview snapshot written in one go at `path` (replacing a file there), converted to 16 kHz
// mono first. Errors: "No audio samples were recorded", the resampler's texts, "Failed to create
// output directory: {e}", "Failed to create WAV writer: {e}", "Failed to write WAV sample: {e}",
// "Failed to finalize WAV file: {e}".
util::Status write_preview_wav(std::span<const float> samples, std::uint16_t channels,
                               std::uint32_t sample_rate, const std::filesystem::path& path);

}  // namespace kelo::dictation
