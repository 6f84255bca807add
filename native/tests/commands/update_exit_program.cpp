// A program that asks for the offered update through the real dispatcher and the real end of the
// program: it must not answer, but end with code 0 once the verified installer runs.
// Arguments: <feed url> <configured public key> <updates folder> <program folder> <log folder>
//            <running version>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "artifacts/updater/app_update.h"
#include "commands/command_table.h"
#include "commands/dispatcher.h"
#include "diagnostics/logger.h"

int main(int argc, char** argv) {
  using namespace kelo;
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s feed pubkey updates app-dir log-dir version\n", argv[0]);
    return 2;
  }
  diagnostics::init_logger(argv[5]);
  auto runtime = std::make_shared<util::Runtime>();
  core::AppHandle app(runtime);
  auto services = std::make_shared<artifacts::UpdaterServices>();
  services->settings = {{argv[1]}, argv[2], argv[6]};
  services->options.allow_loopback_http = true;
  services->options.updates_folder = argv[3];
  services->options.app_dir = argv[4];
  // The test reads the log after the end: the writer gets all the time a loaded machine needs
  // (the flush returns as soon as the lines are written).
  services->options.log_flush_limit = std::chrono::seconds(30);
  app.manage(services);
  const commands::CommandTable table = commands::build_command_table();

  auto answer = std::make_shared<std::promise<std::string>>();
  commands::Invocation invocation{"install_app_update", nlohmann::json::object(), false, "main",
                                  commands::Responder([answer](bool ok, std::string text) {
                                    answer->set_value((ok ? "answered: " : "failed: ") + text);
                                  })};
  if (!commands::dispatch_invoke(table, app, std::move(invocation))) {
    std::fprintf(stderr, "install_app_update is not bound\n");
    return 3;
  }
  auto future = answer->get_future();
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "no answer and no end within 60 s\n");
    return 4;
  }
  // Reaching this line means the installation returned instead of ending the program.
  std::printf("%s\n", future.get().c_str());
  return 5;
}
