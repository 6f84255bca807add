// A finished recording transcribed by the resident Parakeet server: the server ensured, the 16 kHz
// mono 16-bit WAV checked and streamed from the file in 64 KiB messages over one WebSocket request,
// the single reply awaited within a deadline that grows with the recording, the loading notice
// shown once while the server does not accept connections yet, and the call given up as soon as its
// dictation is no longer the current one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "engines/parakeet/parakeet_engine_config.h"
#include "util/result.h"

namespace kelo::engines {

// Blocking; runs on the blocking pool. The language and the dictionary play no part.
util::Result<std::string> transcribe_wav_with_parakeet(
    core::AppHandle& handle, const std::filesystem::path& wav_path, std::string_view language,
    std::string_view dictionary, std::uint64_t session_generation,
    const ParakeetEngineConfig& config = default_parakeet_engine_config());

// min(frames / 32000, cap) + base seconds.
std::chrono::seconds parakeet_file_reply_timeout(std::uint64_t frames,
                                                 const ParakeetEngineConfig& config = {});

}  // namespace kelo::engines
