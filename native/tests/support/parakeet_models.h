// What the tests and benchmarks that start a Parakeet server (the fake program) share: the
// settings that choose local Parakeet on the CPU, and the model files pinned as they lie on disk.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "engines/parakeet/parakeet_engine_config.h"
#include "engines/support/model_verification.h"
#include "settings/settings.h"

namespace kelo::testing {

// The defaults with local Parakeet chosen, on the CPU.
inline settings::Settings local_parakeet_settings() {
  settings::Settings s = settings::default_settings();
  s.transcription_mode = "local";
  s.local_engine = "parakeet";
  s.local_acceleration = "cpu";
  return s;
}

// Pins the four model files of `config` as they lie in `models`, each by its size and SHA-256, so
// the small stand-ins a test writes there pass the engine's checks; `url_base` + the name is each
// one's download location. A missing file is pinned as empty, which its check then refuses.
inline void pin_parakeet_model_files(engines::ParakeetEngineConfig& config,
                                     const std::filesystem::path& models,
                                     const std::string& url_base = "") {
  config.model_files.clear();
  for (const char* name : {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"}) {
    const std::filesystem::path path = models / name;
    auto digest = engines::sha256_file_hex(path);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    config.model_files.push_back({name, url_base.empty() ? "" : url_base + name,
                                  digest ? *digest : std::string(), ec ? 0 : size});
  }
}

}  // namespace kelo::testing
