/*
 * Maps model names to ids, judges from file sizes which models are present, and deletes models.
 * The listing first records files of the wrong size, then checks the two fixed sub-folders, and
 * last scans the models folder for Whisper files. Each check goes through one size helper that
 * treats a missing file, a folder and a failed inspection alike as absent. The config supplies the
 * tables and the data folder, so the listing works the same on small injected tables. Deleting
 * Parakeet and switching the settings away from it are separate calls, and the caller has to make
 * both.
 */
#include "engines/model_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "diagnostics/logger.h"
#include "engines/parakeet/parakeet_engine_config.h"
#include "engines/parakeet/parakeet_server.h"
#include "engines/support/rejected_models.h"
#include "engines/whisper/whisper_engine_config.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace kelo::engines {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWhisperPrefix = "ggml-";
constexpr std::string_view kWhisperSuffix = ".bin";

// A regular file once links are followed, and its size; nothing when it is not one or cannot be
// inspected.
std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// The Whisper table is copied into the config's own vector, so a config can be copied and changed
// without touching the built-in table.
ModelStoreConfig make_default_config() {
  ModelStoreConfig config;
  config.local_data_dir = default_engine_folders().local_data_dir;
  const auto table = whisper_model_table();
  config.whisper_models.assign(table.begin(), table.end());
  config.parakeet_files = PARAKEET_V3_FILES();
  return config;
}

// Lets a unique_ptr own the directory stream, so every return from the listing closes it.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

const ModelStoreConfig& default_model_store_config() {
  // Built once, on first use, and never destroyed, so the returned reference stays valid even
  // while other static objects are torn down at exit.
  static const ModelStoreConfig* config = new ModelStoreConfig(make_default_config());
  return *config;
}

util::Result<fs::path> models_folder(const ModelStoreConfig& config) {
  // Calling an empty std::function would throw, so a config without a folder provider becomes an
  // ordinary failure here.
  auto local = config.local_data_dir
                   ? config.local_data_dir()
                   : util::Result<fs::path>(util::fail("no folder is configured"));
  if (!local) return util::fail("Failed to get app local data dir: " + local.error());
  return models_dir(*local);
}

util::Result<std::string> resolve_model_id(std::string_view name, WhisperModelTable table) {
  // The length is tested before the lookup, so an over-long name is not quoted back in an error
  // text.
  if (name.size() > kMaxModelNameBytes) return util::fail("Invalid model name");
  if (name == kParakeetModelId || name == kPunctuationModelId) return std::string(name);
  auto spec = lookup_whisper_model(name, table);
  if (!spec) return util::fail(spec.error());
  std::string_view file = spec->file_name;
  // The id comes from the table entry and not from the given name, so different spellings accepted
  // by the lookup end in one id. Both removals rely on each table file name having the 5-byte
  // prefix and the 4-byte suffix; a shorter name would make them undefined.
  file.remove_prefix(kWhisperPrefix.size());
  file.remove_suffix(kWhisperSuffix.size());
  return std::string(file);
}

// The id selects only the expected size; the name of the given file is not compared with it, so
// the caller must pair the two correctly.
bool whisper_model_present(std::string_view id, const fs::path& file, WhisperModelTable table) {
  auto spec = lookup_whisper_model(id, table);
  if (!spec) return false;
  const auto size = regular_file_size(file);
  return size && *size == spec->size_bytes;
}

// One missing or wrongly sized file makes the whole set incomplete, and the loop stops there. An
// empty list counts as complete.
bool parakeet_model_complete(const fs::path& folder, const std::vector<ArtifactSpec>& files) {
  for (const auto& file : files) {
    const auto size = regular_file_size(folder / file.label);
    if (!size || *size != file.size) return false;
  }
  return true;
}

bool parakeet_model_complete(const fs::path& folder) {
  return parakeet_model_complete(folder, PARAKEET_V3_FILES());
}

bool punctuation_model_present(const fs::path& folder) {
  const auto size = regular_file_size(folder / kPunctuationModelFile);
  // No size is pinned for this model, so only an empty file can be told from a finished one.
  return size && *size > 0;
}

void note_rejected_model_files(const fs::path& models, const ModelStoreConfig& config) {
  auto check = [](const fs::path& file, std::uint64_t pinned) {
    const auto size = regular_file_size(file);
    // A missing file gives no size and passes silently; only a file that exists with another size
    // is noted.
    if (size && *size != pinned)
      rejected_model_files().note(file, model_size_mismatch(*size, pinned));
  };
  for (const auto& spec : config.whisper_models) check(models / spec.file_name, spec.size_bytes);
  for (const auto& file : config.parakeet_files) {
    check(models / kParakeetModelFolder / file.label, file.size);
  }
}

