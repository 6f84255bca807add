/*
 * Hands the same handle and settings record to two engine sync calls, the second starting after
 * the first returns.
 */
#include "engines/local_engine_settings.h"

#include "engines/parakeet/parakeet_server.h"
#include "engines/whisper/whisper_supervision.h"

namespace kelo::engines {

void apply_local_engine_settings(core::AppHandle& handle, const settings::Settings& settings) {
  sync_parakeet_server_with_settings(handle, settings);
  sync_whisper_server_with_settings(handle, settings);
}

}  // namespace kelo::engines
