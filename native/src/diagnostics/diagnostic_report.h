// The Markdown diagnostic report a user attaches to a bug report: version and platform, the
// settings that decide how recognition runs, the local engines' state, which model and GPU runtime
// files are on disk, and the tail of the diagnostics log with dictated text redacted. Nothing is
// written.
//
// The report sits below the settings and the engines: what it needs of them comes through
// `DiagnosticSources`, which start-up fills and registers with the application handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "util/result.h"

namespace kelo::diagnostics {

// File names the report checks, as the engines load them on this platform.
inline constexpr std::string_view kReportModelsFolder = "models";
inline constexpr std::string_view kReportParakeetFolder = "parakeet-v3";
inline constexpr std::string_view kReportPunctuationFolder = "punctuation";
inline constexpr std::string_view kReportPunctuationModel = "model.int8.onnx";
inline constexpr std::string_view kReportCudaProviderLibrary = "libonnxruntime_providers_cuda.so";
inline constexpr std::string_view kReportSherpaServerProgram =
    "sherpa-onnx-offline-websocket-server";
inline constexpr std::size_t kReportLogTailLines = 50;

// The settings the report shows, taken from the stored settings (or the defaults).
struct ReportSettings {
  std::string transcription_mode;
  std::string local_engine;
  std::string model_name;
  std::string local_acceleration;
  bool streaming_enabled = false;
  bool voice_punctuation = false;
  bool cloud_fallback_enabled = false;
  bool log_speech_text = false;
};

struct ReportServerStatus {
  std::string provider;
  std::uint16_t port = 0;
  // Set, without provider and port, when no server runs because its last start failed.
  std::optional<std::string> start_error;
};

struct SystemDescription {
  std::string os;               // "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64"
  std::string architecture;     // "x86_64"
  std::string desktop_session;  // "X11", "Wayland", ...
  std::string audio_server;     // "pulseaudio 16.1", or why none answered
};

// Every slot may be called on any thread; each is read once per report.
struct DiagnosticSources {
  std::string version;
  // The stored settings; the defaults when they cannot be loaded (no message).
  std::function<ReportSettings()> settings;
  // The application's local data folder, or the platform's reason why there is none.
  std::function<util::Result<std::filesystem::path>()> local_data_dir;
  // The resident servers in the engine slots, without asking whether the child lives.
  std::function<std::optional<ReportServerStatus>()> parakeet_status;
  std::function<std::optional<ReportServerStatus>()> whisper_status;
  // Where the GPU runtime comes from, given the NVIDIA runtime folder; "Unknown" while empty.
  std::function<std::string(const std::filesystem::path& runtime_dir)> cuda_runtime_source;
  std::function<SystemDescription()> system;
  // Model files on disk that the engines do not use, each "{path}: {why}" (a size or digest that
  // is not the pinned one); none while empty.
  std::function<std::vector<std::string>()> rejected_model_files;
  // The folder whose log the tail is read from; the running logger's folder while empty.
  std::function<std::optional<std::filesystem::path>()> log_folder;
};

// The values of the report, in line order.
struct DiagnosticReportValues {
  std::string version;
  SystemDescription system;
  std::string transcription_mode;
  std::string local_engine;
  std::string engine_status;
  std::string model_name;
  std::string local_acceleration;
  std::string cuda_runtime_source;
  bool streaming_enabled = false;
  bool voice_punctuation = false;
  bool cloud_fallback_enabled = false;
  bool encoder = false, decoder = false, joiner = false, tokens = false;
  bool punctuation_model = false;
  bool cuda_provider_library = false, sherpa_server_program = false;
  std::vector<std::string> whisper_models;
  std::vector<std::string> rejected_model_files;
  std::vector<std::string> log_lines;
};

// Builds the report from the sources. The only error: "Failed to get app local data dir: {e}".
// Blocking (file checks, the whole current log): run it on the blocking pool.
util::Result<std::string> build_diagnostic_report(const DiagnosticSources& sources);
// The same with the sources registered with the handle ("Diagnostic report is not available: Kelo
// has not finished starting" without them).
util::Result<std::string> build_diagnostic_report(const core::AppHandle& app);

std::string format_diagnostic_report(const DiagnosticReportValues& values);

// The last `count` lines of the current log file (never the rotated ones), without line ends;
// empty without a log folder or file. Bytes that are not UTF-8 are read as U+FFFD; a read error
// ends the reading with the lines before it.
std::vector<std::string> read_log_tail(std::size_t count);
std::vector<std::string> read_log_tail(const std::filesystem::path& folder, std::size_t count);

// Unless `allow_speech`, the dictated text in each line becomes "[REDACTED: {n} words, {m} chars]":
// everything after "Final result: ", and the quoted text of "Streaming transcription success: '…'".
std::vector<std::string> redact_final_results(const std::vector<std::string>& lines,
                                              bool allow_speech);

// "Running (provider: cpu, port: 41234)", "Not started", "Stopped: {start error}",
// "In-process (whisper)", ...
std::string engine_status_text(std::string_view local_engine,
                               const std::function<std::optional<ReportServerStatus>()>& parakeet,
                               const std::function<std::optional<ReportServerStatus>()>& whisper);

// The Whisper model ids of "ggml-{id}.bin" entries in the models folder, in listing order.
std::vector<std::string> list_whisper_model_ids(const std::filesystem::path& models_dir);

}  // namespace kelo::diagnostics
