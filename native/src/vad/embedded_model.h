// The Silero voice-activity model (v5, 16 and 8 kHz), built into the program from the set-up's
// copy after its SHA-256 was checked, so no model file can go missing at run time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kelo::vad {

extern const unsigned char kSileroModel[];
extern const std::size_t kSileroModel_size;
extern const char kSileroModel_sha256[];  // the digest the build checked

inline std::span<const unsigned char> embedded_silero_model() {
  return {kSileroModel, kSileroModel_size};
}

}  // namespace kelo::vad
