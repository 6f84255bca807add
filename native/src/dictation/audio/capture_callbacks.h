// The capture callbacks: they run on the platform's capture thread, so they only convert, measure
// and queue, never wait. I16 is scaled by 2^-15, U16 is centred on 32768 first, F32 is taken as it
// is. The recorder's callback also cleans every value (not finite: 0, else clamped to ±1) and
// measures the buffer's level; the microphone test's callback only converts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio_capture.h"
#include "util/bounded_channel.h"

namespace kelo::dictation {

struct CapturedChunk {
  std::vector<float> samples;  // interleaved, device channel order, each in [-1, 1]
  float level = 0.0f;          // root mean square of all values; 0 for an empty buffer
};

// The sample formats the conversions below accept.
bool is_capture_format(platform::SampleFormat format);

// The floats of one buffer, converted only.
std::vector<float> convert_input_samples(const platform::InputSamples& samples);

// Converted, cleaned and measured.
CapturedChunk make_captured_chunk(const platform::InputSamples& samples);

// The capture queue's sending end as the recorder's data callback holds it. `close` lets go of it
// from another thread: once it returns, no buffer reaches the queue any more and the queue closes
// when it is empty, while the stream itself may still be running (tearing a stream down takes
// milliseconds that a stopped recording need not wait for).
class CaptureQueueEnd {
 public:
  explicit CaptureQueueEnd(util::Sender<CapturedChunk> sender) : sender_(std::move(sender)) {}
  // Never waits longer than the other side's `close`, which only drops the sending end.
  util::SendStatus offer(CapturedChunk chunk);
  void close();

 private:
  std::mutex mutex_;
  std::optional<util::Sender<CapturedChunk>> sender_;
};

// Offers every buffer to the capture queue; a full queue drops it and counts it in `overflow`, a
// closed one drops it silently.
platform::InputDataCallback recorder_data_callback(
    std::shared_ptr<CaptureQueueEnd> queue, std::shared_ptr<std::atomic<std::uint64_t>> overflow);

// Offers every converted buffer to the meter's queue; dropped silently when full or closed.
platform::InputDataCallback meter_data_callback(util::Sender<std::vector<float>> queue);

}  // namespace kelo::dictation
