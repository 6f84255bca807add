// The settings window's microphone test: a thread "kelo-mic-meter" captures the chosen device on
// its own (independently of any recording), converts to 16 kHz mono and sends "mic-meter-level"
// {volume, is_speech} to the windows many times a second. At most one meter runs: a start stops
// the previous one, the page's stop command stops it, and every recording start stops it before
// the microphone is opened for dictation. A meter that cannot capture ends without a word.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "core/app_handle.h"
#include "dictation/audio/audio_services.h"
#include "dictation/audio/recorder_state.h"
#include "util/result.h"

namespace kelo::dictation {

struct MicMeterLevel {
  float volume = 0.0f;  // 0 to 1
  bool is_speech = false;
};

// {"volume": …, "is_speech": …} in this order.
nlohmann::ordered_json serialize_mic_meter_level(const MicMeterLevel& level);

// volume = RMS of the samples (squares summed in order in 32-bit) × gain, clamped to [0, 1];
// is_speech from the detector when there is one, else volume above the speech volume.
MicMeterLevel measure_mic_level(std::span<const float> samples, SpeechDetector* detector,
                                const MicMeterTimings& timings);

// Stops a running meter and starts a new one. Errors: "Failed to lock mic meter state", "Failed to
// spawn mic meter thread: {e}", "Application state is unavailable".
util::Status spawn_mic_meter_thread(core::AppHandle& app, std::optional<std::string> device_name);

// Asks the running meter, if any, to end. Never fails.
void stop_mic_meter_thread(core::AppHandle& app);

// The body of "kelo-mic-meter".
void run_mic_meter_thread(core::AppHandle& app, std::optional<std::string> device_name,
                          MicMeterStopToken token, const AudioServices& services);

}  // namespace kelo::dictation
