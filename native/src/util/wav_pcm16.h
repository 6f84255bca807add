// A reader of RIFF/WAVE files: the format of any PCM or IEEE-float file, and the samples of a
// 16-bit integer PCM one, read in pieces so a long recording is never held whole. Callers decide
// which formats they accept; the reader only refuses files it cannot make sense of.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace kelo::util {

enum class WavSampleFormat { Int, Float };

struct WavFormat {
  WavSampleFormat sample_format = WavSampleFormat::Int;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
};

// "Int" or "Float".
const char* wav_sample_format_name(WavSampleFormat format);

class WavPcm16Reader {
 public:
  // Parses the header up to the data chunk. Errors: the file cannot be opened or read, it is not
  // RIFF/WAVE, a chunk is cut short, the "fmt " or "data" chunk is missing, the format is neither
  // integer PCM nor IEEE float, or the data chunk claims more bytes than the file holds.
  static Result<WavPcm16Reader> open(const std::filesystem::path& path);

  WavPcm16Reader(WavPcm16Reader&&) noexcept;
  WavPcm16Reader& operator=(WavPcm16Reader&&) noexcept;
  ~WavPcm16Reader();

  const WavFormat& format() const noexcept { return format_; }
  bool is_pcm16() const noexcept {
    return format_.sample_format == WavSampleFormat::Int && format_.bits_per_sample == 16;
  }
  // Samples in the data chunk (all channels) and frames (samples per channel).
  std::uint64_t samples() const noexcept { return samples_; }
  std::uint64_t frames() const noexcept {
    return format_.channels == 0 ? 0 : samples_ / format_.channels;
  }

  // Up to out.size() samples in file order (16-bit files only). 0 once the data chunk is read, and
  // also when the file ended early (it shrank after open): the caller counts what it got. An error
  // is a failed read of the file.
  Result<std::size_t> read(std::span<std::int16_t> out);
  // Exactly out.size() samples, or "the file ended before its data chunk did" (or the failed
  // read's text).
  Status read_full(std::span<std::int16_t> out);
  // Moves the read position to the sample at index `sample` of the data chunk.
  Status seek(std::uint64_t sample);

 private:
  WavPcm16Reader() = default;
  struct FileCloser {
    void operator()(std::FILE* file) const;
  };
  std::unique_ptr<std::FILE, FileCloser> file_;
  WavFormat format_;
  std::uint64_t samples_ = 0;
  std::uint64_t samples_read_ = 0;
  std::uint64_t data_offset_ = 0;  // of the data chunk's first byte
};

// The whole file of a 16-bit PCM recording: its format and every sample (interleaved).
struct WavPcm16 {
  WavFormat format;
  std::vector<std::int16_t> samples;
};
// Errors as open(), plus "unsupported sample format: {Int|Float}/{bits}-bit" for other formats and
// "the file ended before its data chunk did" when it is shorter than its header says.
Result<WavPcm16> read_wav_pcm16(const std::filesystem::path& path);

}  // namespace kelo::util
