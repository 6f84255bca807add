// The one-shot Whisper run: the whisper.cpp command-line program transcribes one WAV file and
// prints the text. Also the dictation prompt both Whisper paths send, the run's time-out rule, and
// the general routine that runs a child with piped output under a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "engines/whisper/whisper_engine_config.h"
#include "platform/process.h"
#include "util/result.h"

namespace kelo::engines {

inline constexpr std::string_view kWhisperLanguageCodes[] = {"ru", "en", "de", "es", "fr",
                                                             "it", "zh", "pt", "tr"};

// One of the nine codes exactly, else "auto".
std::string whisper_language_argument(std::string_view language);
// A punctuated sample sentence in the language (Russian for "ru" and every unknown value), followed
// by a sentence listing the trimmed dictionary when there is one. Never empty.
std::string whisper_dictation_prompt(std::string_view language, std::string_view dictionary);
// min(max(duration x factor, 60), 3480) + 120 seconds; factor 2 for tiny and base, 3 for small, 5
// otherwise; a WAV that cannot be read counts as 0 s.
std::uint64_t whisper_sidecar_timeout_secs(std::string_view model_name,
                                           const std::filesystem::path& wav_path);

struct SidecarOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  platform::ExitStatus status;
};

// Starts the command with piped stdout and stderr, drains both on the threads "kelo-sidecar-stdout"
// and "kelo-sidecar-stderr", polls the exit every `poll`, and kills the child (and its group) once
// `timeout` has passed: "{label} timed out after {seconds} seconds and was terminated".
util::Result<SidecarOutput> run_sidecar_with_timeout(
    platform::ProcessSpec command, std::chrono::milliseconds timeout, std::string_view label,
    std::chrono::milliseconds poll = std::chrono::milliseconds(50));
// Ends the child and waits for it; failures of either step are ignored.
void kill_and_reap_child(platform::ChildProcess& child);

// The command line of one run (without the program), as the run builds it.
std::vector<std::string> whisper_sidecar_arguments(const std::filesystem::path& model,
                                                   const std::filesystem::path& wav,
                                                   std::string_view language,
                                                   std::string_view dictionary,
                                                   std::string_view acceleration, unsigned threads);

// The transcript (trimmed stdout) or an error text. Blocking, up to the run's time-out. The child
// is in a kill-on-close group, so it ends with Kelo.
util::Result<std::string> transcribe_with_whisper_sidecar(
    core::AppHandle& handle, std::string_view model_name, const std::filesystem::path& wav_path,
    std::string_view language, std::string_view dictionary,
    const WhisperEngineConfig& config = default_whisper_engine_config());

}  // namespace kelo::engines
