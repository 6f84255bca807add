#include "sherpa_server/recognizer.h"

#include <exception>
#include <stdexcept>

namespace kelo::sherpa_server {

namespace {

struct StreamDeleter {
  void operator()(const SherpaOnnxOfflineStream* stream) const {
    SherpaOnnxDestroyOfflineStream(stream);
  }
};
struct JsonDeleter {
  void operator()(const char* json) const { SherpaOnnxDestroyOfflineStreamResultJson(json); }
};

}  // namespace

const std::string kEmptyResultJson =
    R"({"lang": "", "lang_probs": [], "emotion": "", "event": "", "text": "", "timestamps": [], )"
    R"("durations": [], "tokens":[], "ys_log_probs": [], "words": []})";

util::Result<std::string> checked_library_version() {
  const char* version = SherpaOnnxGetVersionStr();
  const std::string found = version != nullptr ? version : "";
  if (found != kSherpaOnnxVersion) {
    return util::fail("libsherpa-onnx-c-api.so is version " +
                      (found.empty() ? std::string("(unknown)") : found) +
                      "; this server is built for version " + std::string(kSherpaOnnxVersion));
  }
  return found;
}

util::Result<std::unique_ptr<Recognizer>> Recognizer::create(RecognizerSettings settings) {
  const RecognizerConfigStorage storage(std::move(settings));
  const SherpaOnnxOfflineRecognizer* handle = nullptr;
  try {
    handle = SherpaOnnxCreateOfflineRecognizer(storage.config());
  } catch (const std::exception& e) {
    return util::fail(std::string("Error in recognizer config: ") + e.what());
  } catch (...) {
    return util::fail("Error in recognizer config");
  }
  if (handle == nullptr) return util::fail("Error in recognizer config");
  return std::unique_ptr<Recognizer>(new Recognizer(handle));
}

Recognizer::~Recognizer() { SherpaOnnxDestroyOfflineRecognizer(handle_); }

std::string Recognizer::decode(std::int32_t sample_rate, const float* samples,
                               std::size_t count) const {
  const std::unique_ptr<const SherpaOnnxOfflineStream, StreamDeleter> stream(
      SherpaOnnxCreateOfflineStream(handle_));
  if (!stream) throw std::runtime_error("the library made no stream");
  SherpaOnnxAcceptWaveformOffline(stream.get(), sample_rate, samples,
                                  static_cast<std::int32_t>(count));
  SherpaOnnxDecodeOfflineStream(handle_, stream.get());
  const std::unique_ptr<const char, JsonDeleter> json(
      SherpaOnnxGetOfflineStreamResultAsJson(stream.get()));
  if (!json) throw std::runtime_error("the library gave no result");
  return std::string(json.get());
}

}  // namespace kelo::sherpa_server
