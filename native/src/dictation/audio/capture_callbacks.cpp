/*
 * Turns the platform's sample buffers into float chunks and offers them to bounded queues. Both
 * callbacks share one conversion; the recorder's path adds cleaning and a level, and sends through
 * a mutex-guarded end that another thread can close.
 */
#include "dictation/audio/capture_callbacks.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <type_traits>
#include <variant>

namespace kelo::dictation {

bool is_capture_format(platform::SampleFormat format) {
  return format == platform::SampleFormat::I16 || format == platform::SampleFormat::U16 ||
         format == platform::SampleFormat::F32;
}

namespace {

constexpr float kScale16 = 1.0f / 32768.0f;  // 2^-15, exact

template <typename T>
float to_float(T value) {
  if constexpr (std::is_same_v<T, std::int16_t>) {
    return static_cast<float>(value) * kScale16;
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    // The difference is taken as an int because it can be negative: 0 gives -1.0, 32768 gives 0.0
    // and 49152 gives 0.5.
    return static_cast<float>(static_cast<int>(value) - 32768) * kScale16;
  } else {
    return value;
  }
}

}  // namespace

std::vector<float> convert_input_samples(const platform::InputSamples& samples) {
  return std::visit(
      [](auto span) {
        std::vector<float> out;
        out.reserve(span.size());
        for (auto value : span) out.push_back(to_float(value));
        return out;
      },
      samples);
}

CapturedChunk make_captured_chunk(const platform::InputSamples& samples) {
  CapturedChunk chunk;
  chunk.samples = convert_input_samples(samples);
  float sum = 0.0f;
  for (float& value : chunk.samples) {
    // Finiteness is tested first because a single NaN would turn the sum, and with it the level,
    // into NaN. For example {0.6, -0.8, NaN, 2.0} becomes {0.6, -0.8, 0, 1}: the sum is 2.0 and
    // the level sqrt(2.0 / 4), about 0.71.
    value = std::isfinite(value) ? std::clamp(value, -1.0f, 1.0f) : 0.0f;
    sum += value * value;
  }
  if (!chunk.samples.empty()) {
    chunk.level = std::sqrt(sum / static_cast<float>(chunk.samples.size()));
  }
  return chunk;
}

util::SendStatus CaptureQueueEnd::offer(CapturedChunk chunk) {
  // Held across the send as well, so close cannot return while an offer is halfway through.
  std::lock_guard lock(mutex_);
  if (!sender_) return util::SendStatus::Disconnected;
  return sender_->try_send(std::move(chunk));
}

void CaptureQueueEnd::close() {
  std::lock_guard lock(mutex_);
  sender_.reset();
}

platform::InputDataCallback recorder_data_callback(
    std::shared_ptr<CaptureQueueEnd> queue, std::shared_ptr<std::atomic<std::uint64_t>> overflow) {
  return [queue = std::move(queue),
          overflow = std::move(overflow)](const platform::InputSamples& samples) {
    // The chunk is converted and measured before offer takes the lock, which keeps the time close
    // may have to wait short.
    if (queue->offer(make_captured_chunk(samples)) == util::SendStatus::Full) {
      overflow->fetch_add(1);
    }
  };
}

platform::InputDataCallback meter_data_callback(util::Sender<std::vector<float>> queue) {
  return [queue = std::move(queue)](const platform::InputSamples& samples) mutable {
    (void)queue.try_send(convert_input_samples(samples));
  };
}

}  // namespace kelo::dictation
