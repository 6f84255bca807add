#include "dictation/vad/vad_gate.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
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

util::Status fault_at(const VadGateOptions& options, std::string_view step) {
  return options.fault ? options.fault(step) : util::ok_status();
}

// Writes the kept samples to "<path>.partial" and renames it over the recording. Any failure
// removes the partial file and leaves the recording as it was.
util::Status replace_with_trimmed(const std::filesystem::path& path,
                                  std::span<const std::int16_t> kept,
                                  const VadGateOptions& options) {
  std::filesystem::path partial = path;
  partial += ".partial";
  struct PartialFile {
    const std::filesystem::path& path;
    bool keep = false;
    ~PartialFile() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{partial};

  auto injected = fault_at(options, "create");
  int fd = injected ? open_new_partial_file(partial) : -1;
  if (fd < 0) {
    return util::fail("Failed to create WAV writer for VAD trimming: " +
                      (injected ? util::last_os_error_text() : injected.error()));
  }
  auto writer = Pcm16WavWriter::start(
      fd, std::min(kRecordingWriteBuffer, std::max<std::size_t>(2 * kept.size(), 2)));
  if (!writer) return util::fail("Failed to create WAV writer for VAD trimming: " + writer.error());
  // Each sample read as v / 32768 and written back by the recording's own conversion: −1…1
  // scaled by 32767 (positive) or 32768 (negative).
  auto written = fault_at(options, "write");
  for (std::size_t i = 0; written && i < kept.size(); ++i) {
    written = writer->write_sample(float_to_pcm16(static_cast<float>(kept[i]) * kFromPcm16));
  }
  if (!written) return util::fail("Failed to write trimmed sample: " + written.error());
  auto finalized = fault_at(options, "finalize");
  if (finalized) {
    finalized = writer->finalize();
  } else {
    (void)writer->finalize();
  }
  if (!finalized) return util::fail("Failed to finalize trimmed WAV file: " + finalized.error());
  auto replaced = fault_at(options, "replace");
  if (replaced && std::rename(partial.c_str(), path.c_str()) != 0) {
    replaced = util::fail(util::last_os_error_text());
  }
  if (!replaced) {
    return util::fail("Failed to replace the recording with its trimmed copy: " + replaced.error());
  }
  cleanup.keep = true;
  return {};
}

// The flags of the recorder's detection when it judged exactly the samples of the file, in the
// gate's frames.
std::optional<std::vector<bool>> recorded_flags(const std::optional<RecordedSpeech>& recorded,
                                                std::span<const std::int16_t> samples,
                                                const VadGateOptions& options) {
  const std::size_t frame = speech_chunk_samples(kGateRate);
  if (!recorded || recorded->samples != samples.size() || frame != kRecordingSpeechFrame ||
      recorded->probabilities.size() != (samples.size() + frame - 1) / frame ||
      recorded->digest != digest_samples(kSampleDigestStart, samples)) {
    return std::nullopt;
  }
  std::vector<bool> flags;
  flags.reserve(recorded->probabilities.size());
  for (const float p : recorded->probabilities) flags.push_back(p > options.chunks.threshold);
  return flags;
}

}  // namespace

util::Result<bool> gate_and_trim_wav_file(const std::filesystem::path& path,
                                          std::string_view log_context,
                                          const VadGateOptions& options) {
  // Taken whether or not it serves, so it is not kept for a file gated once already.
  std::optional<RecordedSpeech> recorded;
  if (options.use_recorded_speech) recorded = take_recorded_speech(path);
  std::vector<std::int16_t> samples;
  {
    auto reader = util::WavPcm16Reader::open(path);
    if (!reader) return util::fail("Failed to open WAV file for VAD gate: " + reader.error());
    const util::WavFormat format = reader->format();
    if (format.sample_rate != kGateRate || format.channels != 1) {
      return util::fail(
          "Unsupported WAV format for VAD gate: channels=" + std::to_string(format.channels) +
          ", sample_rate=" + std::to_string(format.sample_rate));
    }
  }
  {
    // Read whole and closed before anything is written.
    auto wav = util::read_wav_pcm16(path);
    if (!wav) return util::fail("Failed to read WAV samples for VAD gate: " + wav.error());
    samples = std::move(wav->samples);
  }

  std::optional<std::vector<bool>> flags = recorded_flags(recorded, samples, options);
  if (!flags) {
    std::vector<float> floats(samples.size());
    std::transform(samples.begin(), samples.end(), floats.begin(),
                   [](std::int16_t v) { return static_cast<float>(v) * kFromPcm16; });
    flags = detect_speech_chunks(floats, kGateRate, options.chunks);
  }
  if (!flags) {
    write_dev_line(options.chunks,
                   "Kelo Dev Log ERROR: Failed to build VAD in gate_and_trim_wav_file\n");
    return true;
  }
  if (std::find(flags->begin(), flags->end(), true) == flags->end()) return false;

  const auto [start, end] = speech_range(samples.size(), kGateRate, *flags, options.chunks);
  auto replaced = replace_with_trimmed(
      path, std::span<const std::int16_t>(samples).subspan(start, end - start), options);
  if (!replaced) {
    diagnostics::log_event(
        "WARN", "VAD",
        log_context.empty() ? diagnostics::LogContext() : diagnostics::LogContext(log_context),
        "VAD trimming failed or skipped: " + replaced.error());
  }
  return true;
}

}  // namespace kelo::dictation
