/*
 * Converts floats to 16-bit samples and writes them to a WAV file through a buffer. The header
 * goes out first with zero sizes, samples follow through the buffer or straight from the caller's
 * memory, and finalize rewrites the header once the byte count is known. The writer owns its
 * descriptor: fd_ is -1 once it is closed or moved from, and the public write calls then fail.
 * write_preview_wav runs the whole sequence, with resampling in front.
 */
#include "dictation/audio/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

#include "dictation/audio/resampler.h"
#include "settings/secure_file.h"
#include "util/os_error.h"

namespace kelo::dictation {
namespace {

// What the 32-bit RIFF size can still describe after the 36 header bytes it also counts.
constexpr std::uint64_t kMaxDataBytes = std::numeric_limits<std::uint32_t>::max() - 36;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

// write may take only part of the data, so the loop advances by what was accepted; a call
// interrupted by a signal is simply repeated.
util::Status write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::last_os_error_text());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

util::Status pwrite_all(int fd, const std::string& bytes, off_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::last_os_error_text());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

util::Status create_output_folder(const std::filesystem::path& file_path) {
  const auto parent = file_path.parent_path();
  // A bare file name has no parent, and for a file directly under the root the parent is "/",
  // whose filename is empty; neither needs creating.
  if (parent.empty() || parent.filename().empty()) return {};
  auto created = settings::create_private_directories(parent);
  if (!created) return util::fail("Failed to create output directory: " + created.error());
  return {};
}

std::int16_t float_to_pcm16(float value) {
  if (!std::isfinite(value)) return 0;
  const float v = std::max(value, -1.0f);
  float scaled;
  if (v > 1.0f) {
    scaled = 32767.0f;
  } else if (v >= 0.0f) {
    scaled = v * 32767.0f;
  } else {
    scaled = v * 32768.0f;
  }
  // Converting a float outside the 16-bit range to an integer is undefined, so the bounds are
  // enforced before the cast.
  scaled = std::clamp(scaled, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(scaled);
}

// Sizes for three samples: `data_bytes` is 6 and the RIFF size 42. The sum stays within 32 bits
// because the writer caps its data at kMaxDataBytes.
std::string pcm16_wav_header(std::uint32_t data_bytes) {
  std::string out;
  out.reserve(kWavHeaderBytes);
  out += "RIFF";
  put_u32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);      // integer PCM
  put_u16(out, 1);      // mono
  put_u32(out, 16000);  // samples per second
  put_u32(out, 32000);  // bytes per second
  put_u16(out, 2);      // block alignment
  put_u16(out, 16);     // bits per sample
  out += "data";
  put_u32(out, data_bytes);
  return out;
}

// Two bytes is the smallest usable buffer: write_sample flushes when a sample does not fit and
// then stores it without checking again.
Pcm16WavWriter::Pcm16WavWriter(int fd, std::size_t buffer_bytes)
    : fd_(fd), buffer_(std::max<std::size_t>(buffer_bytes, 2)) {}

Pcm16WavWriter::Pcm16WavWriter(Pcm16WavWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)),
      data_bytes_(std::exchange(other.data_bytes_, 0)) {}

// The descriptor held so far is closed first, or it would leak. Samples still in this writer's
// buffer are discarded, and its header is not updated.
Pcm16WavWriter& Pcm16WavWriter::operator=(Pcm16WavWriter&& other) noexcept {
  if (this != &other) {
    close_quietly();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
    data_bytes_ = std::exchange(other.data_bytes_, 0);
  }
  return *this;
}

Pcm16WavWriter::~Pcm16WavWriter() { close_quietly(); }

void Pcm16WavWriter::close_quietly() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

util::Result<Pcm16WavWriter> Pcm16WavWriter::start(int fd, std::size_t buffer_bytes) {
  // Built before the header is written, so that its destructor closes `fd` if that write fails.
  Pcm16WavWriter writer(fd, buffer_bytes);
  const std::string header = pcm16_wav_header(0);
  auto written = write_all(fd, header.data(), header.size());
  if (!written) return util::fail(written.error());
  return writer;
}

util::Status Pcm16WavWriter::flush_buffer() {
  if (used_ == 0) return {};
  auto written = write_all(fd_, buffer_.data(), used_);
  // Reset even after a failure: part of the buffer may already be in the file, and a second
  // attempt would write that part twice.
  used_ = 0;
  return written;
}

