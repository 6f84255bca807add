// The live run against the fake sherpa-onnx-like server started by the real server lifecycle: the
// pieces go over a real WebSocket, and a server that dies mid-run is restarted once, not twice.
#include <gtest/gtest.h>

#include <limits>

#include "engines/parakeet/streaming_session.h"
#include "parakeet_fixture.h"
#include "support/scripted_detector.h"

namespace kelo::testing {
namespace {

class StreamingServerTest : public ParakeetEngineTest {
 protected:
  engines::StreamingResult run_utterances(std::size_t utterances, std::vector<std::string>* typed) {
    std::vector<float> script;
    for (std::size_t u = 0; u < utterances; ++u) {
      script.insert(script.end(), 10, 0.9f);
      script.insert(script.end(), 14, 0.1f);
    }
    struct Source final : engines::LiveSampleSource {
      std::size_t left = 0;
      util::Received<std::vector<float>> recv_for(std::chrono::milliseconds) override {
        if (left == 0) return {util::RecvStatus::Closed, std::nullopt};
        --left;
        return {util::RecvStatus::Received, std::vector<float>(512, 0.01f)};
      }
      util::Received<std::vector<float>> try_recv() override {
        return {util::RecvStatus::Empty, std::nullopt};
      }
      std::uint64_t dropped_chunks() const override { return 0; }
      std::uint64_t queued_chunks() const override { return 0; }
      std::size_t capacity() const override { return 256; }
    } source;
    source.left = script.size();
    engines::StreamingRunOptions options;
    options.vad.detector = scripted_detectors(script);
    options.limits.min_preview_samples = std::numeric_limits<std::uint64_t>::max();
    options.client.close_wait = std::chrono::milliseconds(300);
    options.decode.ensure_server = [this](core::AppHandle& app) {
      return engines::ensure_parakeet_server(app, config);
    };
    options.decode.type_text = [typed](std::string_view text, engines::LiveTypingMode) {
      typed->emplace_back(text);
    };
    return engines::run_parakeet_streaming_session(
        *handle, generation.load(), source, std::make_shared<std::atomic<bool>>(false), options);
  }
};

TEST_F(StreamingServerTest, PiecesAreDecodedOverTheServerConnection) {
  install_server({"--text", "hello there"});
  std::vector<std::string> typed;
  const auto result = run_utterances(2, &typed);
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(result.text, "hello there hello there");
  EXPECT_EQ(typed, (std::vector<std::string>{"hello there", "hello there hello there"}));
  EXPECT_EQ(result.stats.decodes, 2u);
  EXPECT_EQ(result.stats.socket_connects, 1u);  // one connection kept across the pieces
  EXPECT_EQ(result.stats.recoveries, 0u);
  // Both requests carried a whole utterance: 24 windows of 512 samples (the second with no
  // pre-roll, since the silence that ended the first belongs to it).
  const auto lines = read_lines(record);
  std::size_t requests = 0;
  for (const auto& line : lines) {
    if (line.find("request rate=16000 bytes=" + std::to_string(24 * 512 * 4)) == 0) ++requests;
  }
  EXPECT_EQ(requests, 2u) << ::testing::PrintToString(lines);
}

TEST_F(StreamingServerTest, ADyingServerIsRestartedOncePerRun) {
  // Every server of this install exits as its third request arrives (its warm-up is the first).
  install_server({"--text", "piece", "--crash-after", "3"});
  std::vector<std::string> typed;
  const auto result = run_utterances(3, &typed);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.stats.recoveries, 1u);
  EXPECT_EQ(result.text, "piece piece");
  EXPECT_EQ(result.stats.decodes, 2u);
  EXPECT_GE(result.stats.socket_connects, 2u);
  const std::string log = wait_for_log("restarting resident server once");
  EXPECT_NE(log.find("Parakeet streaming decode failed; restarting resident server once: "),
            std::string::npos);
}

}  // namespace
}  // namespace kelo::testing
