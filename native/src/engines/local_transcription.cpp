#include "engines/local_transcription.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "diagnostics/logger.h"
#include "engines/parakeet/parakeet_file_transcription.h"
#include "engines/support/engine_state.h"
#include "engines/whisper/whisper_sidecar.h"
#include "net/http_client.h"
#include "net/http_status.h"
#include "util/os_error.h"
#include "util/text_util.h"

namespace kelo::engines {
namespace fs = std::filesystem;

namespace {

util::Result<std::shared_ptr<const std::string>> read_whole_file(const fs::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::fail(util::os_error_text(errno != 0 ? errno : ENOENT));
  auto bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(in),
                                             std::istreambuf_iterator<char>());
  if (in.bad()) return util::fail(util::os_error_text(errno != 0 ? errno : EIO));
  return std::shared_ptr<const std::string>(std::move(bytes));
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
  const std::string prompt = whisper_dictation_prompt(sent_language, dictionary);
  net::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/inference";
  request.form.push_back(std::move(*file_part));
  request.form.push_back(net::MultipartPart::text("language", sent_language));
  request.form.push_back(net::MultipartPart::text("response_format", "json"));
  request.form.push_back(net::MultipartPart::text("temperature", "0.0"));
  if (!prompt.empty()) request.form.push_back(net::MultipartPart::text("prompt", prompt));

  auto response = (*client)->send(request);
  if (!response) return util::fail("Whisper server request failed: " + response.error());
  if (!response->is_success()) {
    auto body = response->text();
    return util::fail("Whisper server error (" + net::status_text(response->status) +
                      "): " + (body ? *body : std::string()));
  }
  auto body = response->text();
  if (!body) return util::fail("Failed to parse Whisper server response: " + body.error());
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(*body);
  } catch (const nlohmann::json::exception& e) {
    return util::fail("Failed to parse Whisper server response: " + std::string(e.what()));
  }
  if (reply.is_object()) {
    auto text = reply.find("text");
    if (text != reply.end() && text->is_string()) {
      return std::string(util::trim_white_space(text->get_ref<const std::string&>()));
    }
  }
  return util::fail("Unexpected Whisper server response format: " + reply.dump());
}

util::Result<std::string> transcribe_locally(core::AppHandle& handle, std::string_view model_name,
                                             const fs::path& wav_path, std::string_view language,
                                             std::string_view dictionary,
                                             std::uint64_t session_generation,
                                             const LocalTranscriptionConfig& config) {
  const std::string model(model_name), lang(language), dict(dictionary);
  if (model_name == kParakeetModelName) {
    if (!config.parakeet) return util::fail("Local Parakeet engine is not available");
    auto job = handle.runtime().spawn_blocking("Local ASR", [&] {
      return config.parakeet(handle, wav_path, lang, dict, session_generation);
    });
    auto result = job.wait();
    if (!result) return util::fail("Local ASR task failed: " + result.error());
    return std::move(*result);
  }

  const auto state = handle.try_state<EngineState>();
  const std::uint16_t port = state ? state->whisper_port.load() : 0;
  if (port != 0) {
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
