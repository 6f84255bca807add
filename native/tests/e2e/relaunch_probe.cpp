// Kelo itself, plus one step once start-up is done: it writes "<pid>.args" (its arguments, one a
// line) into $KELO_TEST_RECORD_DIR, and the first instance to find no "relaunched" marker there
// creates it and sends relaunch_app through the command table, as the settings page does. With
// KELO_TEST_RELAUNCH_UNLINK_SELF=1 it first deletes its own executable, so the new process cannot
// start; the command's error text goes to "relaunch-error".
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/run.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  kelo::app::EntryHooks hooks;
  std::vector<std::string> args(argv, argv + argc);
  hooks.after_setup = [args](kelo::core::AppHandle& app, kelo::platform::DesktopShell&,
                             const kelo::commands::CommandTable& table) {
    const char* dir_text = std::getenv("KELO_TEST_RECORD_DIR");
    if (dir_text == nullptr) return;
    const fs::path dir(dir_text);
    {
      std::ofstream out(dir / (std::to_string(::getpid()) + ".args.tmp"));
      for (std::size_t i = 1; i < args.size(); ++i) out << args[i] << "\n";
    }
    fs::rename(dir / (std::to_string(::getpid()) + ".args.tmp"),
               dir / (std::to_string(::getpid()) + ".args"));
    if (fs::exists(dir / "relaunched")) return;
    std::ofstream(dir / "relaunched").put('1');
    const char* unlink_self = std::getenv("KELO_TEST_RELAUNCH_UNLINK_SELF");
    if (unlink_self != nullptr && std::string(unlink_self) == "1") {
      fs::remove(fs::read_symlink("/proc/self/exe"));
    }
    kelo::commands::Invocation call{"relaunch_app", nlohmann::json::object(), false, "main",
                                    kelo::commands::Responder([dir](bool ok, std::string text) {
                                      std::ofstream(dir / "relaunch-error")
                                          << (ok ? "answered: " : "") << text;
                                    })};
    kelo::commands::dispatch_invoke(table, app, std::move(call));
  };
  return kelo::app::runtime_entry(argc, argv, hooks);
}
