/*
 * Transcribes a recorded WAV on this machine, choosing the engine by model name. The Parakeet name
 * goes to the configured transcriber in a blocking job. Any other name first tries the resident
 * Whisper server over loopback HTTP when EngineState holds a non-zero port, and runs the sidecar
 * in a blocking job when there is no port or that request fails. The caller waits until one of
 * them has finished. A failed resident request is only logged, because the sidecar's outcome
 * replaces it.
 */
#include "engines/local_transcription.h"

#include <fstream>
#include <iterator>
#include <optional>

#include "diagnostics/logger.h"
#include "engines/parakeet/parakeet_file_transcription.h"
#include "engines/support/engine_state.h"
#include "engines/whisper/whisper_sidecar.h"
#include "net/http_client.h"
#include "net/http_status.h"
#include "util/json_text_reader.h"
#include "util/os_error.h"
#include "util/text_util.h"
#include "util/utf8_lossy.h"

namespace kelo::engines {
namespace fs = std::filesystem;

namespace {

util::Result<std::shared_ptr<const std::string>> read_whole_file(const fs::path& path) {
  // Opening a stream need not set errno, so it is cleared first; otherwise a stale code from an
  // earlier call could be reported. With no code set, a failed open reads as ENOENT.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::fail(util::os_error_text(errno != 0 ? errno : ENOENT));
  auto bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(in),
                                             std::istreambuf_iterator<char>());
  if (in.bad()) return util::fail(util::os_error_text(errno != 0 ? errno : EIO));
  return std::shared_ptr<const std::string>(std::move(bytes));
}

// "a string", "an object"... for the value that starts at the reader's place.
std::string_view json_type_name(int first) {
  switch (first) {
    case '{':
      return "an object";
    case '[':
      return "an array";
    case '"':
      return "a string";
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
    // Reached only after the reply has parsed as one JSON value, so what remains here is a digit
    // or a minus sign.
    default:
      return "a number";
  }
}

// The reply: one JSON value (nesting limited) whose string member "text" is the result. A reply of
// another shape is described by its type and size, never quoted: it may be huge or deeply nested.
util::Result<std::string> read_inference_reply(std::string_view body) {
  util::JsonTextReader reader(body);
  reader.skip_whitespace();
  const int first = reader.peek();
  std::optional<std::string> text;
  util::Status read;
  if (first == '{') {
    reader.advance();
    read =
        reader.read_members([&](const std::string& key, std::size_t, std::size_t) -> util::Status {
          reader.skip_whitespace();
          if (key == "text" && reader.peek() == '"') {
            std::string value;
            if (auto st = reader.read_string(value); !st) return st;
            text = std::move(value);  // a later "text" wins, as in any JSON object reader
            return {};
          }
          // A later "text" that is not a string clears the earlier one: {"text":"a","text":5} ends
          // without a result and is reported as "an object of 21 bytes".
          if (key == "text") text.reset();
          return reader.skip_value(1);
        });
  } else {
    // Other shapes are still read to their end, so malformed JSON gets a parse error and only
    // well-formed JSON gets the unexpected-format error below.
    read = reader.skip_value();
  }
  if (read) {
    reader.skip_whitespace();
    // Checked only after a good read, so an earlier parse error is kept. A second value after the
    // first makes the whole reply fail, even when "text" was found.
    if (!reader.at_end()) read = util::fail(reader.error_here("trailing characters"));
  }
  if (!read) return util::fail("Failed to parse Whisper server response: " + read.error());
  if (text) return std::move(*text);
  return util::fail(
      "Unexpected Whisper server response format: " + std::string(json_type_name(first)) + " of " +
      std::to_string(body.size()) + " bytes");
}

}  // namespace

ParakeetFileTranscriber default_parakeet_file_transcriber() {
  return [](core::AppHandle& handle, const fs::path& wav, std::string_view language,
            std::string_view dictionary, std::uint64_t generation) {
    return transcribe_wav_with_parakeet(handle, wav, language, dictionary, generation);
  };
}

