// The live sample channel: every resampled chunk of a recording (16 kHz mono floats, never empty)
// offered to the live streaming worker through a bounded queue that the recorder never waits on.
// Two counters shared by both ends tell how much audio was lost: `dropped_chunks` (offers refused
// by a full channel, plus the capture-queue overflows added at the end of the recording) and
// `queued_chunks` (offered and not yet taken). One producer, one consumer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "util/bounded_channel.h"

namespace kelo::dictation {

inline constexpr std::size_t kLiveSampleChannelCapacity = 256;

using SampleChunk = std::vector<float>;

struct LiveSampleCounters {
  std::atomic<std::uint64_t> dropped_chunks{0};
  std::atomic<std::uint64_t> queued_chunks{0};
};

// Subtracts 1 unless the counter is already 0.
void decrement_saturating(std::atomic<std::uint64_t>& counter);

class LiveSampleSender {
 public:
  LiveSampleSender(util::Sender<SampleChunk> sender, std::shared_ptr<LiveSampleCounters> counters)
      : sender_(std::move(sender)), counters_(std::move(counters)) {}

  // Never blocks: a full channel costs the chunk (counted), a gone receiver discards it uncounted.
  void offer(SampleChunk chunk);
  void add_dropped(std::uint64_t count);
  std::uint64_t dropped_chunks() const { return counters_->dropped_chunks.load(); }
  std::uint64_t queued_chunks() const { return counters_->queued_chunks.load(); }

 private:
  util::Sender<SampleChunk> sender_;
  std::shared_ptr<LiveSampleCounters> counters_;
};

class LiveSampleReceiver {
 public:
  LiveSampleReceiver(util::Receiver<SampleChunk> receiver,
                     std::shared_ptr<LiveSampleCounters> counters, std::size_t capacity)
      : receiver_(std::move(receiver)), counters_(std::move(counters)), capacity_(capacity) {}

  // The next chunk, waiting at most `timeout`; Closed once the recorder has ended and every queued
  // chunk was taken. Every chunk handed out lowers `queued_chunks` by 1 (never below 0), so the
  // consumer does not count itself.
  template <typename Rep, typename Period>
  util::Received<SampleChunk> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return counted(receiver_.recv_for(timeout));
  }
  util::Received<SampleChunk> try_recv() { return counted(receiver_.try_recv()); }

  std::uint64_t dropped_chunks() const { return counters_->dropped_chunks.load(); }
  std::uint64_t queued_chunks() const { return counters_->queued_chunks.load(); }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  util::Received<SampleChunk> counted(util::Received<SampleChunk> received) {
    if (received.ok()) decrement_saturating(counters_->queued_chunks);
    return received;
  }

  util::Receiver<SampleChunk> receiver_;
  std::shared_ptr<LiveSampleCounters> counters_;
  std::size_t capacity_;
};

// A capacity of 0 is raised to 1.
std::pair<LiveSampleSender, LiveSampleReceiver> new_live_sample_channel(std::size_t capacity);

}  // namespace kelo::dictation
