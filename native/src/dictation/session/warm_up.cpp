/*
 * Does the slow first-use work before a dictation needs it. The overlay is prepared from the
 * calling thread; the remaining steps run one after another in a single pool job whose result is
 * dropped. A step that cannot be done does not hold back the next: a model that fails to load is
 * logged, and a keyboard simulator that is not registered is passed over.
 */
#include "dictation/session/warm_up.h"

#include <chrono>
#include <string>

#include "diagnostics/logger.h"
#include "dictation/session/overlay_control.h"
#include "dictation/typing/keyboard_simulator.h"
#include "engines/cloud/ai_client.h"
#include "net/api_clients.h"
#include "net/http_client.h"
#include "text/hallucination_filter.h"
#include "text/transcript_normalizer.h"
#include "vad/silero_model.h"

namespace kelo::dictation {

void start_dictation_warm_up(core::AppHandle& app, const settings::Settings& settings) {
  prepare_overlay(app);
  // Read before the job is queued, so that the job needs no reference to the caller's settings;
  // `app` is captured by reference and has to outlive the job.
  const bool cloud = settings.transcription_mode != "local";
  (void)app.runtime().spawn_blocking("Dictation warm-up", [&app, cloud] {
    const auto started = std::chrono::steady_clock::now();
    if (auto model = vad::shared_silero_model(); model) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
      diagnostics::log_info("VAD", "Voice-activity model loaded in " + std::to_string(ms) + " ms");
    } else {
      diagnostics::log_warn(
          "VAD",
          "Voice-activity model is unavailable; recordings are transcribed without the gate: " +
              model.error());
    }
    if (auto simulator = app.try_state<KeyboardSimulator>()) refresh_keyboard_output(*simulator);
    // The normaliser and the filter load their tables on first use.
    (void)text::is_hallucinated_transcript(
        text::normalize_transcript("Kelo is ready , and listening.", "en"));
    if (cloud) {
      (void)net::build_api_http_client();
      net::warm_up_http();
      engines::warm_up_recording_buffer();
    }
  });
}

}  // namespace kelo::dictation
