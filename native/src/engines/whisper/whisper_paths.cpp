/*
 * Finds what a Whisper start needs on disk: the server or one-shot program, the library search
 * path for the child, and the model file. Programs are looked for in a short list of fixed places
 * first and by a recursive search of the resource folder after that. A model path is given out in
 * two strengths, one checked by size and one also checked against its hash. Failures come back as
 * texts that name the folder or file concerned.
 */
#include "engines/whisper/whisper_paths.h"

#include <cstdlib>
#include <system_error>

#include "diagnostics/logger.h"
#include "engines/support/child_support.h"
#include "engines/support/model_verification.h"
#include "engines/whisper/whisper_models.h"
#include "platform/program_info.h"

namespace kelo::engines {
namespace fs = std::filesystem;

// Searches depth first and returns the first hit in listing order, which the file system decides;
// with several files of the same name, which one wins is not fixed.
std::optional<fs::path> find_file_recursive(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::nullopt;
  // An entry that cannot be read is skipped; the rest of its folder is still searched. The search
  // of a folder ends only where its listing cannot go on.
  for (const fs::directory_iterator end; it != end;) {
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    // symlink_status looks at the entry itself, so a link to a folder is not entered and a
    // circular link cannot trap the search. A link to a regular file still matches, because
    // is_regular_file below follows it.
    const auto own = entry.symlink_status(type_ec);
    if (!type_ec) {
      if (fs::is_directory(own)) {
        if (auto hit = find_file_recursive(entry.path(), name)) return hit;
      } else if (entry.path().filename() == name && entry.is_regular_file(type_ec) && !type_ec) {
        return entry.path();
      }
    }
    std::error_code next_ec;
    // The error-code form keeps a failed step from throwing out of the search.
    it.increment(next_ec);
    if (next_ec) break;  // the listing itself failed: nothing more can be read from it
  }
  return std::nullopt;
}

std::vector<fs::path> program_candidates(const fs::path& resource_dir,
                                         const std::optional<fs::path>& exe_dir,
                                         std::string_view name) {
  // The order is the preference: locate_whisper_server_executable takes the first candidate that
  // exists. With the default folders the resource folder is also the executable's folder, so the
  // third and the last candidate are then the same path.
  std::vector<fs::path> candidates = {resource_dir / "binaries" / name,
                                      resource_dir / "_up_" / "binaries" / name,
                                      resource_dir / name};
  if (exe_dir && !exe_dir->empty()) candidates.push_back(*exe_dir / name);
  return candidates;
}

bool is_usable_program_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

namespace {
struct Located {
  fs::path resource_dir;
  std::vector<fs::path> existing;
};

util::Result<Located> existing_candidates(const WhisperEngineConfig& config,
                                          std::string_view name) {
  auto resource = config.folders.resource_dir();
  if (!resource) return util::fail("Failed to get resource dir: " + resource.error());
  Located located{*resource, {}};
  // The function itself may be unset, and it may also return no folder; both just leave out the
  // last candidate.
  const auto exe_dir =
      config.folders.executable_dir ? config.folders.executable_dir() : std::optional<fs::path>{};
  for (auto& candidate : program_candidates(*resource, exe_dir, name)) {
    if (is_usable_program_file(candidate)) located.existing.push_back(std::move(candidate));
  }
  return located;
}
}  // namespace

util::Result<fs::path> locate_whisper_server_executable(const WhisperEngineConfig& config) {
  auto located = existing_candidates(config, kWhisperServerProgram);
  if (!located) return util::fail(located.error());
  if (!located->existing.empty()) return located->existing.front();
  // The slower recursive search runs when none of the fixed places holds the program.
  if (auto hit = find_file_recursive(located->resource_dir, kWhisperServerProgram)) return *hit;
  return util::fail("Whisper server executable was not found in resource dir (" +
                    quoted_path(located->resource_dir) + ").");
}

util::Result<fs::path> locate_whisper_sidecar(const WhisperEngineConfig& config) {
  auto located = existing_candidates(config, kWhisperSidecarProgram);
  if (!located) return util::fail(located.error());
  // A candidate with its libraries beside it wins over an earlier one without them. If none has
  // them, the first existing candidate is still returned, with a warning, since the loader may
  // find the libraries elsewhere.
  for (const auto& candidate : located->existing) {
    if (whisper_runtime_dlls_present(candidate)) return candidate;
  }
  if (!located->existing.empty()) {
    diagnostics::log_warn("Sidecar", "sidecar found at " + quoted_path(located->existing.front()) +
                                         " but libwhisper.so/libggml.so are missing next to it.");
    return located->existing.front();
  }
  if (auto hit = find_file_recursive(located->resource_dir, kWhisperSidecarProgram)) return *hit;
  return util::fail("Could not find sidecar executable in resource dir (" +
                    quoted_path(located->resource_dir) + ") or the folder of the Kelo executable.");
}

// Reads which shared libraries the program asks for and looks for the whisper and ggml ones near
// it. A program whose needs cannot be read counts as lacking them.
bool whisper_runtime_dlls_present(const fs::path& program) {
  const fs::path parent = program.parent_path();
  if (parent.empty()) return false;
  auto needed = platform::required_shared_libraries(program);
  if (!needed) return false;
  std::vector<std::string> libraries;
  for (const auto& name : *needed) {
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    if (name.rfind("libwhisper", 0) == 0 || name.rfind("libggml", 0) == 0)
      libraries.push_back(name);
  }
  // A program that asks for neither library, such as a statically linked one, has nothing to miss.
  if (libraries.empty()) return true;
  // One folder must hold the whole set; libraries spread over two of these folders do not count.
  for (const fs::path& folder : {parent, parent / "binaries", parent / "resources" / "binaries"}) {
    bool all = true;
    for (const auto& name : libraries) {
      std::error_code ec;
      const fs::path file = folder / name;
      // A file of 1024 bytes or less is taken as missing. On an error file_size returns the
      // largest possible value, which passes the size test, so `ec` is checked again after it.
      if (!fs::is_regular_file(file, ec) || ec || fs::file_size(file, ec) <= 1024 || ec) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

// Puts the given folders ahead of the inherited entries: front "/a", "/b" with current "/c:/d"
// gives "/a:/b:/c:/d".
std::optional<std::string> library_path_with(const std::vector<fs::path>& front,
                                             const std::optional<std::string>& current) {
  std::vector<std::string> entries;
  for (const auto& folder : front) entries.push_back(folder.string());
  // An empty inherited value has no entries: splitting it would add an empty one, which the loader
  // takes for the working folder.
  if (current && !current->empty()) {
    std::size_t start = 0;
    for (;;) {
      const auto colon = current->find(':', start);
      // For the last entry `colon` is npos, and the resulting huge count makes substr run to the
      // end of the string. In "/c:/d" the first pass takes "/c", sets `start` to 3, and the second
      // takes "/d".
      entries.push_back(current->substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The list has no way to escape a colon, so a front folder containing one would be read as two
    // folders; no value is returned then. Inherited entries were split at colons and need no such
    // test.
    if (i < front.size() && entries[i].find(':') != std::string::npos) return std::nullopt;
    if (i > 0) joined += ':';
    joined += entries[i];
  }
  return joined;
}

std::vector<std::pair<std::string, std::optional<std::string>>> library_path_env(
    const std::vector<fs::path>& front) {
  const char* current = std::getenv(std::string(kLibraryPathVariable).c_str());
  auto joined =
      library_path_with(front, current ? std::optional<std::string>(current) : std::nullopt);
  // An empty list asks for no change to the variable, so one folder with a colon in its path drops
  // all the front folders, not just itself.
  if (!joined) return {};
  return {{std::string(kLibraryPathVariable), std::move(*joined)}};
}

util::Result<fs::path> complete_whisper_model_path(const WhisperEngineConfig& config,
                                                   std::string_view model_name) {
  auto local = config.folders.local_data_dir();
  if (!local) return util::fail("Failed to get app local data dir: " + local.error());
  // The path is formed before the name is known to be supported, but it is neither checked nor
  // returned unless the lookup below succeeds.
  fs::path model_path = models_dir(*local) / whisper_model_file_name(model_name);
  auto spec = lookup_whisper_model(model_name, config.models);
  if (!spec) return util::fail(spec.error());
  // A check of type and size alone, which spots an absent or partial download without reading the
  // file.
  if (!is_model_file_complete(model_path, spec->size_bytes)) {
    return util::fail("Model file missing or incomplete at: " + quoted_path(model_path) +
                      ". Please download it first.");
  }
  return model_path;
}

util::Result<fs::path> verified_whisper_model_path(const WhisperEngineConfig& config,
                                                   std::string_view model_name) {
  // The size check goes first, so a missing or partial file gets its own message and is never
  // hashed.
  auto model_path = complete_whisper_model_path(config, model_name);
  if (!model_path) return util::fail(model_path.error());
  auto spec = lookup_whisper_model(model_name, config.models);
  if (!spec) return util::fail(spec.error());
  // The result is cached by the verifier; when the file does have to be hashed, a large model can
  // take seconds, and the server start allows for that by testing for shutdown again afterwards.
  if (auto verified =
          verify_model_file_cached(whisper_model_file_name(model_name), *model_path, spec->sha256);
      !verified) {
    return util::fail(verified.error());
  }
  return model_path;
}

}  // namespace kelo::engines
