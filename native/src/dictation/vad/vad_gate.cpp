#include "dictation/vad/vad_gate.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "diagnostics/logger.h"
#include "dictation/audio/recording_file.h"
#include "dictation/audio/recording_speech.h"
#include "dictation/audio/wav_writer.h"
#include "util/os_error.h"
#include "util/wav_pcm16.h"

namespace kelo::dictation {

namespace {

constexpr std::uint32_t kGateRate = 16000;
constexpr float kFromPcm16 = 1.0f / 32768.0f;  // 2^-15, exact
// A recording the recorder judged is read and rewritten a block at a time: a block on the stack
// costs no fresh memory, where a recording-sized buffer would fault in page after page.
constexpr std::size_t kBlockSamples = 16384;
using Block = std::array<std::int16_t, kBlockSamples>;

// Fills the span with the next samples to keep, in order.
using SampleSource = std::function<util::Status(std::span<std::int16_t>)>;

util::Status fault_at(const VadGateOptions& options, std::string_view step) {
  return options.fault ? options.fault(step) : util::ok_status();
}

// The trimmed recording, written to "<path>.partial" and renamed over the recording once complete;
// removed on every other way out, which leaves the recording as it was.
class TrimmedCopy {
 public:
  explicit TrimmedCopy(const std::filesystem::path& path) : path_(path), partial_(path) {
    partial_ += ".partial";
  }
  TrimmedCopy(const TrimmedCopy&) = delete;
  TrimmedCopy& operator=(const TrimmedCopy&) = delete;
  ~TrimmedCopy() {
    if (!placed_) ::unlink(partial_.c_str());
  }

  // Each sample read as v / 32768 and written back by the recording's own conversion.
  util::Status write(std::uint64_t count, const SampleSource& next, const VadGateOptions& options) {
    auto injected = fault_at(options, "create");
    int fd = injected ? open_new_partial_file(partial_) : -1;
    if (fd < 0) {
      return util::fail("Failed to create WAV writer for VAD trimming: " +
                        (injected ? util::last_os_error_text() : injected.error()));
    }
    // Blocks go past the writer's buffer.
    auto writer = Pcm16WavWriter::start(fd, 2);
    if (!writer) {
      return util::fail("Failed to create WAV writer for VAD trimming: " + writer.error());
    }
    util::Status written = fault_at(options, "write");
    Block block;
    for (std::uint64_t left = count; written && left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      const std::span<std::int16_t> samples(block.data(), n);
      written = next(samples);
      if (!written) break;
      for (std::int16_t& v : samples) v = pcm16_round_trip(v);
      written = writer->write_pcm16(samples);
      left -= n;
    }
    if (!written) return util::fail("Failed to write trimmed sample: " + written.error());
    auto finalized = fault_at(options, "finalize");
    if (finalized) {
      finalized = writer->finalize();
    } else {
      (void)writer->finalize();
    }
    if (!finalized) return util::fail("Failed to finalize trimmed WAV file: " + finalized.error());
    return {};
  }

  util::Status replace(const VadGateOptions& options) {
    auto replaced = fault_at(options, "replace");
    if (!replaced) {
      return util::fail("Failed to replace the recording with its trimmed copy: " +
                        replaced.error());
    }
    // Swapped with the recording, which then goes, rather than renamed over it: ext4 writes a file
    // renamed over another out to disk there and then (a millisecond), and the trimmed copy is
    // deleted once transcribed anyway. Where the swap is not supported, the plain rename.
    if (::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) == 0) {
      placed_ = true;
      ::unlink(partial_.c_str());  // the untrimmed recording now
      return {};
    }
    if (std::rename(partial_.c_str(), path_.c_str()) != 0) {
      return util::fail("Failed to replace the recording with its trimmed copy: " +
                        util::last_os_error_text());
    }
    placed_ = true;
    return {};
  }