util::Result<std::vector<std::string>> list_downloaded_models(const fs::path& models,
                                                              const ModelStoreConfig& config) {
  // Recording comes first, so wrongly sized files are noted even when opening the folder fails
  // further down.
  note_rejected_model_files(models, config);
  std::vector<std::string> ids;
  if (parakeet_model_complete(models / kParakeetModelFolder, config.parakeet_files)) {
    ids.emplace_back(kParakeetModelId);
  }
  if (punctuation_model_present(models / kPunctuationModelFolder)) {
    ids.emplace_back(kPunctuationModelId);
  }

  std::unique_ptr<DIR, DirCloser> dir(::opendir(models.c_str()));
  if (!dir) {
    // errno is copied at once, because later library calls may overwrite it.
    const int error = errno;
    // This early return skips the sort below, but the ids are already in order: "parakeet-v3" is
    // added before "punctuation".
    if (error == ENOENT) return ids;
    return util::fail("Failed to inspect downloaded models: " + util::os_error_text(error));
  }
  const WhisperModelTable table = config.whisper_models;
  for (;;) {
    // readdir returns null both at the end and on a failure, and only errno tells which. It is
    // cleared before each read because the file checks of the previous round may have left a value
    // in it.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      // After a failed read the position is unknown; what was listed so far stands.
      if (errno != 0) {
        diagnostics::log_warn(
            "Models", "Skipping unreadable model directory entry: " + util::os_error_text(errno));
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (!util::is_valid_utf8(name)) continue;
    // The prefix and suffix together take 9 bytes, so the length test keeps both removals below in
    // range. "ggml-base.bin" leaves "base"; "ggml-.bin" leaves an empty id for the lookup to
    // judge.
    if (name.size() < kWhisperPrefix.size() + kWhisperSuffix.size() ||
        !name.starts_with(kWhisperPrefix) || !name.ends_with(kWhisperSuffix)) {
      continue;
    }
    std::string_view id = name;
    id.remove_prefix(kWhisperPrefix.size());
    id.remove_suffix(kWhisperSuffix.size());
    // Only the model's own file name counts: "ggml-ggml-base.bin" or "ggml-base.bin.bin" would
    // otherwise pass the lookup and list an id that no engine finds a file for.
    auto spec = lookup_whisper_model(id, table);
    if (!spec || spec->file_name != name) continue;
    if (whisper_model_present(id, models / std::string(name), table)) ids.emplace_back(id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

util::Result<std::vector<std::string>> list_downloaded_models_async(
    const core::AppHandle& app, const ModelStoreConfig& config) {
  auto models = models_folder(config);
  if (!models) return util::fail(models.error());
  auto listed = app.runtime()
                    .spawn_blocking("Model inspection",
                                    [models = *models, config] {
                                      return list_downloaded_models(models, config);
                                    })
                    .wait();
  if (!listed) return util::fail(listed.error());
  return std::move(listed).value();
}

util::Status delete_whisper_model_file(const fs::path& file) {
  // ENOENT counts as success, so deleting twice is harmless. unlink removes a symbolic link itself
  // and leaves its target in place, although the presence check follows links.
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return util::ok_status();
  return util::fail("Failed to delete model file: " + util::last_os_error_text());
}

util::Status delete_parakeet_model(core::AppHandle& app, const fs::path& folder) {
  stop_parakeet_server(app);
  std::error_code ec;
  fs::remove_all(folder, ec);
  // The folder may vanish while it is being removed; that still reaches the wanted state and is no
  // failure.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return util::fail("Failed to delete parakeet directory: " + util::os_error_text(ec.value()));
  }
  return util::ok_status();
}

util::Status delete_punctuation_model(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return util::fail("Failed to delete punctuation model: " + util::os_error_text(ec.value()));
  }
  return util::ok_status();
}

util::Status reset_engine_if_parakeet_deleted(const ModelStoreConfig& config) {
  const settings::SettingsStore& store = config.settings_store != nullptr
                                             ? *config.settings_store
                                             : settings::default_settings_store();
  // The engine is tested inside the callback, on the same loaded settings that are then changed,
  // so a choice made in the meantime by another writer is not overwritten. Engine and model name
  // change together, because a Parakeet model name would not fit the Whisper engine.
  auto updated = store.update_settings([](settings::Settings& settings) {
    if (settings.local_engine != "parakeet") return false;
    diagnostics::log_info(
        "Models", "Deleted the active parakeet model; switching local engine to whisper/base");
    settings.local_engine = "whisper";
    settings.model_name = "base";
    return true;
  });
  if (!updated) return util::fail(updated.error());
  return util::ok_status();
}

}  // namespace kelo::engines