util::Status Pcm16WavWriter::write_sample(std::int16_t sample) {
  if (fd_ < 0) return util::fail("the WAV file is closed");
  if (data_bytes_ + 2 > kMaxDataBytes) return util::fail("the WAV file would exceed 4 GiB");
  if (used_ + 2 > buffer_.size()) {
    auto flushed = flush_buffer();
    if (!flushed) return flushed;
  }
  // Going through the unsigned type makes the shift yield the plain high byte: -2 becomes 0xFFFE
  // and is stored as FE, FF.
  const auto bits = static_cast<std::uint16_t>(sample);
  buffer_[used_++] = static_cast<char>(bits & 0xFF);
  buffer_[used_++] = static_cast<char>(bits >> 8);
  data_bytes_ += 2;
  return {};
}

util::Status Pcm16WavWriter::write_samples(std::span<const float> samples) {
  for (float value : samples) {
    auto written = write_sample(float_to_pcm16(value));
    if (!written) return written;
  }
  return {};
}

util::Status Pcm16WavWriter::write_pcm16(std::span<const std::int16_t> samples) {
  // On a little-endian host the samples in memory already have the file's byte order and can be
  // written as they are; any other host swaps them through write_sample.
  if constexpr (std::endian::native != std::endian::little) {
    for (const std::int16_t sample : samples) {
      auto written = write_sample(sample);
      if (!written) return written;
    }
    return {};
  } else {
    if (fd_ < 0) return util::fail("the WAV file is closed");
    const std::uint64_t bytes = 2 * static_cast<std::uint64_t>(samples.size());
    // Checked for the whole span before anything is written, so an oversized span is refused
    // entirely.
    if (data_bytes_ + bytes > kMaxDataBytes) return util::fail("the WAV file would exceed 4 GiB");
    // Buffered samples are older than these and must reach the file first.
    if (auto flushed = flush_buffer(); !flushed) return flushed;
    auto written =
        write_all(fd_, reinterpret_cast<const char*>(samples.data()), samples.size_bytes());
    if (!written) return written;
    data_bytes_ += bytes;
    return {};
  }
}

// Hands the buffer to the system without forcing it to disk; the sizes in the header stay zero.
util::Status Pcm16WavWriter::flush() {
  if (fd_ < 0) return util::fail("the WAV file is closed");
  return flush_buffer();
}

// The samples go out before the header, so if this last flush fails, the header keeps its zero
// sizes. pwrite at offset 0 replaces the first 44 bytes in place. The descriptor is closed on
// success and failure alike, so finalize cannot be retried.
util::Status Pcm16WavWriter::finalize() {
  if (fd_ < 0) return util::fail("the WAV file is closed");
  util::Status status = flush_buffer();
  if (status)
    status = pwrite_all(fd_, pcm16_wav_header(static_cast<std::uint32_t>(data_bytes_)), 0);
  // Cleared before closing so that the destructor does not close the same number again. A close
  // error is reported only when nothing failed earlier.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && status) status = util::fail(util::last_os_error_text());
  return status;
}

util::Status write_preview_wav(std::span<const float> samples, std::uint16_t channels,
                               std::uint32_t sample_rate, const std::filesystem::path& path) {
  if (samples.empty()) return util::fail("No audio samples were recorded");
  // Resampling comes before the open, which truncates: a bad format leaves an existing file
  // untouched.
  auto mono = resample_buffer_to_16k(samples, channels, sample_rate);
  if (!mono) return util::fail(mono.error());
  // Reached when the input is shorter than one frame, such as a single stereo value.
  if (mono->empty()) return util::fail("No audio samples were recorded");
  auto folder = create_output_folder(path);
  if (!folder) return folder;
  // Written in place; a link planted at the path is refused rather than followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return util::fail("Failed to create WAV writer: " + util::last_os_error_text());
  auto writer = Pcm16WavWriter::start(fd, kRecordingWriteBuffer);
  if (!writer) return util::fail("Failed to create WAV writer: " + writer.error());
  auto written = writer->write_samples(*mono);
  // Finalizing here closes the file and tries to record the sizes; the write error is the one
  // reported.
  if (!written) {
    (void)writer->finalize();
    return util::fail("Failed to write WAV sample: " + written.error());
  }
  auto finalized = writer->finalize();
  if (!finalized) return util::fail("Failed to finalize WAV file: " + finalized.error());
  return {};
}

}  // namespace kelo::dictation
