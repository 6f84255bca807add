// Speech detection of a recording made while it is captured, so that the gate after the release
// has only the last frames left to judge instead of the whole recording. It sees exactly what the
// gate would read back from the file: the 16-bit values the WAV file receives, as v / 32768, in
// frames of 512 counted from the file's first sample, the last partial frame padded with zeros.
// The finished detection is remembered with a digest of the samples it judged; the gate takes it
// and uses it only when the file it reads holds exactly those samples.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dictation/audio/resampler.h"
#include "vad/frame_detector.h"

namespace kelo::dictation {

// Recordings are written at the rate the resampler gives.
inline constexpr std::uint32_t kRecordingSpeechRate = kOutputSampleRate;
inline constexpr std::size_t kRecordingSpeechFrame = 512;

// A digest of 16-bit samples in order, fed in pieces of any size: FNV-1a in four interleaved lanes
// (sample i goes to lane i mod 4), so that the gate checks a long recording at memory speed rather
// than one multiplication after the other.
class SampleDigest {
 public:
  void add(std::span<const std::int16_t> samples);
  std::uint64_t value() const noexcept;

 private:
  std::array<std::uint64_t, 4> lanes_{14695981039346656037ull, 14695981039346656038ull,
                                      14695981039346656039ull, 14695981039346656040ull};
  std::uint64_t count_ = 0;
};

// The digest of a whole stretch of samples.
std::uint64_t digest_samples(std::span<const std::int16_t> samples);

struct RecordedSpeech {
  // The detector's probability for each frame, in order.
  std::vector<float> probabilities;
  // The samples the frames cover, and their digest.
  std::uint64_t samples = 0;
  std::uint64_t digest = SampleDigest().value();
};

// Fed by the recorder's owner thread after each write; never on the capture thread.
class RecordingSpeechTracker {
 public:
  // Without a detector (none built, the model not loaded yet) there is nothing to track.
  static std::optional<RecordingSpeechTracker> start(const vad::DetectorFactory& factory);

  // Samples as they were handed to the WAV writer; judged as the file will hold them. A detector
  // that fails gives up the detection (the gate then judges the file itself).
  void push(std::span<const float> written);
  bool failed() const noexcept { return failed_; }
  // The last partial frame, padded with zeros; none when the detection was given up.
  std::optional<RecordedSpeech> finish();

 private:
  explicit RecordingSpeechTracker(std::unique_ptr<vad::FrameDetector> detector);
  void judge(std::span<const float> frame);

  std::unique_ptr<vad::FrameDetector> detector_;
  std::vector<float> pending_;
  std::vector<float> probabilities_;
  std::uint64_t samples_ = 0;
  SampleDigest digest_;
  bool failed_ = false;
};

// The detection of the recording published at `path`, kept for the gate (a few at most: a
// recording that is never gated must not keep its detection for good).
void remember_recorded_speech(const std::filesystem::path& path, RecordedSpeech speech);
// Takes it out; the caller checks that it covers the file.
std::optional<RecordedSpeech> take_recorded_speech(const std::filesystem::path& path);

}  // namespace kelo::dictation
