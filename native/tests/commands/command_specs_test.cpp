// The declared command table, held line by line to the dispatcher's table, and its exact-name
// lookup; the declared names are exactly the names some window is granted.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "commands/command_specs.h"
#include "commands/command_table.h"
#include "manifest/permissions.h"

using namespace kelo::commands;

namespace {

// name | page arguments ("?" optional, "!" kept wiped) | injected | runs on | workers
const char* const kExpected[] = {
    "open_url | url text | appHandle | runtime | ",
    "close_window |  | window | event loop | ",
    "minimize_window |  | window | event loop | ",
    "start_dragging_command |  | window | event loop | ",
    "hide_overlay_window |  | window | event loop | ",
    "relaunch_app |  | appHandle | event loop | ",
    "get_engine_health |  | appHandle | event loop | ",
    "get_history |  | appHandle | runtime | History load",
    "clear_history |  | appHandle | runtime | History clear",
    "copy_to_clipboard | text text | none | runtime | Clipboard",
    "get_audio_input_devices |  | none | runtime | ",
    "start_mic_meter |  | appHandle | runtime | Settings load",
    "stop_mic_meter |  | none | event loop | ",
    "log_frontend_event | level text, tag text, session text?, message text | none | runtime | ",
    "get_diagnostic_report |  | appHandle | runtime | Diagnostic report",
    "get_settings |  | appHandle | runtime | Settings load",
    "set_settings | settings settings, base settings? | appHandle | runtime | Settings storage",
    "set_provider_key | provider text, key text! | appHandle | runtime | API key storage",
    "set_ui_language | uiLanguage text | appHandle | runtime | Interface language storage",
    "get_downloaded_models |  | appHandle | runtime | Model inspection",
    "download_model_command | modelName text | appHandle | runtime | Artifact verification, "
    "Artifact installation",
    "cancel_model_download | modelName text | appHandle | runtime | ",
    "delete_model_command | modelName text | appHandle | runtime | Whisper model deletion, "
    "Parakeet deletion, Punctuation deletion",
    "check_gpu_downloaded | provider text | appHandle | runtime | ",
    "check_nvidia_runtime_on_path |  | none | event loop | ",
    "check_nvidia_driver |  | none | event loop | ",
    "download_gpu_binaries | provider text, acceptedNvidiaTerms bool | appHandle | runtime | CUDA "
    "install, Artifact verification, Artifact installation",
    "cancel_gpu_download | provider text | appHandle | runtime | ",
    "delete_gpu_binaries | provider text | appHandle | runtime | GPU deletion",
    "check_for_app_update |  | appHandle | runtime | ",
    "install_app_update |  | appHandle | runtime | ",
    "reprocess_history_text | text text, language text | appHandle | runtime | Settings load",
};

// Builds the same one-line form as the rows of kExpected, so a mismatch shows as two readable
// strings. The separators are written even around empty parts, which is why a command with no
// arguments and no workers reads "close_window |  | window | event loop | ", with two spaces in
// the middle and a blank at the end.
std::string describe(const CommandSpec& spec) {
  std::string out(spec.name);
  out += " | ";
  for (std::size_t i = 0; i < spec.args.size(); ++i) {
    const ArgSpec& arg = spec.args[i];
    if (i > 0) out += ", ";
    out += std::string(arg.name) + " ";
    // Whatever is neither Text nor Bool prints as "settings", so a further ArgType needs its own
    // branch here or it would pass for a settings argument.
    out += arg.type == ArgType::Text ? "text" : arg.type == ArgType::Bool ? "bool" : "settings";
    if (arg.optional) out += "?";
    if (arg.secret) out += "!";
  }
  out += " | ";
  out += spec.injected == Injected::None     ? "none"
         : spec.injected == Injected::Window ? "window"
                                             : "appHandle";
  out += spec.runs_on == RunsOn::EventLoop ? " | event loop | " : " | runtime | ";
  for (std::size_t i = 0; i < spec.workers.size(); ++i) {
    if (i > 0) out += ", ";
    out += spec.workers[i];
  }
  return out;
}

}  // namespace

