/*
 * Builds the set of callbacks from which the diagnostic report draws its facts. Apart from the
 * version, nothing is read here: settings, server states, rejected models and system facts are
 * fetched when a callback runs, so each call sees the state of that moment. The server callbacks
 * hold the handle by reference, and both pass their results through one helper that merges status
 * and start error.
 */
#include "app/diagnostic_sources.h"

#include "artifacts/gpu/gpu_runtime_files.h"
#include "engines/model_store.h"
#include "engines/parakeet/parakeet_engine_config.h"
#include "engines/parakeet/parakeet_server.h"
#include "engines/support/rejected_models.h"
#include "engines/whisper/resident_whisper.h"
#include "platform/audio_capture.h"
#include "platform/paths.h"
#include "platform/system_info.h"
#include "settings/settings_store.h"
#include "util/utf8_lossy.h"

namespace kelo::app {

// The report names the files the engines load.
static_assert(diagnostics::kReportParakeetFolder == engines::kParakeetModelFolder);
// A mismatch between a report name and the engine's own stops the build.
static_assert(diagnostics::kReportCudaProviderLibrary == engines::kOnnxRuntimeCudaLibrary);
static_assert(diagnostics::kReportSherpaServerProgram == engines::kSherpaServerProgram);

namespace {

// A status wins over a start error, which is then dropped. An error alone travels with an empty
// string and 0 in the status fields; with neither, the result is nullopt.
std::optional<diagnostics::ReportServerStatus> as_report_status(
    std::optional<std::pair<std::string, std::uint16_t>> status,
    std::optional<std::string> start_error) {
  if (status) return diagnostics::ReportServerStatus{std::move(status->first), status->second, {}};
  if (start_error) return diagnostics::ReportServerStatus{{}, 0, std::move(start_error)};
  return std::nullopt;
}

}  // namespace

diagnostics::ReportSettings report_settings_or_defaults() {
  auto loaded = settings::load_settings();
  // Settings that cannot be loaded do not stop the report: it shows the defaults instead, without
  // a mark that they are defaults.
  const settings::Settings record =
      loaded ? std::move(loaded.value()) : settings::default_settings();
  diagnostics::ReportSettings out;
  // Fields are copied one by one, so the API keys in the record stay out of the report. A new
  // report field must be added here as well.
  out.transcription_mode = record.transcription_mode;
  out.local_engine = record.local_engine;
  out.model_name = record.model_name;
  out.local_acceleration = record.local_acceleration;
  out.streaming_enabled = record.streaming_enabled;
  out.voice_punctuation = record.voice_punctuation;
  out.cloud_fallback_enabled = record.cloud_fallback_enabled;
  out.log_speech_text = record.log_speech_text;
  return out;
}

diagnostics::DiagnosticSources diagnostic_sources(core::AppHandle& app, std::string version) {
  diagnostics::DiagnosticSources sources;
  sources.version = std::move(version);
  sources.settings = &report_settings_or_defaults;
  sources.local_data_dir = []() -> util::Result<std::filesystem::path> {
    if (auto dir = platform::app_local_data_dir()) return *dir;
    return util::fail("neither XDG_DATA_HOME nor HOME names a folder");
  };
  sources.parakeet_status = [&app] {
    return as_report_status(engines::parakeet_server_status(app),
                            engines::parakeet_server_start_error(app));
  };
  sources.whisper_status = [&app] {
    return as_report_status(engines::resident_whisper_server_status(app),
                            engines::resident_whisper_server_start_error(app));
  };
  sources.cuda_runtime_source = [](const std::filesystem::path& runtime_dir) {
    return artifacts::describe_cuda_runtime_source(runtime_dir);
  };
  sources.rejected_model_files = [] {
    // A file placed since the last listing counts too.
    const auto& config = engines::default_model_store_config();
    // The rescan comes before the list is read, so its findings are included. Without a models
    // folder it is skipped, and files already noted are still listed.
    if (auto models = engines::models_folder(config)) {
      engines::note_rejected_model_files(*models, config);
    }
    std::vector<std::string> lines;
    for (const auto& file : engines::rejected_model_files().current()) {
      // File names on Linux are arbitrary bytes; the conversion keeps the report line valid UTF-8.
      lines.push_back(util::to_valid_utf8(file.path.native()) + ": " + file.reason);
    }
    return lines;
  };
  sources.system = [] {
    diagnostics::SystemDescription system;
    system.os = platform::operating_system_description();
    system.architecture = platform::machine_architecture();
    system.desktop_session = platform::desktop_session_type();
    auto audio = platform::describe_audio_server();
    system.audio_server = audio ? *audio : "Unavailable (" + audio.error() + ")";
    return system;
  };
  return sources;
}

}  // namespace kelo::app
