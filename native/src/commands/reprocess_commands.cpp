// `reprocess_history_text`: a history text cleaned up again by the chosen provider, or by the
// local normaliser. The text is never logged or stored.
#include "commands/dispatcher.h"
#include "engines/cloud/history_reprocess.h"
#include "settings/settings_store.h"

namespace kelo::commands {

namespace {

CommandResult reprocess_history_text(CommandCall& call) {
  auto loaded = call.run_worker("Settings load", [] { return settings::load_settings(); });
  if (!loaded) return util::fail(loaded.error());
  engines::CloudCallOptions options;
  auto services = call.app().try_state<engines::CloudServices>();
  if (services) {
    options.endpoints = &services->endpoints;
    options.client = services->client;
  }
  auto cleaned = engines::reprocess_history_text(*loaded, call.args().text("text"),
                                                 call.args().text("language"), {}, options);
  if (!cleaned) return util::fail(cleaned.error());
  return Answer::string(*cleaned);
}

}  // namespace

void register_reprocess_commands(CommandTable& table) {
  table.bind("reprocess_history_text", reprocess_history_text);
}

}  // namespace kelo::commands
