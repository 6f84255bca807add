#include "dictation/vad/vad_gate.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "diagnostics/logger.h"
#include "dictation/audio/recording_file.h"
#include "dictation/audio/wav_writer.h"
#include "util/os_error.h"
#include "util/wav_pcm16.h"

namespace kelo::dictation {

namespace {

constexpr std::uint32_t kGateRate = 16000;

util::Status fault_at(const VadGateOptions& options, std::string_view step) {
  return options.fault ? options.fault(step) : util::ok_status();
}

// Writes the kept samples to "<path>.partial" and renames it over the recording. Any failure
// removes the partial file and leaves the recording as it was.
util::Status replace_with_trimmed(const std::filesystem::path& path, std::span<const float> kept,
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
  auto writer = Pcm16WavWriter::start(fd, kRecordingWriteBuffer);
  if (!writer) return util::fail("Failed to create WAV writer for VAD trimming: " + writer.error());
  // The recording's own sample conversion: −1…1 scaled by 32767 (positive) or 32768 (negative).
  auto written = fault_at(options, "write");
  if (written) written = writer->write_samples(kept);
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

}  // namespace

util::Result<bool> gate_and_trim_wav_file(const std::filesystem::path& path,
                                          std::string_view log_context,
                                          const VadGateOptions& options) {
  std::vector<float> floats;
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
    floats.resize(wav->samples.size());
    std::transform(wav->samples.begin(), wav->samples.end(), floats.begin(),
                   [](std::int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); });
  }

  const auto flags = detect_speech_chunks(floats, kGateRate, options.chunks);
  if (!flags) {
    write_dev_line(options.chunks,
                   "Kelo Dev Log ERROR: Failed to build VAD in gate_and_trim_wav_file\n");
    return true;
  }
  if (std::find(flags->begin(), flags->end(), true) == flags->end()) return false;

  const auto [start, end] = speech_range(floats.size(), kGateRate, *flags, options.chunks);
  auto replaced = replace_with_trimmed(
      path, std::span<const float>(floats).subspan(start, end - start), options);
  if (!replaced) {
    diagnostics::log_event(
        "WARN", "VAD",
        log_context.empty() ? diagnostics::LogContext() : diagnostics::LogContext(log_context),
        "VAD trimming failed or skipped: " + replaced.error());
  }
  return true;
}

}  // namespace kelo::dictation
