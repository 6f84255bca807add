// The settings window's history list and its copy button: the encrypted history store and the
// clipboard, each worked on the blocking pool.
#include <string>

#include "commands/command_table.h"
#include "dictation/clipboard/clipboard_text.h"
#include "dictation/history/history_entry.h"
#include "dictation/history/history_store.h"

namespace kelo::commands {
namespace {

CommandResult get_history(CommandCall& call) {
  auto text = call.run_worker("History load", []() -> util::Result<std::string> {
    auto entries = dictation::HistoryStore().read_history();
    if (!entries) return util::fail(entries.error());
    std::string json = dictation::encode_history_json(*entries);
    dictation::wipe_history_entries(*entries);
    return json;
  });
  if (!text) return util::fail(text.error());
  return Answer::written(std::move(text).value());
}

// No "history-updated": the page reloads its list itself after the call.
CommandResult clear_history(CommandCall& call) {
  auto cleared = call.run_worker("History clear", []() -> util::Status {
    return dictation::HistoryStore().clear_history_store();
  });
  if (!cleared) return util::fail(cleared.error());
  return Answer::null();
}

CommandResult copy_to_clipboard(CommandCall& call) {
  auto copied = dictation::copy_text_to_clipboard_async(call.handle(), call.args().text("text"));
  if (!copied) return util::fail(copied.error());
  return Answer::null();
}

}  // namespace

void register_history_commands(CommandTable& table) {
  table.bind("get_history", get_history);
  table.bind("clear_history", clear_history);
  table.bind("copy_to_clipboard", copy_to_clipboard);
}

}  // namespace kelo::commands