 private:
  std::filesystem::path path_;
  std::filesystem::path partial_;
  bool placed_ = false;
};

// The flags of the recorder's detection when it judged exactly the samples the reader holds, in the
// gate's frames; the file is read through for its digest. An error is a failed read.
// `unused`: why it did not serve, when it did not.
util::Result<std::optional<std::vector<bool>>> recorded_flags(
    const std::optional<RecordedSpeech>& recorded, util::WavPcm16Reader& reader,
    const VadGateOptions& options, std::string& unused) {
  const std::size_t frame = speech_chunk_samples(kGateRate);
  const std::uint64_t samples = reader.samples();
  if (!recorded) {
    unused = "the recorder judged none of it";
    return std::optional<std::vector<bool>>();
  }
  if (!reader.is_pcm16() || recorded->samples != samples || frame != kRecordingSpeechFrame ||
      recorded->probabilities.size() != (samples + frame - 1) / frame) {
    unused = "the recorder judged " + std::to_string(recorded->samples) +
             " samples, the file holds " + std::to_string(samples);
    return std::optional<std::vector<bool>>();
  }
  SampleDigest digest;
  Block block;
  for (std::uint64_t left = samples; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    const std::span<std::int16_t> read(block.data(), n);
    if (auto got = reader.read_full(read); !got) return util::fail(got.error());
    digest.add(read);
    left -= n;
  }
  if (digest.value() != recorded->digest) {
    unused = "the file's samples differ from those the recorder judged";
    return std::optional<std::vector<bool>>();
  }
  std::vector<bool> flags;
  flags.reserve(recorded->probabilities.size());
  for (const float p : recorded->probabilities) flags.push_back(p > options.chunks.threshold);
  return std::optional(std::move(flags));
}

// Writes the kept samples beside the recording, lets go of what they were read from (the recording
// is not open while it is replaced) and puts the trimmed copy in the recording's place. A failure
// is logged and leaves the recording as it was.
void trim_in_place(const std::filesystem::path& path, std::string_view log_context,
                   std::uint64_t count, const SampleSource& next,
                   const std::function<void()>& release_source, const VadGateOptions& options) {
  TrimmedCopy copy(path);
  util::Status done = copy.write(count, next, options);
  release_source();
  if (done) done = copy.replace(options);
  if (!done) {
    diagnostics::log_event(
        "WARN", "VAD",
        log_context.empty() ? diagnostics::LogContext() : diagnostics::LogContext(log_context),
        "VAD trimming failed or skipped: " + done.error());
  }
}

}  // namespace

util::Result<bool> gate_and_trim_wav_file(const std::filesystem::path& path,
                                          std::string_view log_context,
                                          const VadGateOptions& options) {
  // Taken whether or not it serves, so it is not kept for a file gated once already.
  std::optional<RecordedSpeech> recorded;
  if (options.use_recorded_speech) recorded = take_recorded_speech(path);
  std::optional<util::WavPcm16Reader> reader;
  {
    auto opened = util::WavPcm16Reader::open(path);
    if (!opened) return util::fail("Failed to open WAV file for VAD gate: " + opened.error());
    const util::WavFormat format = opened->format();
    if (format.sample_rate != kGateRate || format.channels != 1) {
      return util::fail(
          "Unsupported WAV format for VAD gate: channels=" + std::to_string(format.channels) +
          ", sample_rate=" + std::to_string(format.sample_rate));
    }
    reader.emplace(std::move(*opened));
  }
  const auto failed_read = [](const std::string& e) {
    return util::fail("Failed to read WAV samples for VAD gate: " + e);
  };

  // The recorder's detection, when it covers the file: the kept samples are read again from it.
  std::string unused;
  auto flags = recorded_flags(recorded, *reader, options, unused);
  if (!flags) return failed_read(flags.error());
  if (!*flags && options.use_recorded_speech) {
    // The whole recording is judged now: on a long one that takes a while.
    diagnostics::log_event(
        "INFO", "VAD",
        log_context.empty() ? diagnostics::LogContext() : diagnostics::LogContext(log_context),
        "Gating the whole recording: " + unused);
  }
  if (*flags) {
    if (std::find((*flags)->begin(), (*flags)->end(), true) == (*flags)->end()) return false;
    const auto [start, end] = speech_range(reader->samples(), kGateRate, **flags, options.chunks);
    util::Status positioned = reader->seek(start);
    trim_in_place(
        path, log_context, end - start,
        [&](std::span<std::int16_t> out) {
          return positioned ? reader->read_full(out) : positioned;
        },
        [&] { reader.reset(); }, options);
    return true;
  }

  // Judged here: the whole file is read, and closed before anything is written.
  reader.reset();
  std::vector<std::int16_t> samples;
  {
    auto wav = util::read_wav_pcm16(path);
    if (!wav) return failed_read(wav.error());
    samples = std::move(wav->samples);
  }
  std::vector<float> floats(samples.size());
  std::transform(samples.begin(), samples.end(), floats.begin(),
                 [](std::int16_t v) { return static_cast<float>(v) * kFromPcm16; });
  const auto judged = detect_speech_chunks(floats, kGateRate, options.chunks);
  if (!judged) {
    write_dev_line(options.chunks,
                   "Kelo Dev Log ERROR: Failed to build VAD in gate_and_trim_wav_file\n");
    return true;
  }
  if (std::find(judged->begin(), judged->end(), true) == judged->end()) return false;
  const auto [start, end] = speech_range(samples.size(), kGateRate, *judged, options.chunks);
  std::size_t at = start;
  trim_in_place(
      path, log_context, end - start,
      [&](std::span<std::int16_t> out) {
        std::copy_n(samples.begin() + static_cast<long>(at), out.size(), out.begin());
        at += out.size();
        return util::Status{};
      },
      [] {}, options);
  return true;
}

}  // namespace kelo::dictation
