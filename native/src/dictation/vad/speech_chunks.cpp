/*
 * Cuts samples into fixed-size chunks, asks a detector for the probability of each and turns the
 * answers into flags, from which a sample range or a trimmed copy is worked out. The flags carry
 * no positions: flag i stands for the samples from i × chunk on, so the range functions need the
 * sample rate the flags were made with. Nothing is kept between calls.
 */
#include "dictation/vad/speech_chunks.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "vad/silero_model.h"

namespace kelo::dictation {

std::size_t speech_chunk_samples(std::uint32_t sample_rate) {
  return sample_rate == 8000 ? 256 : 512;
}

std::optional<std::vector<bool>> detect_speech_chunks(std::span<const float> samples,
                                                      std::uint32_t sample_rate,
                                                      const SpeechChunkOptions& options) {
  // The detector is built for this exact rate and chunk size, so each frame handed to it must hold
  // exactly that many samples.
  const std::size_t chunk = speech_chunk_samples(sample_rate);
  const auto factory = options.detector ? options.detector : vad::silero_detector_factory();
  auto detector = factory(sample_rate, chunk);
  if (!detector) return std::nullopt;
  std::vector<bool> flags;
  // Rounded up to count a partial last chunk: 1000 samples at 16000 Hz give 1000 / 512 = 1, plus 1
  // for the 488 left over.
  flags.reserve(samples.size() / chunk + (samples.size() % chunk != 0 ? 1 : 0));
  auto judge = [&](std::span<const float> frame) {
    auto p = (*detector)->probability(frame);
    // One failed frame gives up the whole result, so callers never see a list with fewer flags
    // than chunks.
    if (!p) return false;
    flags.push_back(*p > options.threshold);  // not a number: not speech
    return true;
  };
  std::size_t at = 0;
  for (; at + chunk <= samples.size(); at += chunk) {
    if (!judge(samples.subspan(at, chunk))) return std::nullopt;
  }
  if (at < samples.size()) {
    // Silence after the end of the recording completes the last chunk.
    std::vector<float> last(chunk, 0.0f);
    std::copy(samples.begin() + static_cast<long>(at), samples.end(), last.begin());
    if (!judge(last)) return std::nullopt;
  }
  return flags;
}

std::pair<std::size_t, std::size_t> speech_range(std::size_t sample_count,
                                                 std::uint32_t sample_rate,
                                                 const std::vector<bool>& flags,
                                                 const SpeechChunkOptions& options) {
  const auto first = std::find(flags.begin(), flags.end(), true);
  // Also the way out for an empty list, which keeps the index arithmetic below from running on no
  // flags.
  if (first == flags.end()) return {0, sample_count};
  const auto last = std::find(flags.rbegin(), flags.rend(), true);
  const auto margin =
      static_cast<std::size_t>(static_cast<float>(sample_rate) * options.margin_seconds);
  const std::size_t chunk = speech_chunk_samples(sample_rate);
  const auto first_index = static_cast<std::size_t>(first - flags.begin());
  // The reverse search counts from the back, so the distance is turned into a forward index: with
  // 10 flags and the last one set at 7, the distance is 2 and 10 - 1 - 2 = 7.
  const auto last_index = flags.size() - 1 - static_cast<std::size_t>(last - flags.rbegin());
  const std::size_t first_sample = first_index * chunk;
  // Compared before subtracting, because an unsigned difference would wrap round. At 16000 Hz the
  // margin is 5600: a first speech chunk 20 starts at 10240 and gives 4640, while chunk 5 (2560)
  // gives 0.
  const std::size_t start = first_sample > margin ? first_sample - margin : 0;
  const std::size_t end = std::min((last_index + 1) * chunk + margin, sample_count);
  // Flags that reach past sample_count could put the start after the end; the range is then empty
  // instead of reversed.
  return {std::min(start, end), end};
}

std::vector<float> trim_to_speech(std::span<const float> samples, std::uint32_t sample_rate,
                                  const std::vector<bool>& flags,
                                  const SpeechChunkOptions& options) {
  // The range is clamped to the samples' size, so both iterators stay inside the span.
  const auto [start, end] = speech_range(samples.size(), sample_rate, flags, options);
  return std::vector<float>(samples.begin() + static_cast<long>(start),
                            samples.begin() + static_cast<long>(end));
}

bool has_speech(std::span<const float> samples, std::uint32_t sample_rate,
                const SpeechChunkOptions& options) {
  const auto flags = detect_speech_chunks(samples, sample_rate, options);
  if (!flags) {
    write_dev_line(options, "Kelo Dev Log ERROR: Failed to build VAD in has_speech (sample_rate=" +
                                std::to_string(sample_rate) + ")\n");
    return true;
  }
  return std::find(flags->begin(), flags->end(), true) != flags->end();
}

void write_dev_line(const SpeechChunkOptions& options, std::string_view line) {
  if (options.write_stderr) {
    options.write_stderr(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kelo::dictation
