/*
 * Turns the pieces of binary WebSocket messages into audio requests, or into the close that ends
 * the session. feed first gathers the 8 header bytes, which set the sample rate and size the
 * buffer, then copies samples into it until the promised count is reached and the message ends.
 * After a Complete outcome the caller has to call take before feeding again. A refusal is kept and
 * answers later feeds as well.
 */
#include "sherpa_server/request_assembler.h"

#include <bit>
#include <cstring>
#include <new>
#include <sstream>

namespace kelo::sherpa_server {

static_assert(std::endian::native == std::endian::little,
              "samples are stored as they arrive, little-endian");

namespace {

constexpr std::uint16_t kNormal = 1000;
constexpr std::uint16_t kInvalidPayload = 1007;
constexpr std::uint16_t kTooBig = 1009;
constexpr std::uint16_t kInternalError = 1011;
// A control frame carries at most 125 bytes, and the close code uses two of them.
constexpr std::size_t kMaxCloseReason = 123;
// The library resamples any other rate to the model's, with tables that grow with the rate: a
// rate in the billions would take gigabytes for one sample.
constexpr std::int32_t kMaxSampleRate = 192000;

std::int32_t le32(const std::byte* p) {
  std::int32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Numbers as the upstream server writes them into this reason (a stream's default float form).
std::string too_large_reason(float max_seconds, std::int32_t bytes, std::int32_t rate) {
  // Whole samples over the rate: 20,000,000 bytes at 16000 Hz are 5,000,000 samples, or 312.5
  // seconds.
  const float duration =
      static_cast<float>(static_cast<double>(bytes / 4) / static_cast<double>(rate));
  std::ostringstream os;
  os << "Max utterance length is configured to " << max_seconds << " seconds, received length is "
     << duration << " seconds. Payload is too large!";
  return os.str();
}

}  // namespace

RequestAssembler::Outcome RequestAssembler::refuse(std::uint16_t code, std::string reason) {
  // The buffer goes with the request: what was read of it must never be written again.
  current_ = AudioRequest{};
  expected_bytes_ = 0;
  received_bytes_ = 0;
  refused_ = CloseOrder{code, fit_close_reason(std::move(reason))};
  return Outcome{Step::Refuse, *refused_};
}

RequestAssembler::Outcome RequestAssembler::read_header_from(std::span<const std::byte>& piece,
                                                             bool message_ends) {
  // Takes only what the header still lacks: after a first piece of 5 bytes, the next gives 3, and
  // the rest stays in piece for feed to read as samples.
  const std::size_t take = std::min(piece.size(), sizeof header_ - header_bytes_);
  std::memcpy(header_ + header_bytes_, piece.data(), take);
  header_bytes_ += take;
  piece = piece.subspan(take);
  if (header_bytes_ < sizeof header_) {
    if (message_ends) return refuse(kNormal, "Payload is too short");
    return Outcome{};
  }
  const std::int32_t rate = le32(header_);
  const std::int32_t bytes = le32(header_ + 4);
  // Reset here because take does not do it, so the next utterance's header starts at byte 0.
  header_bytes_ = 0;
  // Worked out in double, so a large rate cannot overflow; 300 seconds at 16000 Hz allow
  // 19,200,000 bytes.
  const double max_bytes = static_cast<double>(max_seconds_) * rate * sizeof(float);
  if (static_cast<double>(bytes) > max_bytes) {
    return refuse(kTooBig, too_large_reason(max_seconds_, bytes, rate));
  }
  if (bytes < 0 || bytes % 4 != 0) {
    return refuse(kInvalidPayload, "Invalid payload size " + std::to_string(bytes) +
                                       ": not a whole number of float32 samples");
  }
  if (rate <= 0 || rate > kMaxSampleRate) {
    return refuse(kInvalidPayload, "Invalid sample rate " + std::to_string(rate) +
                                       ": not between 1 and " + std::to_string(kMaxSampleRate) +
                                       " Hz");
  }
  current_ = AudioRequest{};
  current_.sample_rate = rate;
  current_.count = static_cast<std::size_t>(bytes) / sizeof(float);
  try {
    // Left uninitialised to spare a pass over the buffer: an utterance is complete only once
    // arriving bytes have covered it all.
    current_.samples = std::make_unique_for_overwrite<float[]>(current_.count);
  } catch (const std::bad_alloc&) {
    return refuse(kInternalError, "Not enough memory for the payload");
  }
  expected_bytes_ = static_cast<std::size_t>(bytes);
  received_bytes_ = 0;
  phase_ = Phase::Samples;
  return Outcome{};
}

RequestAssembler::Outcome RequestAssembler::feed(std::span<const std::byte> piece,
                                                 bool message_ends) {
  if (refused_) return Outcome{Step::Refuse, *refused_};
  if (complete_) return refuse(kInternalError, "The previous request was not taken");
  if (phase_ == Phase::Header) {
    const Outcome header = read_header_from(piece, message_ends);
    // Still in Header means more header bytes are to come; otherwise piece now starts at the first
    // sample.
    if (header.step == Step::Refuse || phase_ == Phase::Header) return header;
  }
  const std::size_t room = expected_bytes_ - received_bytes_;
  if (piece.size() > room) {
    return refuse(kInvalidPayload, "Payload is longer than its header says: more than " +
                                       std::to_string(expected_bytes_) + " bytes");
  }
  if (!piece.empty()) {
    std::memcpy(reinterpret_cast<std::byte*>(current_.samples.get()) + received_bytes_,
                piece.data(), piece.size());
    received_bytes_ += piece.size();
  }
  if (received_bytes_ < expected_bytes_) return Outcome{};
  phase_ = Phase::MessageTail;
  // The samples are in, but the message may go on: an empty last piece completes it, while one
  // more byte finds no room and is refused.
  if (!message_ends) return Outcome{};
  complete_ = true;
  return Outcome{Step::Complete, {}};
}

AudioRequest RequestAssembler::take() {
  AudioRequest out = std::move(current_);
  // Moving empties only the pointer; the rate and count would stay behind in current_.
  current_ = AudioRequest{};
  phase_ = Phase::Header;
  expected_bytes_ = 0;
  received_bytes_ = 0;
  complete_ = false;
  return out;
}

CloseOrder close_for_text_message(std::string_view text) {
  if (text == "Done") return CloseOrder{kNormal, "Done"};
  return CloseOrder{kNormal, fit_close_reason("Invalid payload: " + std::string(text))};
}

std::string fit_close_reason(std::string reason) {
  if (reason.size() <= kMaxCloseReason) return reason;
  // reason[123] exists, as the text is longer than that. If it is the second byte of a character
  // starting at 122, the cut moves to 122.
  std::size_t cut = kMaxCloseReason;
  // Step back over continuation bytes, so the cut falls before a character's first byte.
  while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  reason.resize(cut);
  return reason;
}

}  // namespace kelo::sherpa_server
