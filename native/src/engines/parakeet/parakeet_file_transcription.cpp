/*
 * Turns a recorded WAV file into text by streaming its samples to the resident server and waiting
 * for one reply. The checks run from the server start through the file's format and length to the
 * port, and nothing is sent until all of them pass. The upload announces the frame count first,
 * then sends the samples as floats in full messages with a shorter last one. The session
 * generation ties the call together: connecting, sending and waiting all ask the same test whether
 * the dictation is still current.
 */
#include "engines/parakeet/parakeet_file_transcription.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "engines/parakeet/parakeet_client.h"
#include "engines/parakeet/parakeet_server.h"
#include "engines/support/engine_state.h"
#include "util/wav_pcm16.h"

namespace kelo::engines {
namespace {

using Clock = std::chrono::steady_clock;
// A frame is sent as four bytes, so 2^29 frames would make 2^31 bytes, one more than a signed
// 32-bit length can hold.
constexpr std::uint64_t kMaxFrames = std::uint64_t{1} << 29;

std::string parakeet_utterance_limit_text(std::uint64_t frames, unsigned max_utterance_secs) {
  // Milliseconds rounded up, so a recording just over the limit never reads as the limit itself.
  const std::uint64_t ms = (frames * 1000 + kParakeetSampleRate - 1) / kParakeetSampleRate;
  std::string fraction = std::to_string(ms % 1000);
  // Pads the thousandths to three digits: 19,200,001 frames at 16 kHz round up to 1,200,001 ms,
  // whose remainder "1" becomes "001" and reads "1200.001 s".
  fraction.insert(0, 3 - fraction.size(), '0');
  std::string limit = std::to_string(max_utterance_secs) + " s";
  // Minutes are added just for whole ones: 1200 gives "1200 s (20 min)", while 90 stays "90 s".
  if (max_utterance_secs >= 60 && max_utterance_secs % 60 == 0) {
    limit += " (" + std::to_string(max_utterance_secs / 60) + " min)";
  }
  return "Recording is too long for the local Parakeet server: " + std::to_string(ms / 1000) + "." +
         fraction + " s, while it accepts at most " + limit;
}

}  // namespace

std::chrono::seconds parakeet_file_reply_timeout(std::uint64_t frames,
                                                 const ParakeetEngineConfig& config) {
  // At 16 kHz this allows half a second per second of audio, on top of the base. With the default
  // limits, ten minutes (9,600,000 frames) give 300 + 30 = 330 s, and twenty minutes would give
  // 600, are capped at 330 and end at 360 s.
  return config.file_reply_base +
         std::chrono::seconds(std::min(frames / 32000, config.file_reply_extra_cap_secs));
}

util::Result<std::string> transcribe_wav_with_parakeet(core::AppHandle& handle,
                                                       const std::filesystem::path& wav_path,
                                                       std::string_view /*language*/,
                                                       std::string_view /*dictionary*/,
                                                       std::uint64_t session_generation,
                                                       const ParakeetEngineConfig& config) {
  if (auto ensured = ensure_parakeet_server(handle, config); !ensured) {
    return util::fail("Parakeet server is not running and failed to start: " + ensured.error());
  }
  auto wav = util::WavPcm16Reader::open(wav_path);
  if (!wav) return util::fail("Failed to open WAV file: " + wav.error());
  if (config.after_wav_open) config.after_wav_open(wav_path);
  const util::WavFormat format = wav->format();
  if (format.sample_rate != 16000 || format.channels != 1) {
    return util::fail("Unsupported WAV format: channels=" + std::to_string(format.channels) +
                      ", sample_rate=" + std::to_string(format.sample_rate));
  }
  if (!wav->is_pcm16()) {
    return util::fail(std::string("Unsupported WAV sample format: ") +
                      util::wav_sample_format_name(format.sample_format) + "/" +
                      std::to_string(format.bits_per_sample) + "-bit");
  }
  const std::uint64_t frames = wav->frames();
  // A recording without samples is a success with empty text, and no connection is opened for it.
  if (frames == 0) return std::string();
  if (frames >= kMaxFrames) return util::fail("WAV is too large for the Parakeet protocol");
  // The server drops a longer request mid-upload; say why before anything is sent.
  if (frames > std::uint64_t{config.max_utterance_secs} * kParakeetSampleRate) {
    return util::fail(parakeet_utterance_limit_text(frames, config.max_utterance_secs));
  }

  const auto state = handle.try_state<EngineState>();
  if (!state) return util::fail("Application state is unavailable");
  // Read once: a server replaced meanwhile is not followed to its new port.
  const std::uint16_t port = state->parakeet_port.load();
  // 0 means the server was stopped between the start and here; nothing of ours listens there.
  if (port == 0) return util::fail("Parakeet server port is unavailable");
  // Looks the state up afresh on each call, so the loss of the application state counts as a
  // cancellation, just like a newer session.
  const auto cancelled = [&] {
    const auto current = handle.try_state<EngineState>();
    return !current || !is_current_session(*current, session_generation);
  };

  // Each attempt has the client's connect and handshake limits, so a peer that accepts TCP and
  // never answers cannot hold the final transcription.
  const auto first_try = Clock::now();
  bool notified = false;
  std::optional<ParakeetSocket> socket;
  for (;;) {
    auto opened = ParakeetSocket::open(port, config.client.socket, cancelled);
    if (opened) {
      socket.emplace(std::move(*opened));
      break;
    }
    // Asked before the time limit, so a dictation given up during the attempt is reported as
    // cancelled and not as a connection timeout.
    if (cancelled()) return util::fail(std::string(kParakeetCancelledText));
    // The limit is tested after a failed attempt, so an attempt that begins just inside it still
    // runs to its own end.
    if (Clock::now() - first_try >= config.file_connect_timeout) {
      return util::fail("Parakeet server connection timeout: " + opened.error());
    }
    if (!notified) {
      // Set before the emit, so a notice that throws is not tried again on the next round.
      notified = true;
      try {
        handle.emit("recording-state", "notice:loading-model");
      } catch (...) {
        // The notice is a courtesy; the transcription goes on without it.
      }
    }
    std::this_thread::sleep_for(config.file_connect_pause);
  }

  // The whole upload has one deadline, as long as the reply may take: a server that takes a few
  // bytes now and then, each message within the write time-out, cannot hold the recording.
  const std::string timed_out =
      "Parakeet transcription timed out for " + std::to_string(frames) + " samples";
  const auto upload_deadline = Clock::now() + parakeet_file_reply_timeout(frames, config);
  const auto give_up = [&] { return cancelled() || Clock::now() >= upload_deadline; };
  // `give_up` joins two reasons, and a send stopped by either comes back with the same cancelled
  // text. Asking `cancelled` once more tells them apart: if the session is still current, the
  // upload deadline must have ended the send.
  const auto send_failure = [&](std::string_view what, const std::string& error) {
    if (error == kParakeetCancelledText && !cancelled()) return util::fail(timed_out);
    return parakeet_send_failure(what, error);
  };
  // Each send asks `give_up` before its message and while the server takes no more.
  const auto header = parakeet_audio_header(frames);
  if (auto sent = socket->send_binary(header.data(), header.size(), give_up); !sent) {
    return send_failure("Failed to send Parakeet audio header: ", sent.error());
  }
  std::vector<std::int16_t> samples(kParakeetSamplesPerMessage);
  std::string message;
  message.reserve(kParakeetSamplesPerMessage * 4);
  std::uint64_t bytes_sent = 0;
  for (;;) {
    // A read may return fewer samples than asked for, so the message is filled over several reads.
    // With 16,384 samples per message and 10,000 already in it, the next read asks for 6,384. Room
    // is never zero here, because a full message is sent and cleared below; a zero-length read
    // would look like the end of the file.
    const std::size_t room = kParakeetSamplesPerMessage - message.size() / 4;
    auto got = wav->read(std::span(samples).first(room));
    if (!got) return util::fail("Failed to read WAV samples: " + got.error());
    if (*got == 0) break;
    for (std::size_t i = 0; i < *got; ++i) {
      // Scales 16-bit values to the range from -1.0 up to just below 1.0: -32768 becomes -1.0 and
      // 16384 becomes 0.5.
      append_parakeet_sample(message, static_cast<float>(samples[i]) * (1.0F / 32768.0F));
    }
    if (message.size() == kParakeetSamplesPerMessage * 4) {
      if (auto sent = socket->send_binary(message.data(), message.size(), give_up); !sent) {
        return send_failure("Failed to send Parakeet audio chunk: ", sent.error());
      }
      bytes_sent += message.size();
      message.clear();
    }
  }
  if (!message.empty()) {
    if (auto sent = socket->send_binary(message.data(), message.size(), give_up); !sent) {
      return send_failure("Failed to send final Parakeet audio chunk: ", sent.error());
    }
    bytes_sent += message.size();
  }
  // The header has already promised this many frames, so a file that shrank or grew after it was
  // opened ends in an error instead of a wait for a reply to a request of the wrong length.
  if (bytes_sent != frames * 4) {
    return util::fail("WAV length changed while reading: expected " + std::to_string(frames * 4) +
                      " bytes, sent " + std::to_string(bytes_sent));
  }

  // The reply gets a fresh deadline of the same length as the upload's, so a slow upload takes
  // nothing from the time for recognition. Waiting uses `cancelled` and not `give_up`, whose
  // upload deadline may pass meanwhile.
  const auto deadline = Clock::now() + parakeet_file_reply_timeout(frames, config);
  const auto wait = await_parakeet_reply(*socket, deadline, cancelled);
  using Kind = ParakeetReplyWait::Kind;
  switch (wait.kind) {
    case Kind::Reply:
      // The reply text is already held in `wait`, so the connection can be closed before the text
      // is parsed, and a parse error leaves no open request behind.
      close_parakeet_socket(*socket, config.client.close_wait);
      socket->close();
      return parse_parakeet_reply(wait.text);
    case Kind::Cancelled:
      return util::fail("Parakeet request was cancelled");
    case Kind::TimedOut:
      return util::fail(timed_out);
    case Kind::PingFailed:
      return util::fail("Failed to answer Parakeet ping: " + wait.text);
    case Kind::Closed:
      return util::fail("Parakeet server closed before returning a result: " + wait.text);
    case Kind::Unexpected:
      return util::fail("Unexpected binary message from Parakeet server");
    case Kind::Failed:
      break;
  }
  return util::fail("Failed to read transcription response: " + wait.text);
}

}  // namespace kelo::engines
