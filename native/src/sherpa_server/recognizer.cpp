/*
 * Wraps one loaded sherpa-onnx model and turns utterances into the library's JSON text. create
 * hands the settings to the library and keeps the handle it returns; decode then makes a stream of
 * its own per call, converts the audio to the model's rate if needed, and runs the stream against
 * the shared handle. Failures while loading come back as a Result, failures while decoding are
 * thrown.
 */
#include "sherpa_server/recognizer.h"

#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>

#include "sherpa_server/resampler.h"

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
  // A null version string is treated as empty and reported as (unknown), so it fails the
  // comparison like a wrong release.
  const std::string found = version != nullptr ? version : "";
  if (found != kSherpaOnnxVersion) {
    return util::fail("libsherpa-onnx-c-api.so is version " +
                      (found.empty() ? std::string("(unknown)") : found) +
                      "; this server is built for version " + std::string(kSherpaOnnxVersion));
  }
  return found;
}

util::Result<std::unique_ptr<Recognizer>> Recognizer::create(RecognizerSettings settings) {
  // Read first, because settings is moved from on the next line. The storage made there has to
  // outlive the create call, as the configuration points into it.
  const std::int32_t sample_rate = settings.sample_rate;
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
  return std::unique_ptr<Recognizer>(new Recognizer(handle, sample_rate));
}

Recognizer::~Recognizer() { SherpaOnnxDestroyOfflineRecognizer(handle_); }

std::string Recognizer::decode(AudioRequest request) const {
  const std::unique_ptr<const SherpaOnnxOfflineStream, StreamDeleter> stream(
      SherpaOnnxCreateOfflineStream(handle_));
  if (!stream) throw std::runtime_error("the library made no stream");
  std::vector<float> converted;
  const float* samples = request.samples.get();
  std::size_t count = request.count;
  if (request.sample_rate != sample_rate_ && count > 0) {
    converted = resample_utterance(samples, count, request.sample_rate, sample_rate_);
    request.samples.reset();
    samples = converted.data();
    count = converted.size();
  }
  // The C call takes a 32-bit count, so more than 2,147,483,647 samples would not survive the cast
  // below.
  if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::runtime_error("the utterance is too long for the library");
  }
  SherpaOnnxAcceptWaveformOffline(stream.get(), sample_rate_, samples,
                                  static_cast<std::int32_t>(count));
  // The library holds its own copy now.
  request.samples.reset();
  // Swapping with an empty vector gives the memory back before the decode; clear() would keep the
  // capacity.
  std::vector<float>().swap(converted);
  SherpaOnnxDecodeOfflineStream(handle_, stream.get());
  const std::unique_ptr<const char, JsonDeleter> json(
      SherpaOnnxGetOfflineStreamResultAsJson(stream.get()));
  if (!json) throw std::runtime_error("the library gave no result");
  // Copied out, because the deleter frees the library's text on return.
  return std::string(json.get());
}

}  // namespace kelo::sherpa_server
