/*
 * Builds the default surroundings of the Whisper engine: folder lookups that turn a missing folder
 * into an error text, the settings loader and the thread count. The lookups are stored as
 * functions, so a folder is resolved at each call and not when the configuration is built.
 */
#include "engines/whisper/whisper_engine_config.h"

#include <algorithm>
#include <thread>

#include "platform/paths.h"
#include "settings/settings_store.h"

namespace kelo::engines {

EngineFolders default_engine_folders() {
  EngineFolders folders;
  folders.resource_dir = []() -> util::Result<std::filesystem::path> {
    auto dir = platform::executable_dir();
    if (!dir) return util::fail("the program's own folder is unknown");
    return *dir;
  };
  folders.local_data_dir = []() -> util::Result<std::filesystem::path> {
    auto dir = platform::app_local_data_dir();
    if (!dir) return util::fail("neither XDG_DATA_HOME nor HOME names a folder");
    return *dir;
  };
  folders.executable_dir = [] { return platform::executable_dir(); };
  return folders;
}

namespace {
WhisperEngineConfig make_default_config() {
  WhisperEngineConfig config;
  config.load_settings = [] { return settings::load_settings(); };
  return config;
}
}  // namespace

const WhisperEngineConfig& default_whisper_engine_config() {
  // Built on first use and never freed, so the returned reference stays valid even while the
  // process is tearing down its statics.
  static const WhisperEngineConfig* config = new WhisperEngineConfig(make_default_config());
  return *config;
}

unsigned whisper_thread_count() {
  const unsigned reported = std::thread::hardware_concurrency();
  // For example, 6 hardware threads give 6, 16 give 8, and 0, which means unknown, gives 4.
  return reported == 0 ? 4 : std::min(reported, 8U);
}

}  // namespace kelo::engines
