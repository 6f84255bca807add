/*
 * Walks the chunks of a RIFF/WAVE file up to its sample data, then hands out 16-bit samples in
 * pieces or as a whole. Opening checks the format and the data size against the real file and
 * leaves the file positioned at the first sample, so reading can begin without a seek. From then
 * on the file position and the count of samples read move together, and that count, not the end of
 * the file, bounds each read. System failures are reported with the text for errno, which is
 * cleared before the calls so that an old value is not blamed.
 */
#include "util/wav_pcm16.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "util/os_error.h"

namespace kelo::util {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
// With this tag the real format stands in the sub-format field further on in the chunk.
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

std::uint16_t le16(const unsigned char* p) {
  // Built byte by byte, so neither the host's byte order nor the alignment of p matters: 0x44 0xAC
  // gives 0xAC44, which is 44100.
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
  // Each byte is widened before its shift; a top byte of 0x80 or more would not fit a signed int
  // when shifted by 24.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads exactly n bytes; an error text for a short file or a failed read.
Status read_exact(std::FILE* file, void* out, std::size_t n, const char* what) {
  errno = 0;
  if (std::fread(out, 1, n, file) == n) return {};
  // A short count has two causes: a read error, told by ferror, or simply the end of the file. EIO
  // stands in when the library left errno unset.
  if (std::ferror(file)) return fail(os_error_text(errno != 0 ? errno : EIO));
  return fail(std::string("the file ends inside its ") + what);
}

// The fields of a "fmt " chunk we read: the basic 16 bytes and the extensible form's 40.
constexpr std::size_t kFmtFieldsRead = 40;

// Bytes between the read position and the end of the file.
Result<std::uint64_t> bytes_left(std::FILE* file) {
  errno = 0;
  const off_t here = ftello(file);
  struct stat info {};
  if (here < 0 || ::fstat(::fileno(file), &info) != 0) {
    return fail(os_error_text(errno != 0 ? errno : EIO));
  }
  // At or past the end the answer is 0; the unsigned subtraction below would otherwise wrap to a
  // huge number.
  if (info.st_size <= here) return std::uint64_t{0};
  return static_cast<std::uint64_t>(info.st_size) - static_cast<std::uint64_t>(here);
}

Status skip(std::FILE* file, std::uint64_t n) {
  if (n == 0) return {};
  errno = 0;
  // Seeking past the end of a regular file is not an error here. It shows at the next read, which
  // comes up short.
  if (fseeko(file, static_cast<off_t>(n), SEEK_CUR) != 0) {
    return fail(os_error_text(errno != 0 ? errno : EIO));
  }
  return {};
}

}  // namespace

const char* wav_sample_format_name(WavSampleFormat format) {
  return format == WavSampleFormat::Float ? "Float" : "Int";
}

void WavPcm16Reader::FileCloser::operator()(std::FILE* file) const { std::fclose(file); }

WavPcm16Reader::WavPcm16Reader(WavPcm16Reader&&) noexcept = default;
WavPcm16Reader& WavPcm16Reader::operator=(WavPcm16Reader&&) noexcept = default;
WavPcm16Reader::~WavPcm16Reader() = default;

Result<WavPcm16Reader> WavPcm16Reader::open(const std::filesystem::path& path) {
  WavPcm16Reader reader;
  errno = 0;
  reader.file_.reset(std::fopen(path.c_str(), "rb"));
  if (!reader.file_) return fail(os_error_text(errno != 0 ? errno : ENOENT));
  std::FILE* file = reader.file_.get();

  unsigned char riff[12];
  if (auto got = read_exact(file, riff, sizeof riff, "RIFF header"); !got) return fail(got.error());
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return fail("not a RIFF/WAVE file");
  }

