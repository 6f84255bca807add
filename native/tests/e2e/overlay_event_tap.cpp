// Kelo itself (the same entry as main.cpp), plus a native listener that appends every overlay
// event the session emits ("recording-state", "hide-overlay-requested", "overlay-preferences") to
// the file named by $KELO_TEST_EVENT_LOG, one line each: the event name, a space, the payload's
// JSON. The desktop dictation tests read it to see the overlay's states and notices, which
// otherwise only reach the web page.
//
// With $KELO_TEST_PARAKEET_RESOURCE set, the sessions' Parakeet engine (final transcription and
// live run) starts the server program in that folder's `binaries` with the model files that lie in
// the Parakeet model folder, pinned as they are (the product's table asks for the real 670 MB
// model); everything else is Kelo's own.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/run.h"
#include "dictation/session/session_services.h"
#include "dictation/streaming/live_parakeet.h"
#include "engines/local_transcription.h"
#include "engines/parakeet/parakeet_file_transcription.h"
#include "engines/parakeet/parakeet_server.h"
#include "platform/paths.h"
#include "settings/settings_store.h"
#include "support/parakeet_models.h"

namespace {

namespace fs = std::filesystem;
using namespace kelo;

// One write per line on an O_APPEND descriptor, so lines from concurrent emitters never mix.
void append_line(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void use_parakeet_engine_from(core::AppHandle& app, const fs::path& resource) {
  auto local = platform::app_local_data_dir();
  if (!local) return;
  auto config = std::make_shared<engines::ParakeetEngineConfig>();
  config->folders.resource_dir = [resource]() -> util::Result<fs::path> { return resource; };
  config->folders.executable_dir = [] { return std::optional<fs::path>(); };
  config->load_settings = [] { return settings::load_settings(); };
  testing::pin_parakeet_model_files(*config, engines::parakeet_model_dir(*local));

  auto services = std::make_shared<dictation::SessionServices>();
  services->transcribe_local = [config](core::AppHandle& handle, std::string_view model,
                                        const fs::path& wav, std::string_view language,
                                        std::string_view dictionary, std::uint64_t generation) {
    engines::LocalTranscriptionConfig engines_config;
    engines_config.parakeet = [config](core::AppHandle& h, const fs::path& file,
                                       std::string_view lang, std::string_view dict,
                                       std::uint64_t g) {
      return engines::transcribe_wav_with_parakeet(h, file, lang, dict, g, *config);
    };
    return engines::transcribe_locally(handle, model, wav, language, dictionary, generation,
                                       engines_config);
  };
  services->live_streaming = [config](core::AppHandle& handle, std::uint64_t generation,
                                      dictation::LiveSampleReceiver samples,
                                      dictation::StopFlag stop) {
    engines::StreamingRunOptions options;
    options.decode.ensure_server = [config](core::AppHandle& h) {
      return engines::ensure_parakeet_server(h, *config);
    };
    return dictation::run_live_parakeet_streaming(handle, generation, std::move(samples),
                                                  std::move(stop), options);
  };
  services->batch_preview = dictation::default_session_services().batch_preview;
  app.manage<dictation::SessionServices>(services);
}

}  // namespace

int main(int argc, char** argv) {
  app::EntryHooks hooks;
  hooks.after_setup = [](core::AppHandle& app, platform::DesktopShell&,
                         const commands::CommandTable&) {
    if (const char* resource = std::getenv("KELO_TEST_PARAKEET_RESOURCE")) {
      use_parakeet_engine_from(app, resource);
    }
    const char* path = std::getenv("KELO_TEST_EVENT_LOG");
    if (path == nullptr) return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    for (const char* event : {"recording-state", "hide-overlay-requested", "overlay-preferences"}) {
      app.events().listen(event, [fd, name = std::string(event)](const nlohmann::json& payload) {
        append_line(fd, name + " " + payload.dump() + "\n");
      });
    }
  };
  return app::runtime_entry(argc, argv, hooks);
}
