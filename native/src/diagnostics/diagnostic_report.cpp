/*
 * Gathers the state of the installation and renders it as Markdown text. Building runs in two
 * stages: the sources, file checks and log tail first fill a plain values record, then a formatter
 * that touches no files turns that record into lines. Log lines are cut to the tail before they
 * are redacted, under the same settings snapshot that supplies the displayed values. Apart from
 * the data folder, a source that is not filled leaves a default or a fallback in the report
 * instead of failing it.
 */
#include "diagnostics/diagnostic_report.h"

#include <deque>
#include <fstream>
#include <system_error>

#include "diagnostics/logger.h"
#include "util/utf8.h"
#include "util/utf8_lossy.h"

namespace kelo::diagnostics {
namespace fs = std::filesystem;

namespace {

// Redaction looks for this exact wording, including the final space or opening quote. A log line
// worded differently passes through unchanged, so these must stay in step with the text that is
// logged.
constexpr std::string_view kFinalResult = "Final result: ";
constexpr std::string_view kStreamingSuccess = "Streaming transcription success: '";
constexpr std::string_view kRedacted = "[REDACTED:";
constexpr std::size_t kReadBuffer = 8192;

const char* flag(bool value) { return value ? "true" : "false"; }
const char* presence(bool value) { return value ? "Present" : "Missing"; }

// The error_code form does not throw for a path that cannot be examined; such a path counts as
// absent.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Replaces line[from, to) by the redaction marker unless it already is one.
void redact_span(std::string& line, std::size_t from, std::size_t to) {
  const std::string_view span = std::string_view(line).substr(from, to - from);
  // Redacting a marker again would replace the counts of the speech with the counts of the
  // marker's own text.
  if (span.starts_with(kRedacted)) return;
  // The span looks into the line itself, so it must not be used after this replacement.
  line.replace(from, to - from, redact_speech_text(span, false));
}

}  // namespace

std::string format_diagnostic_report(const DiagnosticReportValues& v) {
  // One absent file makes the whole model incomplete; the four lines under the heading show which
  // one.
  const bool parakeet_installed = v.encoder && v.decoder && v.joiner && v.tokens;
  std::string r;
  auto line = [&r](std::string_view text) {
    r += text;
    r += '\n';
  };
  line("# Kelo Diagnostic Report");
  line("");
  line("## System & Config Specs");
  line("- **App Version**: " + v.version);
  line("- **OS**: " + v.system.os);
  line("- **Architecture**: " + v.system.architecture);
  line("- **Desktop Session**: " + v.system.desktop_session);
  line("- **Audio Server**: " + v.system.audio_server);
  line("- **Transcription Mode**: " + v.transcription_mode);
  line("- **Local Engine**: " + v.local_engine);
  line("- **Engine Status**: " + v.engine_status);
  line("- **Selected Model**: " + v.model_name);
  line("- **Acceleration**: " + v.local_acceleration);
  line("- **CUDA Runtime Source**: " + v.cuda_runtime_source);
  line(std::string("- **Real-time Streaming**: ") + flag(v.streaming_enabled));
  line(std::string("- **Voice Punctuation**: ") + flag(v.voice_punctuation));
  line(std::string("- **Cloud Fallback**: ") + flag(v.cloud_fallback_enabled));
  line("");
  line("## Component Verification");
  line(std::string("- **Parakeet V3 Model**: ") +
       (parakeet_installed ? "Installed" : "Incomplete/Missing"));
  line(std::string("  - encoder.onnx: ") + presence(v.encoder));
  line(std::string("  - decoder.onnx: ") + presence(v.decoder));
  line(std::string("  - joiner.onnx: ") + presence(v.joiner));
  line(std::string("  - tokens.txt: ") + presence(v.tokens));
  line(std::string("- **Punctuation Model**: ") + presence(v.punctuation_model));
  // Either file is enough for "Present" here. With only the server program on disk, this line says
  // Present while the library's own line below says Missing.
  line(std::string("- **CUDA Binaries**: ") +
       presence(v.cuda_provider_library || v.sherpa_server_program));
  line("  - " + std::string(kReportCudaProviderLibrary) + ": " + presence(v.cuda_provider_library));
  line("  - " + std::string(kReportSherpaServerProgram) + ": " + presence(v.sherpa_server_program));
  line("- **Whisper GGML Models**: " +
       (v.whisper_models.empty() ? std::string("None") : join(v.whisper_models, ", ")));
  if (v.rejected_model_files.empty()) {
    line("- **Rejected Model Files**: None");
  } else {
    line("- **Rejected Model Files**:");
    for (const auto& file : v.rejected_model_files) line("  - " + file);
  }
  line("");
  line("## Unified Log (Last 50 Lines)");
  line("```");
  // The joined lines carry no final line end; the helper adds it, which puts the closing fence on
  // a line of its own.
  line(v.log_lines.empty() ? std::string("(No logs recorded)") : join(v.log_lines, "\n"));
  line("```");
  return r;
}

std::vector<std::string> read_log_tail(const fs::path& folder, std::size_t count) {
  const fs::path log = folder / LOG_FILE_NAME;
  if (!path_exists(log)) return {};
  std::ifstream in(log, std::ios::binary);
  if (!in) return {};
  // Only the last `count` lines are kept while the whole file is read.
  std::deque<std::string> tail;
  // Carries an unfinished line from one read to the next: a line of 10000 bytes at the start of
  // the file gets 8192 bytes from the first read and the rest from the second.
  std::string pending;
  std::string buffer(kReadBuffer, '\0');
  // The bytes of the kept lines are made valid only at the end: a line that is not UTF-8 (a crash
  // mid-write, a child's raw output) is read with U+FFFD in place of its bad bytes, since stopping
  // there would freeze the tail at the lines before it.
  auto take_line = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // With a count of zero the size test below would match an empty deque, and popping from that
    // is undefined.
    if (count == 0) return;
    if (tail.size() == count) tail.pop_front();
    tail.push_back(std::move(line));
  };
  // The last, shorter read sets the stream's fail state but still delivers bytes, so they are
  // handled before this condition is tested again.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    std::size_t start = 0;
    for (std::size_t i = 0; i < got; ++i) {
      if (buffer[i] != '\n') continue;
      pending.append(buffer, start, i - start);
      take_line(std::move(pending));
      // A moved-from string has an unspecified value; clearing it makes the next line start empty.
      pending.clear();
      start = i + 1;
    }
    pending.append(buffer, start, got - start);
  }
  // A read error ends the reading; the lines before it stay.
  if (!in.bad() && !pending.empty()) take_line(std::move(pending));
  std::vector<std::string> lines;
  lines.reserve(tail.size());
  for (const auto& line : tail) {
    lines.push_back(util::is_valid_utf8(line) ? line : util::to_valid_utf8(line));
  }
  return lines;
}