TEST(CommandSpecs, TheDeclaredTable) {
  const auto commands = declared_commands();
  // This has to stop the test, because the loop uses one index for both tables and a longer
  // declared table would read past the end of kExpected.
  ASSERT_EQ(commands.size(), std::size(kExpected));
  std::size_t event_loop = 0;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(describe(commands[i]), kExpected[i]);
    // The index computed from a spec must be its position in the table.
    EXPECT_EQ(declared_index(commands[i]), i);
    // The comparison adds 1 for an event-loop command and 0 for a runtime one.
    event_loop += commands[i].runs_on == RunsOn::EventLoop;
    // The bounds are tight: open_url has 8 characters and check_nvidia_runtime_on_path has 28, so
    // a shorter or longer name must move them.
    EXPECT_GE(commands[i].name.size(), 8u);
    EXPECT_LE(commands[i].name.size(), 28u);
  }
  // 9 and 23 add up to the 32 rows above. Moving a command between threads changes both numbers as
  // well as its row.
  EXPECT_EQ(event_loop, 9u);
  EXPECT_EQ(commands.size() - event_loop, 23u);
}

TEST(CommandSpecs, LookupIsByteForByte) {
  for (const auto& spec : declared_commands()) {
    // Addresses are compared, so the lookup must return the table's own entry and not an equal
    // copy.
    EXPECT_EQ(find_declared_command(spec.name), &spec) << spec.name;
    const std::string name(spec.name);
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // For open_url these are "OPEN_URL", "open_url ", " open_url", "pen_url", "open_ur" and
    // "open_url_". A lookup that folds case, trims blanks or accepts a prefix fails on at least
    // one of them.
    for (const std::string& variant : {upper, name + " ", " " + name, name.substr(1),
                                       name.substr(0, name.size() - 1), name + "_"}) {
      EXPECT_EQ(find_declared_command(variant), nullptr) << variant;
    }
  }
  // The last entry gives its length, 13, so that the zero byte after the 12 characters of
  // get_settings belongs to the name. A lookup that stopped at that byte would wrongly find the
  // command.
  const std::vector<std::string> unknown_names = {"",
                                                  "x",
                                                  "check_for_update",
                                                  "get_overlay_preferences",
                                                  std::string(200, 'a'),
                                                  std::string("get_settings\0", 13)};
  for (const auto& unknown : unknown_names) {
    EXPECT_EQ(find_declared_command(unknown), nullptr) << unknown;
  }
}

TEST(CommandSpecs, DeclaredNamesAreTheGrantedNames) {
  std::set<std::string> declared, granted;
  for (const auto& spec : declared_commands()) declared.emplace(spec.name);
  for (const auto& permission : kelo::manifest::app_command_permissions()) {
    // A permission that no window holds does not count, so it may exist without a declared
    // command.
    if (!permission.granted_to.empty()) granted.emplace(permission.command);
  }
  EXPECT_EQ(declared, granted);
  // A set drops duplicates, so a name declared twice would pass the comparison above but leave
  // fewer names than the count.
  EXPECT_EQ(declared.size(), kDeclaredCommandCount);
}

TEST(CommandSpecs, BodiesBindOnlyToDeclaredNamesOnce) {
  CommandTable table;
  // The body itself is valid, so the first two refusals below can come only from the name.
  auto body = [](CommandCall&) { return CommandResult(Answer::null()); };
  EXPECT_THROW(table.bind("echo", body), std::logic_error);
  EXPECT_THROW(table.bind("check_for_update", body), std::logic_error);
  // A declared name with an empty body is refused too, and the refusal must leave the name free,
  // since the next line binds it.
  EXPECT_THROW(table.bind("get_settings", CommandBody()), std::logic_error);
  table.bind("get_settings", body);
  // A second body for the same name is an error and does not replace the first.
  EXPECT_THROW(table.bind("get_settings", body), std::logic_error);
  EXPECT_TRUE(table.find("get_settings").has_value());
  // Being declared is not enough to be found; the name needs a body as well.
  EXPECT_FALSE(table.find("set_settings").has_value());
  // The refused names left no trace in the table.
  EXPECT_EQ(table.bound_names(), std::vector<std::string_view>{"get_settings"});

  // What Kelo itself binds is a subset of the declared table (building it must not throw).
  CommandTable kelo = build_command_table();
  for (auto name : kelo.bound_names()) EXPECT_NE(find_declared_command(name), nullptr);
}
