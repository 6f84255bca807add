/*
 * Holds the fixed table of commands a page can call and finds its entries by name. The rows refer
 * to the constant argument and worker lists above them, so pointers into the table stay valid for
 * the whole run. An index by name length is built at compile time, and a lookup compares only the
 * few names of the same length. Row positions serve as command indexes too, which is why
 * declared_index needs a reference into the table itself.
 */
#include "commands/command_specs.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace kelo::commands {
namespace {

using T = ArgType;

constexpr ArgSpec kUrl[] = {{"url", T::Text}};
constexpr ArgSpec kText[] = {{"text", T::Text}};
// Arguments are decoded in this order, so when several are wrong, the first one listed here
// decides the error text.
constexpr ArgSpec kLogLine[] = {{"level", T::Text},
                                {"tag", T::Text},
                                {"session", T::Text, /*optional=*/true},
                                {"message", T::Text}};
// `base`: the record as the page last knew it stored; members it still holds keep the stored value.
constexpr ArgSpec kSettings[] = {{"settings", T::Settings},
                                 {"base", T::Settings, /*optional=*/true}};
// The secret flag makes the decoder produce a SecretString and wipe the text in the page's
// arguments.
constexpr ArgSpec kProviderKey[] = {{"provider", T::Text},
                                    {"key", T::Text, /*optional=*/false, /*secret=*/true}};
constexpr ArgSpec kUiLanguage[] = {{"uiLanguage", T::Text}};
constexpr ArgSpec kModelName[] = {{"modelName", T::Text}};
constexpr ArgSpec kProvider[] = {{"provider", T::Text}};
constexpr ArgSpec kGpuDownload[] = {{"provider", T::Text}, {"acceptedNvidiaTerms", T::Bool}};
constexpr ArgSpec kReprocess[] = {{"text", T::Text}, {"language", T::Text}};

// Worker names are compared exactly with the one passed to run_worker, which throws for a name
// missing from its command's list.
constexpr std::string_view kHistoryLoad[] = {"History load"};
constexpr std::string_view kHistoryClear[] = {"History clear"};
constexpr std::string_view kClipboard[] = {"Clipboard"};
constexpr std::string_view kSettingsLoad[] = {"Settings load"};
constexpr std::string_view kReport[] = {"Diagnostic report"};
constexpr std::string_view kSettingsStorage[] = {"Settings storage"};
constexpr std::string_view kKeyStorage[] = {"API key storage"};
constexpr std::string_view kLanguageStorage[] = {"Interface language storage"};
constexpr std::string_view kModelInspection[] = {"Model inspection"};
constexpr std::string_view kModelDeletion[] = {"Whisper model deletion", "Parakeet deletion",
                                               "Punctuation deletion"};
constexpr std::string_view kArtifact[] = {"Artifact verification", "Artifact installation"};
constexpr std::string_view kGpuInstall[] = {"CUDA install", "Artifact verification",
                                            "Artifact installation"};
constexpr std::string_view kGpuDeletion[] = {"GPU deletion"};

constexpr auto E = RunsOn::EventLoop;
constexpr auto R = RunsOn::Runtime;
constexpr auto kNone = Injected::None;
constexpr auto kWindow = Injected::Window;
constexpr auto kApp = Injected::AppHandle;

// Each row gives the name, page arguments, injected argument, where the body runs and its worker
// names. For example, set_provider_key takes provider and key, gets the app handle, runs on the
// runtime and may use only the worker "API key storage". An empty last list allows no worker.
constexpr CommandSpec kCommands[] = {
    {"open_url", kUrl, kApp, R, {}},
    {"close_window", {}, kWindow, E, {}},
    {"minimize_window", {}, kWindow, E, {}},
    {"start_dragging_command", {}, kWindow, E, {}},
    {"hide_overlay_window", {}, kWindow, E, {}},
    {"relaunch_app", {}, kApp, E, {}},
    {"get_engine_health", {}, kApp, E, {}},
    {"get_history", {}, kApp, R, kHistoryLoad},
    {"clear_history", {}, kApp, R, kHistoryClear},
    {"copy_to_clipboard", kText, kNone, R, kClipboard},
    {"get_audio_input_devices", {}, kNone, R, {}},
    {"start_mic_meter", {}, kApp, R, kSettingsLoad},
    {"stop_mic_meter", {}, kNone, E, {}},
    {"log_frontend_event", kLogLine, kNone, R, {}},
    {"get_diagnostic_report", {}, kApp, R, kReport},
    {"get_settings", {}, kApp, R, kSettingsLoad},
    {"set_settings", kSettings, kApp, R, kSettingsStorage},
    {"set_provider_key", kProviderKey, kApp, R, kKeyStorage},
    {"set_ui_language", kUiLanguage, kApp, R, kLanguageStorage},
    {"get_downloaded_models", {}, kApp, R, kModelInspection},
    {"download_model_command", kModelName, kApp, R, kArtifact},
    {"cancel_model_download", kModelName, kApp, R, {}},
    {"delete_model_command", kModelName, kApp, R, kModelDeletion},
    {"check_gpu_downloaded", kProvider, kApp, R, {}},
    {"check_nvidia_runtime_on_path", {}, kNone, E, {}},
    {"check_nvidia_driver", {}, kNone, E, {}},
    {"download_gpu_binaries", kGpuDownload, kApp, R, kGpuInstall},
    {"cancel_gpu_download", kProvider, kApp, R, {}},
    {"delete_gpu_binaries", kProvider, kApp, R, kGpuDeletion},
    {"check_for_app_update", {}, kApp, R, {}},
    {"install_app_update", {}, kApp, R, {}},
    {"reprocess_history_text", kReprocess, kApp, R, kSettingsLoad},
};
// Adding or removing a row stops the build until the declared count is changed with it.
static_assert(std::size(kCommands) == kDeclaredCommandCount);

// Currently 28, from check_nvidia_runtime_on_path, which gives the index below 29 buckets for
// lengths 0 to 28.
constexpr std::size_t kLongestName = [] {
  std::size_t longest = 0;
  for (const auto& spec : kCommands)
    longest = spec.name.size() > longest ? spec.name.size() : longest;
  return longest;
}();

// Per name length, the declared commands of that length (at most four share one).
constexpr std::size_t kMaxPerLength = 4;
// Only the first count slots are valid; an unused slot holds 0, which would otherwise read as the
// first command.
struct LengthBucket {
  std::array<std::uint8_t, kMaxPerLength> index{};
  std::uint8_t count = 0;
};
constexpr auto kByLength = [] {
  std::array<LengthBucket, kLongestName + 1> buckets{};
  for (std::size_t i = 0; i < std::size(kCommands); ++i) {
    auto& bucket = buckets[kCommands[i].name.size()];
    // This runs during compilation, where a throw is a build error. A fifth name of one length
    // therefore needs a larger kMaxPerLength.
    if (bucket.count == kMaxPerLength) throw "more names of one length than a bucket holds";
    // The narrowing cast keeps positions intact only up to 255.
    bucket.index[bucket.count++] = static_cast<std::uint8_t>(i);
  }
  return buckets;
}();

}  // namespace