std::vector<std::string> read_log_tail(std::size_t count) {
  const auto folder = log_directory();
  if (!folder) return {};
  return read_log_tail(*folder, count);
}

std::vector<std::string> redact_final_results(const std::vector<std::string>& lines,
                                              bool allow_speech) {
  std::vector<std::string> out = lines;
  if (allow_speech) return out;
  for (std::string& line : out) {
    if (const auto at = line.find(kFinalResult); at != std::string::npos) {
      // The text runs to the end of the line: in "Final result: hello there" the label stays and
      // "hello there" is replaced.
      redact_span(line, at + kFinalResult.size(), line.size());
    } else if (const auto streamed = line.find(kStreamingSuccess); streamed != std::string::npos) {
      // The text stands between the quotes; it may hold quotes itself.
      const std::size_t from = streamed + kStreamingSuccess.size();
      std::size_t to = line.size();
      // The marker itself ends in a quote. If the line stops right there, that quote is the
      // opening one, and stepping back over it would put the end before the start and wrap the
      // length.
      if (to > from && line.back() == '\'') --to;
      redact_span(line, from, to);
    }
  }
  return out;
}

// The getters arrive uncalled, so only the selected engine's server is asked. An empty getter
// counts as no server.
std::string engine_status_text(std::string_view local_engine,
                               const std::function<std::optional<ReportServerStatus>()>& parakeet,
                               const std::function<std::optional<ReportServerStatus>()>& whisper) {
  auto describe = [](const ReportServerStatus& status) {
    return "(provider: " + status.provider + ", port: " + std::to_string(status.port) + ")";
  };
  if (local_engine == "parakeet") {
    const auto status = parakeet ? parakeet() : std::nullopt;
    // Tested before the provider and port are described, because those are unset when a start has
    // failed.
    if (status && status->start_error) return "Stopped: " + *status->start_error;
    return status ? "Running " + describe(*status) : "Not started";
  }
  if (local_engine == "whisper") {
    const auto status = whisper ? whisper() : std::nullopt;
    // Without a resident server the one-shot run still serves the dictations.
    if (status && status->start_error) {
      return "In-process (whisper); resident server stopped: " + *status->start_error;
    }
    return status ? "Resident Server " + describe(*status) : "In-process (whisper)";
  }
  return "In-process (" + std::string(local_engine) + ")";
}

