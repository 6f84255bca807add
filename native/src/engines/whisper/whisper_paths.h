// Where the whisper.cpp programs are looked up, whether the one-shot program has its libraries, and
// the library search path a child gets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/whisper/whisper_engine_config.h"
#include "util/result.h"

namespace kelo::engines {

inline constexpr std::string_view kWhisperServerProgram = "whisper-server";
inline constexpr std::string_view kWhisperSidecarProgram = "whisper-sidecar";
inline constexpr std::string_view kLibraryPathVariable = "LD_LIBRARY_PATH";

// Depth first, in the order the file system lists entries; links to folders are not followed (a
// link loop must not hang the search). A hit is a regular file of exactly that name.
std::optional<std::filesystem::path> find_file_recursive(const std::filesystem::path& folder,
                                                         std::string_view name);

// The places a shipped program may be, in order: the resource folder's "binaries", "_up_/binaries"
// and the resource folder itself, then the folder of Kelo's own executable. Never the current
// working folder: a program planted there must not be run.
std::vector<std::filesystem::path> program_candidates(
    const std::filesystem::path& resource_dir, const std::optional<std::filesystem::path>& exe_dir,
    std::string_view name);
bool is_usable_program_file(const std::filesystem::path& path);

util::Result<std::filesystem::path> locate_whisper_server_executable(
    const WhisperEngineConfig& config);
// The one-shot program; logs WARN "Sidecar" when the first one found lacks its libraries.
util::Result<std::filesystem::path> locate_whisper_sidecar(const WhisperEngineConfig& config);

// The model file of `model_name` in the models folder when it has its pinned size, else
// "Model file missing or incomplete at: …". No digest check.
util::Result<std::filesystem::path> complete_whisper_model_path(const WhisperEngineConfig& config,
                                                                std::string_view model_name);
// The model file of `model_name` in the models folder, once it is complete and its digest checked
// (once per process). Errors name the missing or incomplete file.
util::Result<std::filesystem::path> verified_whisper_model_path(const WhisperEngineConfig& config,
                                                                std::string_view model_name);

// True when every whisper.cpp library the program names (libwhisper*, libggml*) lies, larger than
// 1024 bytes, in one of: its folder, its folder's "binaries", its folder's "resources/binaries". A
// program linked without them needs none.
bool whisper_runtime_dlls_present(const std::filesystem::path& program);

// The folders joined with ":" in front of the current value; nullopt when a folder cannot be
// written into the list (it contains ":"), in which case the child keeps the inherited value.
std::optional<std::string> library_path_with(const std::vector<std::filesystem::path>& front,
                                             const std::optional<std::string>& current);
// The same for this process's LD_LIBRARY_PATH, as an environment change for a child (none when the
// list cannot be joined).
std::vector<std::pair<std::string, std::optional<std::string>>> library_path_env(
    const std::vector<std::filesystem::path>& front);

}  // namespace kelo::engines
