// The one offline recognizer of the server: created from its settings after the library's version
// was checked against the layout we write, then shared by every decoding worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sherpa_server/recognizer_config.h"
#include "sherpa_server/request_assembler.h"
#include "util/result.h"

namespace kelo::sherpa_server {

// An error text when the loaded library is not the release the configuration layout is written
// for (a wrong layout crashes inside the library).
util::Result<std::string> checked_library_version();

// What a decode answers when it could not run: the library's JSON of an empty result.
extern const std::string kEmptyResultJson;

class Recognizer {
 public:
  // Loads the model. Fails with "Error in recognizer config" when the library refuses the
  // configuration, or with the library's exception text.
  static util::Result<std::unique_ptr<Recognizer>> create(RecognizerSettings settings);
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // The library's JSON result of one utterance, at any rate (converted to the model's first). The
  // request's samples are freed as soon as the library holds its copy. Safe from several threads
  // at once; throws what the library throws.
  std::string decode(AudioRequest request) const;

 private:
  Recognizer(const SherpaOnnxOfflineRecognizer* handle, std::int32_t sample_rate)
      : handle_(handle), sample_rate_(sample_rate) {}
  const SherpaOnnxOfflineRecognizer* handle_;
  std::int32_t sample_rate_;  // what the library expects; it would convert any other itself
};

}  // namespace kelo::sherpa_server
