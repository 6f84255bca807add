// Kelo itself, plus, once start-up is done: every SIGUSR1 sends close_window for `main` through the
// command table, as the settings page's close button does, and appends the answer (one a line) to
// "close-answers" in $KELO_TEST_RECORD_DIR. The file "ready" there says the signal is handled.
#include <glib-unix.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/run.h"

namespace fs = std::filesystem;

namespace {

struct Closer {
  kelo::core::AppHandle* app;
  const kelo::commands::CommandTable* table;
  fs::path dir;
};

gboolean close_main(gpointer data) {
  auto* closer = static_cast<Closer*>(data);
  kelo::commands::Invocation call{
      "close_window", nlohmann::json::object(), false, "main",
      kelo::commands::Responder([dir = closer->dir](bool ok, std::string text) {
        std::ofstream(dir / "close-answers", std::ios::app)
            << (ok ? "" : "error: ") << text << "\n";
      })};
  kelo::commands::dispatch_invoke(*closer->table, *closer->app, std::move(call));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  kelo::app::EntryHooks hooks;
  hooks.after_setup = [](kelo::core::AppHandle& app, kelo::platform::DesktopShell&,
                         const kelo::commands::CommandTable& table) {
    const char* dir_text = std::getenv("KELO_TEST_RECORD_DIR");
    if (dir_text == nullptr) return;
    // Lives as long as the process: the handler may run until the loop ends.
    auto* closer = new Closer{&app, &table, fs::path(dir_text)};
    g_unix_signal_add(SIGUSR1, close_main, closer);
    std::ofstream(closer->dir / "ready").put('1');
  };
  return kelo::app::runtime_entry(argc, argv, hooks);
}
