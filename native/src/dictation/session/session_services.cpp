/*
 * Supplies the session code with its outside dependencies as replaceable callables: settings,
 * clock, folders, transcription, silence gate and live preview. session_services looks up the set
 * registered with the handle and fills gaps from the defaults, or uses the defaults outright when
 * none is registered. The label and the recording path are both derived from the session
 * generation, so log lines and files of one session can be matched.
 */
#include "dictation/session/session_services.h"

#include <unistd.h>

#include <cstdint>

#include "dictation/audio/recording_folder.h"
#include "dictation/preview/batch_preview.h"
#include "dictation/streaming/live_parakeet.h"
#include "dictation/vad/vad_gate.h"
#include "engines/local_transcription.h"
#include "platform/paths.h"
#include "settings/settings_store.h"

namespace kelo::dictation {

SessionServices default_session_services() {
  SessionServices services;
  services.load_settings = [] { return settings::load_settings(); };
  services.now = [] { return std::chrono::steady_clock::now(); };
  services.recordings_dir = [] { return private_recording_dir(); };
  services.local_data_dir = []() -> util::Result<std::filesystem::path> {
    // Turns a missing folder into an error with a message, so callers handle one Result instead of
    // an empty optional.
    if (auto dir = platform::app_local_data_dir()) return *dir;
    return util::fail("the local data folder cannot be found");
  };
  services.transcribe_cloud = [](core::AppHandle& app,
                                 const engines::CloudTranscriptionRequest& request,
                                 std::stop_token stop) {
    return engines::transcribe_with_cloud_provider(app.runtime(), request, std::move(stop));
  };
  services.transcribe_local = [](core::AppHandle& app, std::string_view model,
                                 const std::filesystem::path& wav, std::string_view language,
                                 std::string_view dictionary, std::uint64_t generation) {
    return engines::transcribe_locally(app, model, wav, language, dictionary, generation);
  };
  services.gate = [](const std::filesystem::path& wav, const std::string& label) {
    return gate_and_trim_wav_file(wav, label);
  };
  services.live_streaming = [](core::AppHandle& app, std::uint64_t generation,
                               LiveSampleReceiver samples, StopFlag stop) {
    return run_live_parakeet_streaming(app, generation, std::move(samples), std::move(stop));
  };
  services.batch_preview = [](core::AppHandle& app, std::uint64_t generation) {
    run_batch_live_preview(app, generation);
  };
  return services;
}

SessionServices session_services(const core::AppHandle& app) {
  auto registered = app.try_state<SessionServices>();
  if (!registered) return default_session_services();
  // Works on a copy, so filling gaps leaves the registered set untouched, and its timings are kept
  // as registered. live_streaming and batch_preview get no default here: if registered empty they
  // come back empty, so test them before calling.
  SessionServices services = *registered;
  SessionServices defaults = default_session_services();
  if (!services.load_settings) services.load_settings = defaults.load_settings;
  if (!services.now) services.now = defaults.now;
  if (!services.recordings_dir) services.recordings_dir = defaults.recordings_dir;
  if (!services.local_data_dir) services.local_data_dir = defaults.local_data_dir;
  if (!services.transcribe_cloud) services.transcribe_cloud = defaults.transcribe_cloud;
  if (!services.transcribe_local) services.transcribe_local = defaults.transcribe_local;
  if (!services.gate) services.gate = defaults.gate;
  return services;
}

std::string session_label(std::uint64_t generation) {
  return "#session-" + std::to_string(generation);
}

// Only builds the path; a folder error is passed on unchanged. The process id keeps two running
// instances apart and the generation keeps sessions apart: process 4120, session 7 gives
// kelo-rec-4120-7.wav.
util::Result<std::filesystem::path> recording_wav_path(const SessionServices& services,
                                                       std::uint64_t generation) {
  auto folder = services.recordings_dir();
  if (!folder) return util::fail(folder.error());
  return *folder /
         ("kelo-rec-" + std::to_string(::getpid()) + "-" + std::to_string(generation) + ".wav");
}

}  // namespace kelo::dictation
