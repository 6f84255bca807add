// Both local engines follow a saved settings record: Parakeet first, then Whisper.
#pragma once

#include "core/app_handle.h"
#include "settings/settings.h"

namespace kelo::engines {

// Runs on the caller's thread (a blocking job after a settings save); never fails.
void apply_local_engine_settings(core::AppHandle& handle, const settings::Settings& settings);

}  // namespace kelo::engines