util::Result<std::string> request_resident_whisper(std::uint16_t port, const fs::path& wav_path,
                                                   std::string_view language,
                                                   std::string_view dictionary,
                                                   std::chrono::milliseconds timeout) {
  net::HttpClientConfig client_config;
  client_config.total_timeout = timeout;
  // Recorded speech goes straight to our own loopback server, never through a proxy.
  client_config.proxy_mode = net::ProxyMode::kNone;
  auto client = net::HttpClient::build(client_config);
  if (!client) return util::fail("Failed to build HTTP client: " + client.error());

  auto wav = read_whole_file(wav_path);
  if (!wav) return util::fail("Failed to read WAV file: " + wav.error());
  auto file_part = net::MultipartPart::file("file", *wav, "audio.wav", "audio/wav");
  if (!file_part) return util::fail("Failed to set MIME type: " + file_part.error());

  const std::string sent_language = whisper_language_argument(language);
  // The prompt is built from the mapped language, not the caller's raw one, so it agrees with the
  // "language" field sent beside it.
  const std::string prompt = whisper_dictation_prompt(sent_language, dictionary);
  net::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/inference";
  request.form.push_back(std::move(*file_part));
  request.form.push_back(net::MultipartPart::text("language", sent_language));
  // read_inference_reply accepts only a JSON object with a string "text", so this format and that
  // reader must change together.
  request.form.push_back(net::MultipartPart::text("response_format", "json"));
  request.form.push_back(net::MultipartPart::text("temperature", "0.0"));
  if (!prompt.empty()) request.form.push_back(net::MultipartPart::text("prompt", prompt));

  auto response = (*client)->send(request);
  if (!response) return util::fail("Whisper server request failed: " + response.error());
  if (!response->is_success()) {
    auto body = response->text();
    // If the error body cannot be read either, the status is still reported, with an empty text
    // quoted after it.
    return util::fail("Whisper server error (" + net::status_text(response->status) +
                      "): " + util::quote_outside_text(body ? std::move(*body) : std::string()));
  }
  auto body = response->text();
  if (!body) return util::fail("Failed to parse Whisper server response: " + body.error());
  // Invalid UTF-8 is repaired before parsing, so the byte count in a format error is that of the
  // repaired text.
  auto text = read_inference_reply(util::to_valid_utf8(*body));
  if (!text) return util::fail(text.error());
  // A "text" of blanks alone becomes an empty string and still counts as success, so it does not
  // start the sidecar.
  return std::string(util::trim_white_space(*text));
}

util::Result<std::string> transcribe_locally(core::AppHandle& handle, std::string_view model_name,
                                             const fs::path& wav_path, std::string_view language,
                                             std::string_view dictionary,
                                             std::uint64_t session_generation,
                                             const LocalTranscriptionConfig& config) {
  const std::string model(model_name), lang(language), dict(dictionary);
  if (model_name == kParakeetModelName) {
    if (!config.parakeet) return util::fail("Local Parakeet engine is not available");
    // The job captures locals and parameters by reference, which holds only because this function
    // waits for it below; returning earlier would leave those references dangling.
    auto job = handle.runtime().spawn_blocking("Local ASR", [&] {
      return config.parakeet(handle, wav_path, lang, dict, session_generation);
    });
    auto result = job.wait();
    if (!result) return util::fail("Local ASR task failed: " + result.error());
    // Two results are nested: the outer one tells whether the job itself ran, the inner one is the
    // engine's own and is returned with its error text unchanged.
    return std::move(*result);
  }

  const auto state = handle.try_state<EngineState>();
  // Port 0 stands for no resident server, and a missing EngineState is treated the same way.
  const std::uint16_t port = state ? state->whisper_port.load() : 0;
  if (port != 0) {
    // The model name is not part of this request, so the server answers with whatever model it has
    // loaded. The call runs on the caller's thread and can take up to inference_timeout; the
    // sidecar then gets the same configuration, with the time already spent not deducted.
    auto text =
        request_resident_whisper(port, wav_path, lang, dict, config.whisper.inference_timeout);
    if (text) return text;
    diagnostics::log_warn("ASR", "Resident Whisper server request failed (" + text.error() +
                                     "), falling back to CLI sidecar");
  }
  auto job = handle.runtime().spawn_blocking("Local ASR", [&] {
    return transcribe_with_whisper_sidecar(handle, model, wav_path, lang, dict, config.whisper);
  });
  auto result = job.wait();
  if (!result) return util::fail("Local ASR task failed: " + result.error());
  return std::move(*result);
}

}  // namespace kelo::engines