  bool have_format = false;
  // Each chunk starts with a four-byte name and a little-endian 32-bit size. Chunks other than
  // "fmt " and "data" are stepped over, and the loop ends at the first data chunk or with an
  // error.
  for (;;) {
    unsigned char chunk[8];
    errno = 0;
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
    if (got != sizeof chunk) {
      if (std::ferror(file)) return fail(os_error_text(errno != 0 ? errno : EIO));
      // An incomplete chunk header counts as the end of the file, and the message names the chunk
      // still awaited.
      return fail(have_format ? "no data chunk" : "no fmt chunk");
    }
    const std::uint32_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return fail("fmt chunk is too short");
      // The size comes from the file: it is checked against what the file holds, and only the
      // fields we read are kept, so a header that claims gigabytes costs nothing.
      auto left = bytes_left(file);
      if (!left) return fail(left.error());
      if (size > *left) return fail("the file ends inside its fmt chunk");
      unsigned char body[kFmtFieldsRead] = {};
      const std::size_t kept = std::min<std::size_t>(size, sizeof body);
      if (auto read = read_exact(file, body, kept, "fmt chunk"); !read) return fail(read.error());
      // Chunks of odd size are followed by a pad byte that the size leaves out. A size of 41 keeps
      // 40 bytes and skips 2: the last one and the pad.
      if (auto rest = skip(file, static_cast<std::uint64_t>(size - kept) + (size % 2)); !rest) {
        return fail(rest.error());
      }
      std::uint16_t tag = le16(body);
      if (tag == kFormatExtensible) {
        if (size < 40) return fail("extensible fmt chunk is too short");
        tag = le16(body + 24);  // the first two bytes of the sub-format GUID
      }
      if (tag == kFormatPcm) {
        reader.format_.sample_format = WavSampleFormat::Int;
      } else if (tag == kFormatFloat) {
        reader.format_.sample_format = WavSampleFormat::Float;
      } else {
        return fail("unsupported format tag " + std::to_string(tag));
      }
      reader.format_.channels = le16(body + 2);
      reader.format_.sample_rate = le32(body + 4);
      reader.format_.bits_per_sample = le16(body + 14);
      if (reader.format_.channels == 0) return fail("the fmt chunk names no channels");
      // Together with the channel check this keeps the sample and frame sizes above zero, which
      // the divisions for the data chunk depend on.
      if (reader.format_.bits_per_sample == 0 || reader.format_.bits_per_sample % 8 != 0) {
        return fail("unsupported bits per sample: " +
                    std::to_string(reader.format_.bits_per_sample));
      }
      have_format = true;
      continue;
    }
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return fail("data chunk before the fmt chunk");
      const std::uint64_t sample_bytes = reader.format_.bits_per_sample / 8;
      const std::uint64_t frame_bytes = sample_bytes * reader.format_.channels;
      // For 16-bit stereo a frame is 4 bytes: a size of 8 holds 2 frames, or 4 samples, while 10
      // is refused.
      if (size % frame_bytes != 0) {
        return fail("data chunk of " + std::to_string(size) +
                    " bytes is not a whole number of frames");
      }
      // A file cut short (a writer that died) is refused rather than read as a shorter recording.
      auto available = bytes_left(file);
      if (!available) return fail(available.error());
      if (size > *available) {
        return fail("truncated data chunk: the header declares " + std::to_string(size) +
                    " bytes, the file holds " + std::to_string(*available));
      }
      reader.samples_ = size / sample_bytes;
      // The position just behind the chunk header is the first sample's, and seek counts from it.
      const off_t start = ftello(file);
      if (start < 0) return fail(os_error_text(errno != 0 ? errno : EIO));
      reader.data_offset_ = static_cast<std::uint64_t>(start);
      return reader;
    }
    // Widened before the pad is added, since an odd size of 0xFFFFFFFF plus 1 would wrap to 0 in
    // 32 bits.
    if (auto skipped = skip(file, static_cast<std::uint64_t>(size) + (size % 2)); !skipped) {
      return fail(skipped.error());
    }
  }
}

Result<std::size_t> WavPcm16Reader::read(std::span<std::int16_t> out) {
  if (!is_pcm16()) return fail("only 16-bit integer samples can be read");
  const std::uint64_t left = samples_ - samples_read_;
  // The smaller of the two is taken in 64 bits; it never exceeds out.size(), so the narrowing
  // loses nothing. Stopping at the remaining count also keeps chunks after the data from being
  // read as samples.
  const std::size_t wanted = static_cast<std::size_t>(
      std::min<std::uint64_t>(left, static_cast<std::uint64_t>(out.size())));
  if (wanted == 0) return std::size_t{0};
  unsigned char* bytes = reinterpret_cast<unsigned char*>(out.data());
  errno = 0;
  const std::size_t got_bytes = std::fread(bytes, 1, wanted * 2, file_.get());
  if (got_bytes < wanted * 2 && std::ferror(file_.get())) {
    return fail(os_error_text(errno != 0 ? errno : EIO));
  }
  // Half a sample at the end of a shortened file is dropped.
  const std::size_t got = got_bytes / 2;
  if constexpr (std::endian::native != std::endian::little) {
    // Little-endian on disk; decoded in place.
    for (std::size_t i = 0; i < got; ++i) {
      const std::uint16_t value = le16(bytes + 2 * i);
      out[i] = static_cast<std::int16_t>(value);
    }
  }
  samples_read_ += got;
  // Later reads return 0 at once, unless a seek moves back.
  if (got < wanted) samples_read_ = samples_;  // the file shrank: nothing more will come
  return got;
}

Status WavPcm16Reader::read_full(std::span<std::int16_t> out) {
  std::size_t filled = 0;
  // A short read is followed by another, which returns 0 and ends the loop with the error. The
  // samples already stored then stay in out. An empty span succeeds without touching the file.
  while (filled < out.size()) {
    auto got = read(out.subspan(filled));
    if (!got) return fail(got.error());
    if (*got == 0) return fail("the file ended before its data chunk did");
    filled += *got;
  }
  return {};
}

Status WavPcm16Reader::seek(std::uint64_t sample) {
  if (!is_pcm16()) return fail("only 16-bit integer samples can be read");
  // An index equal to the sample count is allowed; the next read then returns 0.
  if (sample > samples_)
    return fail("the data chunk holds only " + std::to_string(samples_) + " samples");
  errno = 0;
  // Two bytes per sample: with the data at offset 44, sample 100 lies at byte 244. Samples of all
  // channels count, so a stereo frame n starts at index 2n.
  if (fseeko(file_.get(), static_cast<off_t>(data_offset_ + 2 * sample), SEEK_SET) != 0) {
    return fail(os_error_text(errno != 0 ? errno : EIO));
  }
  samples_read_ = sample;
  return {};
}

Result<WavPcm16> read_wav_pcm16(const std::filesystem::path& path) {
  auto reader = WavPcm16Reader::open(path);
  if (!reader) return fail(reader.error());
  if (!reader->is_pcm16()) {
    return fail(std::string("unsupported sample format: ") +
                wav_sample_format_name(reader->format().sample_format) + "/" +
                std::to_string(reader->format().bits_per_sample) + "-bit");
  }
  WavPcm16 wav{reader->format(), {}};
  // The count comes from the header, but open has checked it against the file's size, so a false
  // header cannot ask for more memory than the file justifies.
  wav.samples.resize(static_cast<std::size_t>(reader->samples()));
  if (auto read = reader->read_full(wav.samples); !read) return fail(read.error());
  return wav;
}

}  // namespace kelo::util
