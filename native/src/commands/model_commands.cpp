// The four model commands of the settings window: list the models on disk, download one (the
// command's task runs the whole download), ask a running download to stop, delete one. Every
// model name from the page is resolved to a model id first.
#include "artifacts/artifact_state.h"
#include "artifacts/model_downloads.h"
#include "commands/dispatcher.h"
#include "engines/model_store.h"
#include "engines/parakeet/parakeet_engine_config.h"

namespace kelo::commands {

namespace {

std::string cannot_delete_text(std::string_view id) {
  return "Cannot delete '" + std::string(id) + "' while its download is active";
}

CommandResult get_downloaded_models(CommandCall& call) {
  auto services = artifacts::model_services(call.app());
  auto listed = engines::list_downloaded_models_async(call.app(), services->store);
  if (!listed) return util::fail(listed.error());
  return Answer::of(nlohmann::ordered_json(*listed));
}

CommandResult download_model_command(CommandCall& call) {
  auto services = artifacts::model_services(call.app());
  auto id =
      engines::resolve_model_id(call.args().text("modelName"), services->store.whisper_models);
  if (!id) return util::fail(id.error());
  const util::Status downloaded =
      *id == engines::kParakeetModelId
          ? artifacts::download_parakeet_model(call.app(), *services)
          : artifacts::download_whisper_model(call.app(), *id, *services);
  if (!downloaded) return util::fail(downloaded.error());
  return Answer::null();
}

CommandResult cancel_model_download(CommandCall& call) {
  auto services = artifacts::model_services(call.app());
  auto id =
      engines::resolve_model_id(call.args().text("modelName"), services->store.whisper_models);
  if (!id) return util::fail(id.error());
  // Without the managed state no download can be running, so there is nothing to record.
  if (auto state = call.app().try_state<artifacts::ArtifactState>()) {
    state->download_registries.request_download_cancellation(*id);
  }
  return Answer::null();
}

CommandResult delete_model_command(CommandCall& call) {
  core::AppHandle& app = call.app();
  auto services = artifacts::model_services(app);
  auto id =
      engines::resolve_model_id(call.args().text("modelName"), services->store.whisper_models);
  if (!id) return util::fail(id.error());
  auto state = app.try_state<artifacts::ArtifactState>();
  if (!state) return util::fail("Application state is not initialized");
  // The deletion holds the id's registration for its whole run, so a download of the same model
  // cannot start while its files are being removed.
  auto registration = state->download_registries.begin_model_download(*id);
  if (!registration) return util::fail(cannot_delete_text(*id));
  auto models = engines::models_folder(services->store);
  if (!models) return util::fail(models.error());

  if (*id == engines::kParakeetModelId) {
    const auto folder = *models / engines::kParakeetModelFolder;
    auto deleted = call.run_worker("Parakeet deletion", [&app, folder] {
      return engines::delete_parakeet_model(app, folder);
    });
    if (!deleted) return util::fail(deleted.error());
    auto reset = engines::reset_engine_if_parakeet_deleted(services->store);
    if (!reset) return util::fail(reset.error());
  } else if (*id == engines::kPunctuationModelId) {
    const auto folder = *models / engines::kPunctuationModelFolder;
    auto deleted = call.run_worker("Punctuation deletion",
                                   [folder] { return engines::delete_punctuation_model(folder); });
    if (!deleted) return util::fail(deleted.error());
  } else {
    auto file = engines::resolve_whisper_model_file(*id, services->store.whisper_models);
    if (!file) return util::fail(file.error());
    const auto path = *models / *file;
    auto deleted = call.run_worker("Whisper model deletion",
                                   [path] { return engines::delete_whisper_model_file(path); });
    if (!deleted) return util::fail(deleted.error());
  }
  return Answer::null();
}

}  // namespace

void register_model_commands(CommandTable& table) {
  table.bind("get_downloaded_models", get_downloaded_models);
  table.bind("download_model_command", download_model_command);
  table.bind("cancel_model_download", cancel_model_download);
  table.bind("delete_model_command", delete_model_command);
}

}  // namespace kelo::commands
