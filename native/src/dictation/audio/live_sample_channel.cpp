/*
 * Creates the bounded live channel and keeps the counters shared by its two ends in step with each
 * offer. The sender raises the queued count before sending and takes it back when the chunk is not
 * accepted.
 */
#include "dictation/audio/live_sample_channel.h"

#include <algorithm>

namespace kelo::dictation {

void decrement_saturating(std::atomic<std::uint64_t>& counter) {
  std::uint64_t current = counter.load();
  // A failed exchange reloads current, so the zero test runs again on the fresh value. A plain
  // subtraction at 0 would wrap to 2^64 - 1.
  while (current > 0 && !counter.compare_exchange_weak(current, current - 1)) {
  }
}

void LiveSampleSender::offer(SampleChunk chunk) {
  // Raised before the send, so it never reads lower than what the channel holds.
  counters_->queued_chunks.fetch_add(1);
  switch (sender_.try_send(std::move(chunk))) {
    case util::SendStatus::Sent:
      return;
    case util::SendStatus::Full:
      decrement_saturating(counters_->queued_chunks);
      counters_->dropped_chunks.fetch_add(1);
      return;
    case util::SendStatus::Disconnected:
      decrement_saturating(counters_->queued_chunks);
      return;
  }
}

void LiveSampleSender::add_dropped(std::uint64_t count) {
  counters_->dropped_chunks.fetch_add(count);
}

std::pair<LiveSampleSender, LiveSampleReceiver> new_live_sample_channel(std::size_t capacity) {
  // Adjusted before both uses, so the receiver reports the capacity the channel was really made
  // with.
  capacity = std::max<std::size_t>(capacity, 1);
  auto [sender, receiver] = util::make_bounded_channel<SampleChunk>(capacity);
  auto counters = std::make_shared<LiveSampleCounters>();
  return {LiveSampleSender(std::move(sender), counters),
          LiveSampleReceiver(std::move(receiver), counters, capacity)};
}

}  // namespace kelo::dictation
