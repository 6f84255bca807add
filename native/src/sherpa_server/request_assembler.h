// One connection's requests as they arrive. Binary messages form one byte stream per utterance:
// a little-endian 32-bit sample rate and byte count (both in the utterance's first message), then
// the float32 samples, split anywhere. The samples go straight into one buffer sized from the
// header, so an utterance is never held twice. Pure: bytes in, a decision out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelo::sherpa_server {

// A WebSocket close the server sends: its code and reason.
struct CloseOrder {
  std::uint16_t code = 1000;
  std::string reason;
  bool operator==(const CloseOrder&) const = default;
};

struct AudioRequest {
  std::int32_t sample_rate = 0;
  std::unique_ptr<float[]> samples;
  std::size_t count = 0;  // samples
};

class RequestAssembler {
 public:
  enum class Step { NeedMore, Complete, Refuse };
  struct Outcome {
    Step step = Step::NeedMore;
    CloseOrder close;  // for Refuse
  };

  explicit RequestAssembler(float max_utterance_seconds) : max_seconds_(max_utterance_seconds) {}

  // One piece of a binary message; `message_ends` when nothing of that message follows. An
  // utterance is complete only with the end of the message that holds its last byte. Once it has
  // refused, the assembler refuses every later piece with the same close.
  Outcome feed(std::span<const std::byte> piece, bool message_ends);

  // The request after Complete; the assembler then waits for the next header.
  AudioRequest take();

  // How many samples of the current utterance have arrived (for tests and benchmarks).
  std::size_t samples_received() const { return received_bytes_ / sizeof(float); }

 private:
  Outcome refuse(std::uint16_t code, std::string reason);
  Outcome read_header_from(std::span<const std::byte>& piece, bool message_ends);

  float max_seconds_;
  enum class Phase { Header, Samples, MessageTail } phase_ = Phase::Header;
  std::byte header_[8] = {};
  std::size_t header_bytes_ = 0;
  AudioRequest current_;
  std::size_t expected_bytes_ = 0;
  std::size_t received_bytes_ = 0;
  bool complete_ = false;
  std::optional<CloseOrder> refused_;
};

// The close for a text message: "Done" ends the session, any other text is refused.
CloseOrder close_for_text_message(std::string_view text);

// A close reason fits a close frame: at most 123 bytes, cut at a character boundary.
std::string fit_close_reason(std::string reason);

}  // namespace kelo::sherpa_server