std::vector<std::string> list_whisper_model_ids(const fs::path& models_dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(models_dir, ec);
  if (ec) return ids;
  // The error_code step does not throw as ++ could. A folder that fails midway still yields the
  // ids found so far.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!util::is_valid_utf8(name)) continue;
    if (name.size() >= 5 && name.starts_with("ggml-") && name.ends_with(".bin")) {
      // The prefix takes 5 characters and the suffix 4, so "ggml-base.bin" with 13 gives 4
      // characters from position 5: "base". The two cannot overlap, since one ends in '-' and the
      // other starts with '.', so a matching name has at least 9 characters and the subtraction
      // cannot wrap.
      ids.push_back(name.substr(5, name.size() - 9));
    }
  }
  return ids;
}

util::Result<std::string> build_diagnostic_report(const DiagnosticSources& sources) {
  DiagnosticReportValues v;
  v.version = sources.version;
  // Without a settings source the names are empty and log_speech_text is false, so dictated text
  // is still redacted.
  const ReportSettings settings = sources.settings ? sources.settings() : ReportSettings{};

  // Checked before any file is looked for, since all model and runtime paths start from this
  // folder.
  if (!sources.local_data_dir) return util::fail("Failed to get app local data dir: unknown");
  auto data_dir = sources.local_data_dir();
  if (!data_dir) return util::fail("Failed to get app local data dir: " + data_dir.error());
  const fs::path models = *data_dir / kReportModelsFolder;
  const fs::path parakeet = models / kReportParakeetFolder;
  const fs::path runtime = *data_dir / "binaries" / "cuda" / "bin";

  v.encoder = path_exists(parakeet / "encoder.onnx");
  v.decoder = path_exists(parakeet / "decoder.onnx");
  v.joiner = path_exists(parakeet / "joiner.onnx");
  v.tokens = path_exists(parakeet / "tokens.txt");
  v.punctuation_model = path_exists(models / kReportPunctuationFolder / kReportPunctuationModel);
  v.cuda_provider_library = path_exists(runtime / kReportCudaProviderLibrary);
  v.sherpa_server_program = path_exists(runtime / kReportSherpaServerProgram);
  v.cuda_runtime_source =
      sources.cuda_runtime_source ? sources.cuda_runtime_source(runtime) : "Unknown";
  v.whisper_models = list_whisper_model_ids(models);
  if (sources.rejected_model_files) v.rejected_model_files = sources.rejected_model_files();
  // A filled slot decides even when it returns no folder: the logger's own folder is not tried
  // then, and the report shows no logs.
  const auto log_folder = sources.log_folder ? sources.log_folder() : log_directory();
  v.log_lines = redact_final_results(
      log_folder ? read_log_tail(*log_folder, kReportLogTailLines) : std::vector<std::string>{},
      settings.log_speech_text);
  v.engine_status =
      engine_status_text(settings.local_engine, sources.parakeet_status, sources.whisper_status);
  if (sources.system) v.system = sources.system();

  v.transcription_mode = settings.transcription_mode;
  v.local_engine = settings.local_engine;
  v.model_name = settings.model_name;
  v.local_acceleration = settings.local_acceleration;
  v.streaming_enabled = settings.streaming_enabled;
  v.voice_punctuation = settings.voice_punctuation;
  v.cloud_fallback_enabled = settings.cloud_fallback_enabled;
  return format_diagnostic_report(v);
}

util::Result<std::string> build_diagnostic_report(const core::AppHandle& app) {
  // The shared pointer keeps the sources alive until the report is built.
  const auto sources = app.try_state<DiagnosticSources>();
  if (!sources) {
    return util::fail("Diagnostic report is not available: Kelo has not finished starting");
  }
  return build_diagnostic_report(*sources);
}

}  // namespace kelo::diagnostics
