/*
 * Judges a recording for speech while it is written and keeps the result until it is asked for by
 * path. Incoming samples are converted to 16 bits, added to a running digest and gathered into
 * fixed frames for the detector. The finished result moves into a small registry behind one mutex,
 * from which it can be taken once.
 */
#include "dictation/audio/recording_speech.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "dictation/audio/wav_writer.h"

namespace kelo::dictation {
namespace {

// Recordings published but not gated yet; more than one only when sessions overlap.
constexpr std::size_t kRememberedRecordings = 4;

struct Remembered {
  std::filesystem::path path;
  RecordedSpeech speech;
};

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Callers must hold registry_mutex() for as long as they use the reference.
std::deque<Remembered>& registry() {
  static auto* entries = new std::deque<Remembered>();  // never destroyed: see the gate's callers
  return *entries;
}

}  // namespace

namespace {
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

// The cast keeps a negative sample to 16 bits: -1 becomes 65535 rather than being sign-extended
// over the whole lane.
void mix(std::uint64_t& lane, std::int16_t v) {
  lane = (lane ^ static_cast<std::uint16_t>(v)) * kFnvPrime;
}
}  // namespace

// The lane follows from a sample's position in the whole stream, so the digest does not depend on
// how the samples were split. With 6 already counted and 7 new ones, the first loop feeds lanes 2
// and 3, the block takes positions 8 to 11, and position 12 goes to lane 0.
void SampleDigest::add(std::span<const std::int16_t> samples) {
  std::size_t i = 0;
  for (; i < samples.size() && (count_ + i) % 4 != 0; ++i)
    mix(lanes_[(count_ + i) % 4], samples[i]);
  // Four independent chains the processor runs side by side.
  std::uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
  for (; i + 4 <= samples.size(); i += 4) {
    mix(a, samples[i]);
    mix(b, samples[i + 1]);
    mix(c, samples[i + 2]);
    mix(d, samples[i + 3]);
  }
  lanes_ = {a, b, c, d};
  for (; i < samples.size(); ++i) mix(lanes_[(count_ + i) % 4], samples[i]);
  count_ += samples.size();
}

// Starts from the count, so the length enters the digest too. The lanes are left unchanged, and
// more samples may be added afterwards.
std::uint64_t SampleDigest::value() const noexcept {
  std::uint64_t digest = count_;
  for (const std::uint64_t lane : lanes_) digest = (digest ^ lane) * kFnvPrime;
  return digest;
}

std::uint64_t digest_samples(std::span<const std::int16_t> samples) {
  SampleDigest digest;
  digest.add(samples);
  return digest.value();
}

std::optional<RecordingSpeechTracker> RecordingSpeechTracker::start(
    const vad::DetectorFactory& factory) {
  if (!factory) return std::nullopt;
  auto detector = factory(kRecordingSpeechRate, kRecordingSpeechFrame);
  if (!detector) return std::nullopt;
  return RecordingSpeechTracker(std::move(*detector));
}

RecordingSpeechTracker::RecordingSpeechTracker(std::unique_ptr<vad::FrameDetector> detector)
    : detector_(std::move(detector)) {
  pending_.reserve(kRecordingSpeechFrame);
  probabilities_.reserve(1024);  // 32 s; grows for longer recordings
}

// Frames run across calls: 700 samples give one frame and leave 188, and 400 more complete a
// second and leave 76.
void RecordingSpeechTracker::push(std::span<const float> written) {
  if (failed_) return;
  samples_ += written.size();
  std::array<std::int16_t, 256> values;
  for (std::size_t at = 0; at < written.size(); at += values.size()) {
    const std::size_t n = std::min(values.size(), written.size() - at);
    // Rounded to 16 bits first, so that digest and detector work on the same values; 16384 then
    // reaches the detector as 0.5.
    for (std::size_t i = 0; i < n; ++i) values[i] = float_to_pcm16(written[at + i]);
    digest_.add(std::span<const std::int16_t>(values.data(), n));
    for (std::size_t i = 0; i < n; ++i) {
      pending_.push_back(static_cast<float>(values[i]) * (1.0f / 32768.0f));
      if (pending_.size() == kRecordingSpeechFrame) {
        judge(pending_);
        pending_.clear();
        if (failed_) return;
      }
    }
  }
}

// Expects a full frame. The first failure is final: the detector is released, so push() and
// finish() must test failed_ before calling this.
void RecordingSpeechTracker::judge(std::span<const float> frame) {
  auto p = detector_->probability(frame);
  if (!p) {
    failed_ = true;
    detector_.reset();
    return;
  }
  probabilities_.push_back(*p);
}

// To be called once, as it moves the probabilities out. After 1100 samples, 76 are pending; 436
// zeros complete the third frame, while the sample count stays 1100.
std::optional<RecordedSpeech> RecordingSpeechTracker::finish() {
  if (!failed_ && !pending_.empty()) {
    // Silence after the end of the recording completes the last frame.
    pending_.resize(kRecordingSpeechFrame, 0.0f);
    judge(pending_);
    pending_.clear();
  }
  // Checked again because judging the padded frame can fail as well.
  if (failed_) return std::nullopt;
  RecordedSpeech speech;
  speech.probabilities = std::move(probabilities_);
  speech.samples = samples_;
  speech.digest = digest_.value();
  return speech;
}

void remember_recorded_speech(const std::filesystem::path& path, RecordedSpeech speech) {
  std::lock_guard lock(registry_mutex());
  auto& entries = registry();
  // A path used again replaces its older entry, so a path has at most one.
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const Remembered& e) { return e.path == path; }),
                entries.end());
  // New entries go to the back, so a fifth recording pushes out the oldest.
  entries.push_back({path, std::move(speech)});
  while (entries.size() > kRememberedRecordings) entries.pop_front();
}

// Removes the entry it returns; a second call for the same path finds nothing unless it was
// remembered anew.
std::optional<RecordedSpeech> take_recorded_speech(const std::filesystem::path& path) {
  std::lock_guard lock(registry_mutex());
  auto& entries = registry();
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const Remembered& e) { return e.path == path; });
  if (it == entries.end()) return std::nullopt;
  RecordedSpeech speech = std::move(it->speech);
  entries.erase(it);
  return speech;
}

}  // namespace kelo::dictation
