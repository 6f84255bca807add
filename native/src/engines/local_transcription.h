// The one entry point that turns a recorded WAV file into text on this machine: Parakeet for
// "parakeet-v3"; for any other model the resident whisper.cpp server when one is published, with
// the one-shot run as the fall-back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "engines/whisper/whisper_engine_config.h"
#include "util/result.h"

namespace kelo::engines {

inline constexpr std::string_view kParakeetModelName = "parakeet-v3";

// The Parakeet file transcription (handle, wav, language, dictionary, session generation); provided
// by the Parakeet engine.
using ParakeetFileTranscriber =
    std::function<util::Result<std::string>(core::AppHandle&, const std::filesystem::path&,
                                            std::string_view, std::string_view, std::uint64_t)>;

// The product's Parakeet file transcription (transcribe_wav_with_parakeet with its configuration).
ParakeetFileTranscriber default_parakeet_file_transcriber();

struct LocalTranscriptionConfig {
  WhisperEngineConfig whisper = default_whisper_engine_config();
  ParakeetFileTranscriber parakeet = default_parakeet_file_transcriber();
};

// Blocking on the caller's task; the one-shot run and Parakeet go to the blocking pool.
util::Result<std::string> transcribe_locally(
    core::AppHandle& handle, std::string_view model_name, const std::filesystem::path& wav_path,
    std::string_view language, std::string_view dictionary, std::uint64_t session_generation,
    const LocalTranscriptionConfig& config = LocalTranscriptionConfig{});

// POST "/inference" to 127.0.0.1:port (never through a proxy); the trimmed "text" of the reply.
util::Result<std::string> request_resident_whisper(
    std::uint16_t port, const std::filesystem::path& wav_path, std::string_view language,
    std::string_view dictionary, std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace kelo::engines
