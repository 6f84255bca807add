// Scripted stand-ins for a live Parakeet run's surroundings: the recorder's live sample channel
// (batches of chunks, then closed), the decoder (a reply per request, recorded), the server
// restart, and the typing (every call recorded). The managed state holds an EngineState whose
// session generation the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app_handle.h"
#include "engines/parakeet/streaming_session.h"
#include "engines/support/engine_state.h"
#include "support/log_capture.h"
#include "support/scripted_detector.h"
#include "util/runtime.h"

namespace kelo::testing {

// Each batch: its first chunk answers recv_for, the rest try_recv; then Empty until the next
// recv_for. After the last batch the channel reads as closed (or times out forever when
// `close_at_end` is false).
class ScriptedChannel final : public engines::LiveSampleSource {
 public:
  std::deque<std::vector<std::vector<float>>> batches;
  bool close_at_end = true;
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> depth{0};
  std::size_t capacity_value = 256;
  std::atomic<int> receives{0};
  std::function<void()> on_close;  // runs once, just before the channel first reads as closed

  util::Received<std::vector<float>> recv_for(std::chrono::milliseconds timeout) override {
    ++receives;
    current_.clear();
    if (batches.empty()) {
      if (close_at_end) return closed();
      std::this_thread::sleep_for(timeout);
      return {util::RecvStatus::TimedOut, std::nullopt};
    }
    current_.assign(batches.front().begin(), batches.front().end());
    batches.pop_front();
    return next();
  }
  util::Received<std::vector<float>> try_recv() override {
    if (!current_.empty()) return next();
    if (batches.empty() && close_at_end) return closed();
    return {util::RecvStatus::Empty, std::nullopt};
  }
  std::uint64_t dropped_chunks() const override { return dropped.load(); }
  std::uint64_t queued_chunks() const override { return depth.load(); }
  std::size_t capacity() const override { return capacity_value; }

 private:
  util::Received<std::vector<float>> next() {
    auto chunk = std::move(current_.front());
    current_.pop_front();
    return {util::RecvStatus::Received, std::move(chunk)};
  }
  util::Received<std::vector<float>> closed() {
    if (on_close) std::exchange(on_close, nullptr)();
    return {util::RecvStatus::Closed, std::nullopt};
  }
  std::deque<std::vector<float>> current_;
};

struct TypedCall {
  std::string text;
  engines::LiveTypingMode mode;
};

class StreamingRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_log_folder();
    runtime = std::make_shared<util::Runtime>();
    handle = std::make_unique<core::AppHandle>(runtime);
    state = std::make_shared<engines::EngineState>();
    state->current_session_generation = [this] { return generation.load(); };
    handle->manage(state);
    options.decode.request = [this](engines::ParakeetConnection& connection,
                                    std::span<const float> samples) -> util::Result<std::string> {
      std::lock_guard lock(mutex);
      requests.emplace_back(samples.begin(), samples.end());
      if (connection.socket_connects == 0) connection.socket_connects = 1;
      const std::size_t index = requests.size() - 1;
      return reply ? reply(index, samples) : util::Result<std::string>(std::string("text"));
    };
    options.decode.ensure_server = [this](core::AppHandle&) -> util::Status {
      ++ensures;
      if (ensure_error.empty()) return {};
      return util::fail(ensure_error);
    };
    options.decode.stop_server = [this](core::AppHandle&) { ++stops; };
    options.decode.type_text = [this](std::string_view text, engines::LiveTypingMode mode) {
      std::lock_guard lock(mutex);
      typed.push_back({std::string(text), mode});
    };
    options.vad.detector = scripted_detectors({}, detector_record);
  }

  void script_detector(std::vector<float> probabilities) {
    options.vad.detector = scripted_detectors(std::move(probabilities), detector_record);
  }

  engines::StreamingResult run(std::shared_ptr<std::atomic<bool>> stop = nullptr) {
    if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
    return engines::run_parakeet_streaming_session(*handle, generation.load(), channel, stop,
                                                   options);
  }

  std::shared_ptr<util::Runtime> runtime;
  std::unique_ptr<core::AppHandle> handle;
  std::shared_ptr<engines::EngineState> state;
  std::atomic<std::uint64_t> generation{7};
  std::shared_ptr<DetectorRecord> detector_record = std::make_shared<DetectorRecord>();
  ScriptedChannel channel;
  engines::StreamingRunOptions options;
  std::mutex mutex;
  std::vector<std::vector<float>> requests;
  std::vector<TypedCall> typed;
  std::function<util::Result<std::string>(std::size_t, std::span<const float>)> reply;
  std::atomic<int> ensures{0};
  std::atomic<int> stops{0};
  std::string ensure_error;
};

// `count` chunks of one 512-sample window each, sample values continuing from `next`.
inline std::vector<std::vector<float>> window_chunks(std::size_t count, float& next) {
  std::vector<std::vector<float>> chunks(count, std::vector<float>(512));
  for (auto& chunk : chunks) {
    for (float& sample : chunk) sample = next++;
  }
  return chunks;
}

}  // namespace kelo::testing