bool CommandSpec::declares_worker(std::string_view worker) const {
  for (auto name : workers) {
    if (name == worker) return true;
  }
  return false;
}

// The pointer leads into the command's own argument list; null means the command declares no such
// argument.
const ArgSpec* CommandSpec::find_arg(std::string_view arg) const {
  for (const auto& spec : args) {
    if (spec.name == arg) return &spec;
  }
  return nullptr;
}

std::span<const CommandSpec> declared_commands() { return kCommands; }

const CommandSpec* find_declared_command(std::string_view name) {
  // Keeps the bucket access in range for overlong names. An empty name passes, finds bucket 0
  // empty and gives null.
  if (name.size() >= kByLength.size()) return nullptr;
  const LengthBucket& bucket = kByLength[name.size()];
  for (std::uint8_t i = 0; i < bucket.count; ++i) {
    const CommandSpec& spec = kCommands[bucket.index[i]];
    // The bucket guarantees equal lengths, so comparing name.size() bytes is a full comparison.
    // For get_settings, bucket 12 holds close_window, relaunch_app, get_settings and set_settings,
    // and the third comparison matches.
    if (std::memcmp(spec.name.data(), name.data(), name.size()) == 0) return &spec;
  }
  return nullptr;
}

// Pointer subtraction is defined only within one array, so spec must be a table entry, such as one
// from find_declared_command, and not a copy.
std::size_t declared_index(const CommandSpec& spec) {
  return static_cast<std::size_t>(&spec - kCommands);
}

}  // namespace kelo::commands
