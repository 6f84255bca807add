// The bodies of the settings, window, engine-health, URL, history, log and report commands through
// the dispatcher, on the real settings store, key store and history store in private XDG folders.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "command_harness.h"
#include "commands/command_table.h"
#include "commands/engine_health.h"
#include "commands/shell_services.h"
#include "dictation/history/history_store.h"
#include "dictation/session/session_state.h"
#include "engines/parakeet/parakeet_server.h"
#include "engines/support/engine_state.h"
#include "engines/whisper/whisper_supervision.h"
#include "platform/fake/fake_shell.h"
#include "settings/settings_json.h"
#include "settings/settings_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace kelo;
using kelo::testing::Answered;
using kelo::testing::CommandHarness;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

namespace fs = std::filesystem;

// One set of private folders per process: the default stores read the XDG variables on each call,
// and the user key made on the first use must stay where it was made.
const fs::path& private_home() {
  // Constructed before the variables are set and kept until the process ends, so the paths stay
  // valid for all tests.
  static kelo::testing::TempDir home;
  // A static initializer runs once, so later calls leave the environment alone. The 1 passed to
  // setenv replaces values inherited from the caller's environment, which would otherwise lead to
  // real user data.
  static const bool set = [] {
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    return true;
  }();
  (void)set;
  return home.path();
}

// Each test gets a new harness with the real command table, an empty event list, no settings file
// and an empty history. The folders themselves are shared by the process, which is why SetUp has
// to clear them. Tests register only the services they need; several check first what a command
// answers without them.
class CommandBodies : public ::testing::Test {
 protected:
  CommandBodies() {
    (void)private_home();
    harness.table = commands::build_command_table();
    // Events are stored as name and serialized text in the order sent, so tests can compare the
    // exact member order. The lock is needed because commands need not run on the test's own
    // thread.
    harness.app().events().set_window_emitter(
        [this](const std::string& event, const ordered_json& payload) {
          std::lock_guard lock(mutex_);
          events_.emplace_back(event, payload.dump());
        });
  }
  // The constructor has already pointed the XDG variables at the private folders, so the path
  // asked for here lies inside them. The whole folder is removed, including whatever lies beside
  // the settings file; the error code is ignored because the folder may not exist.
  void SetUp() override {
    auto path = settings::default_settings_store().settings_file_path();
    ASSERT_TRUE(path.ok());
    settings_file = *path;
    std::error_code ec;
    fs::remove_all(settings_file.parent_path(), ec);
    ASSERT_TRUE(dictation::HistoryStore().clear_history_store().ok());
  }

  // Runs one command through the dispatcher as the given window, "main" unless a test says
  // otherwise.
  Answered call(const std::string& command, json args = json::object(),
                const std::string& window = "main") {
    auto answered = harness.dispatch(command, std::move(args), false, window);
    // A command that was not dispatched becomes a failed answer with its own text, so the test
    // reports it and does not read an empty optional.
    return answered.value_or(Answered{false, "not dispatched", 0});
  }
  // Answers, with the events sent while the command ran and those before its answer.
  std::vector<std::pair<std::string, std::string>> events() {
    // Returns a copy taken under the lock, so a test can look at it while commands go on sending.
    std::lock_guard lock(mutex_);
    return events_;
  }
  void forget_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Reads the file anew on each call, so tests see what was really written. A failed load is
  // recorded with EXPECT, since ASSERT cannot be used in a function that returns a value; the
  // defaults then let the caller continue.
  settings::Settings stored() {
    auto loaded = settings::load_settings();
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    return loaded.ok() ? std::move(loaded).value() : settings::default_settings();
  }
  std::string settings_text() { return kelo::testing::read_file(settings_file); }
  // SetUp removes the folder, so it may have to be made again before the file is written.
  void write_settings_text(const std::string& text) {
    fs::create_directories(settings_file.parent_path());
    kelo::testing::write_file(settings_file, text);
  }

  CommandHarness harness;
  fs::path settings_file;

 private:
  // Guards events_, which the emitter fills and the test reads.
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// --- Settings ---------------------------------------------------------------------------------

TEST_F(CommandBodies, SetSettingsStoresSendsBothEventsInOrderAndAppliesTheToggleFlag) {
  // Registered before the call, so that the command finds a session to apply the toggle flag to.
  auto session = std::make_shared<dictation::SessionState>(false);
  harness.app().manage<dictation::SessionState>(session);
  json page = {{"hotkey", "Ctrl+Alt+K"},
               {"toggle_enabled", true},
               {"overlay_sounds", false},
               {"overlay_sound_theme", "rhodes"},
               {"overlay_sound_volume", 0.8},
               {"overlay_show_timer", false},
               {"api_key_openai", "sk-should-never-be-stored"}};
  const Answered answer = call("set_settings", {{"settings", page}});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, "null");
  // Both events were sent before the answer reached the page.
  const auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "overlay-preferences");
  EXPECT_EQ(sent[0].second,
            R"({"overlay_sounds":false,"overlay_sound_theme":"rhodes","overlay_sound_volume":0.8,)"
            R"("overlay_show_timer":false})");
  EXPECT_EQ(sent[1].first, "settings-changed");
  EXPECT_EQ(sent[1].second, "null");
  EXPECT_TRUE(session->toggle_mode.load());

  const settings::Settings now = stored();
  EXPECT_EQ(now.hotkey, "Ctrl+Alt+K");
  EXPECT_TRUE(now.toggle_enabled);
  EXPECT_EQ(now.overlay_sound_theme, "rhodes");
  // The key was sent as a plain member of the page's object. It must be missing from the loaded
  // settings and, checked next, from the raw text of the file too.
  EXPECT_TRUE(now.api_key_openai.empty());
  EXPECT_EQ(settings_text().find("sk-should"), std::string::npos);
}

// The engine sync is not awaited: held on the Parakeet lifecycle lock (as while a dictation starts
// the server), set_settings still sends both events and answers. Released, the sync runs to its
// end; with no server program here its failure is logged, never answered.
TEST_F(CommandBodies, SetSettingsAnswersWhileTheEngineSyncIsHeld) {
  // Counts matching lines in the flushed log. Other tests in the process may have logged the same
  // failure, so the test compares against a count taken at the start.
  const auto failures = [] {
    return kelo::testing::count_occurrences(kelo::testing::flush_test_log(),
                                            "[ERROR] [Sidecar] Failed to start Parakeet server: ");
  };
  const std::size_t failed_before = failures();
  auto engines = std::make_shared<engines::EngineState>();
  harness.app().manage<engines::EngineState>(engines);
  // The guard sits in an optional so that it can be released in the middle of the test with
  // reset(). If the command waited for the sync, the call below would not return while this thread
  // holds the lock.
  std::optional<util::GuardedLock<std::monostate>> lifecycle;
  lifecycle.emplace(engines->parakeet_lifecycle.lock());

  // Local mode with the Parakeet engine selected is what makes the sync try to start that server.
  json page = {{"hotkey", "Ctrl+Alt+K"},
               {"transcription_mode", "local"},
               {"local_engine", "parakeet"},
               {"model_name", "parakeet-v3"},
               {"overlay_sound_theme", "rhodes"}};
  const Answered answer = call("set_settings", {{"settings", page}});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, "null");
  const auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "overlay-preferences");
  EXPECT_NE(sent[0].second.find(R"("overlay_sound_theme":"rhodes")"), std::string::npos);
  EXPECT_EQ(sent[1].first, "settings-changed");
  EXPECT_EQ(stored().local_engine, "parakeet");
  // Still held: everything logged so far holds no outcome of the sync.
  EXPECT_EQ(failures(), failed_before);

  // From here the sync can take the lock and run. Its end is visible only in the log, so the log
  // is polled every 20 ms for up to 20 seconds, and a sync that never ends fails the check after
  // the loop.
  lifecycle.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (failures() == failed_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(failures(), failed_before + 1) << "the released sync ran to its end";
  EXPECT_EQ(events().size(), 2u) << "the sync sends nothing";

  // The sync's start began the Parakeet watchdog; it ends with this test.
  std::optional<engines::EngineWatchdog> watchdog;
  {
    // The watchdog is moved out under the slot's lock and stopped after the block has released it,
    // so stopping never happens with the slot locked. A moved-from optional still counts as
    // holding a value, hence the reset.
    auto slot = engines->parakeet_watchdog.lock();
    watchdog = std::move(*slot);
    slot->reset();
  }
  engines::stop_watchdog(std::move(watchdog));
}

TEST_F(CommandBodies, RefusedSettingsLeaveTheFileByteIdenticalAndSendNothing) {
  // A valid save first, so there is a file to compare with; its own events are then dropped so
  // that the list must stay empty through the refusals.
  ASSERT_TRUE(call("set_settings", {{"settings", {{"hotkey", "Ctrl+Shift+Space"}}}}).ok);
  const std::string before = settings_text();
  forget_events();
  struct Case {
    json settings;
    std::string error;
  };
  // The cases cover a combination without a key, an unknown key name, a dictionary of 4097
  // characters, one over the limit, and a language that is not offered. In the last two the hotkey
  // is valid, so the error must come from the other member.
  const Case cases[] = {
      {{{"hotkey", "Ctrl+"}}, "Unsupported hotkey: Ctrl+"},
      {{{"hotkey", "Ctrl+Nope"}}, "Unsupported hotkey: Ctrl+Nope"},
      {{{"hotkey", "Ctrl+Space"}, {"dictionary", std::string(4097, 'a')}},
       "Dictionary exceeds the 4096-character limit"},
      {{{"hotkey", "Ctrl+Space"}, {"ui_language", "ja"}}, "Unsupported interface language: ja"},
  };
  for (const auto& c : cases) {
    const Answered answer = call("set_settings", {{"settings", c.settings}});
    EXPECT_FALSE(answer.ok) << c.settings.dump();
    EXPECT_EQ(answer.text, c.error);
    EXPECT_EQ(settings_text(), before);
    EXPECT_TRUE(events().empty()) << c.settings.dump();
  }
  // 4096 characters are stored.
  ASSERT_TRUE(
      call("set_settings",
           {{"settings", {{"hotkey", "Ctrl+Space"}, {"dictionary", std::string(4096, 'a')}}}})
          .ok);
  // The limit itself is allowed: 4096 passes where 4097 was refused above.
  EXPECT_EQ(stored().dictionary.size(), 4096u);
}

TEST_F(CommandBodies, MembersThePageNeverSendsKeepTheirStoredValues) {
  // Stored first with the opposite of their defaults.
  ASSERT_TRUE(call("set_settings", {{"settings",
                                     {{"hotkey", "Ctrl+Space"},
                                      {"voice_punctuation", true},
                                      {"whisper_keep_in_memory", false},
                                      {"language", "de"}}}})
                  .ok);
  struct Case {
    json settings;
    bool voice_punctuation;
    bool whisper_keep_in_memory;
  };
  const Case cases[] = {
      // A page save: neither member sent, both kept; every other absent member takes its default.
      {{{"hotkey", "Alt+Q"}}, true, false},
      {{{"hotkey", "Alt+Q"}, {"voice_punctuation", false}}, false, false},
      {{{"hotkey", "Alt+Q"}, {"whisper_keep_in_memory", true}}, false, true},
      {{{"hotkey", "Alt+Q"}, {"voice_punctuation", true}, {"whisper_keep_in_memory", false}},
       true,
       false},
  };
  // Each case starts from what the one before stored. The pair (punctuation, keep in memory)
  // begins as true, false; the first case keeps it; the second sends false for punctuation and
  // gives false, false; the third sends true for keeping and gives false, true; the last sends
  // both and gives true, false.
  for (const auto& c : cases) {
    ASSERT_TRUE(call("set_settings", {{"settings", c.settings}}).ok) << c.settings.dump();
    const settings::Settings now = stored();
    EXPECT_EQ(now.voice_punctuation, c.voice_punctuation) << c.settings.dump();
    EXPECT_EQ(now.whisper_keep_in_memory, c.whisper_keep_in_memory) << c.settings.dump();
    // The contrast to the two kept members: "de" was stored, but a page object without a language
    // puts the default back.
    EXPECT_EQ(now.language, settings::default_settings().language) << c.settings.dump();
    EXPECT_EQ(now.hotkey, "Alt+Q");
  }
  // An unreadable file: the defaults stand in for what was stored.
  write_settings_text("{ not json");
  ASSERT_TRUE(call("set_settings", {{"settings", {{"hotkey", "Alt+Q"}}}}).ok);
  // The last case left true and false, the opposite of the defaults, so equality here shows that
  // nothing was carried over from before the file was spoiled.
  EXPECT_EQ(stored().voice_punctuation, settings::default_settings().voice_punctuation);
  EXPECT_EQ(stored().whisper_keep_in_memory, settings::default_settings().whisper_keep_in_memory);
}

// The page loaded cloud mode; the tray stores local mode before the page's save of another edit is
// written: before the call, or inside the save job (start at login runs there, ahead of the write).
// With the record the page last knew stored as `base`, the tray's mode survives and the page's own
// edit is stored; without it, the page's object is stored whole, as before.
TEST_F(CommandBodies, APageSaveKeepsWhatAnotherWriterStoredSinceThePageLoaded) {
  const json loaded = {{"hotkey", "Alt+V"},
                       {"transcription_mode", "cloud"},
                       {"toggle_enabled", false},
                       {"language", "de"}};
  // The page's only edit is the toggle; its transcription mode is still the "cloud" it loaded.
  json edited = loaded;
  edited["toggle_enabled"] = true;
  // Stands for the other writer: it changes one member of the stored settings directly, without
  // going through the page's command.
  const auto tray_chooses_local = [] {
    auto updated = settings::update_settings([](settings::Settings& s) {
      s.transcription_mode = "local";
      return true;
    });
    ASSERT_TRUE(updated.ok()) << updated.error();
  };
  struct Case {
    const char* name;
    bool with_base;
    bool tray_inside_the_job;
    const char* mode;
  };
  const Case cases[] = {
      {"tray before the save", true, false, "local"},
      {"tray inside the save job", true, true, "local"},
      {"no base: the page's object stands", false, false, "cloud"},
      {"no base, tray inside the job", false, true, "cloud"},
  };
  // Switched on just around the save under test. The save that resets the file at the start of
  // each case runs through the same hook and must not trigger the tray's write.
  bool tray_inside_the_job = false;
  auto services = std::make_shared<commands::ShellServices>();
  // The hook runs inside the save job, and the tray's write comes before save(record). A merge
  // made earlier, when the command was received, would miss that write.
  services->persist_settings = [&](settings::Settings& record, const commands::SaveSettings& save) {
    if (tray_inside_the_job) tray_chooses_local();
    return save(record);
  };
  harness.app().manage<commands::ShellServices>(services);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts "cloud" and a toggle that is off back into the file, so no case sees the result of the
    // one before.
    ASSERT_TRUE(call("set_settings", {{"settings", loaded}}).ok);
    tray_inside_the_job = c.tray_inside_the_job;
    if (!c.tray_inside_the_job) tray_chooses_local();
    json args = {{"settings", edited}};
    // With the base, each member can be judged by itself. The mode is "cloud" in both base and
    // page, so the page did not touch it and the stored "local" stays; the toggle is false in the
    // base and true in the page, so the page's value is written.
    if (c.with_base) args["base"] = loaded;
    const Answered answer = call("set_settings", args);
    tray_inside_the_job = false;
    ASSERT_TRUE(answer.ok) << answer.text;
    const settings::Settings now = stored();
    EXPECT_EQ(now.transcription_mode, c.mode);
    EXPECT_TRUE(now.toggle_enabled) << "the page's own edit is stored";
    EXPECT_EQ(now.language, "de");
  }
  // A member the page changed itself is stored even when another writer changed it too.
  ASSERT_TRUE(call("set_settings", {{"settings", loaded}}).ok);
  tray_chooses_local();
  json to_cloud = loaded;
  to_cloud["transcription_mode"] = "cloud";
  json base = loaded;
  // Here the base says "local" and the page sends "cloud", so the mode counts as the page's own
  // edit and replaces the "local" the tray stored.
  base["transcription_mode"] = "local";
  ASSERT_TRUE(call("set_settings", {{"settings", to_cloud}, {"base", base}}).ok);
  EXPECT_EQ(stored().transcription_mode, "cloud");
}

TEST_F(CommandBodies, ProviderKeysAndTheInterfaceLanguage) {
  struct Case {
    std::string provider;
    std::string key;
    std::optional<std::string> error;
    bool flag_after;
  };
  // The order matters, because keys stay stored between cases. The 1025-character key is refused
  // and leaves the flag off, 1024 characters are accepted and turn it on, and the final key of
  // blanks removes the stored one. Provider names are compared with their case, so "Gemini" is
  // unknown.
  const Case cases[] = {
      {"Gemini", "abc", "Unsupported API provider: Gemini", false},
      {"gemini", std::string(1025, 'k'), "API key is invalid or too long", false},
      {"gemini", std::string(1024, 'k'), std::nullopt, true},
      {"openai", "sk-secret-value\n", std::nullopt, true},
      {"gemini", "   ", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const Answered answer = call("set_provider_key", {{"provider", c.provider}, {"key", c.key}});
    if (c.error) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.text, *c.error);
    } else {
      EXPECT_TRUE(answer.ok) << answer.text;
      EXPECT_EQ(answer.text, "null");
    }
    // Read after each case, including refused ones: the view tells whether a key exists, and no
    // part of the key's text may appear in it.
    const Answered view = call("get_settings");
    ASSERT_TRUE(view.ok) << view.text;
    EXPECT_EQ(view.text.find("sk-secret"), std::string::npos);
    EXPECT_EQ(view.text.find("kkkk"), std::string::npos);
    const auto parsed = ordered_json::parse(view.text);
    // The unknown provider "Gemini" has no flag of its own, so its case checks that the flag of
    // "gemini" stayed off.
    EXPECT_EQ(parsed["has_api_key_" + (c.provider == "openai" ? std::string("openai") : "gemini")],
              c.flag_after)
        << c.provider << " " << c.key.size();
  }
  // Unlike a settings save, storing or removing a key sends no event.
  EXPECT_TRUE(events().empty());

  const Answered refused = call("set_ui_language", {{"uiLanguage", "ja"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Unsupported interface language: ja");
  EXPECT_TRUE(events().empty());
  const settings::Settings before = stored();
  ASSERT_TRUE(call("set_ui_language", {{"uiLanguage", "de"}}).ok);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].first, "settings-changed");
  settings::Settings after = stored();
  EXPECT_EQ(after.ui_language, "de");
  // With the language put back, both records must serialize alike, which shows that the command
  // changed no other member of the view.
  after.ui_language = before.ui_language;
  EXPECT_EQ(settings::serialize_settings_view(settings::settings_view(after)),
            settings::serialize_settings_view(settings::settings_view(before)));
}

TEST_F(CommandBodies, GetSettingsAnswersTheViewInItsOrder) {
  const Answered view = call("get_settings");
  ASSERT_TRUE(view.ok) << view.text;
  // Parsed as ordered_json, which keeps the order of the text; plain json would sort the keys and
  // make the checks of the first and last member meaningless.
  const auto parsed = ordered_json::parse(view.text);
  ASSERT_GE(parsed.size(), 30u);
  EXPECT_EQ(parsed.begin().key(), "ui_language");
  EXPECT_EQ(std::prev(parsed.end()).key(), "has_api_key_custom");
  write_settings_text("{ not json");
  // Reading reports the broken file, whereas a save, as tested above, falls back to the defaults
  // and goes on.
  EXPECT_FALSE(call("get_settings").ok);
}

// --- Engine health ------------------------------------------------------------------------------

TEST_F(CommandBodies, EngineHealthLooksOnlyAtTheSelectedEnginesSlot) {
  // No engine state is registered yet, and the command still answers with the default engine as
  // stopped.
  EXPECT_EQ(
      call("get_engine_health").text,
      R"({"engine":"whisper","running":false,"provider":null,"port":null,"problem":null,"error":null})");
  auto engines = std::make_shared<engines::EngineState>();
  harness.app().manage<engines::EngineState>(engines);
  {
    // The block limits the lock, so the slot is free again before the next command looks at it.
    auto slot = engines->parakeet_server.lock();
    // A record filled in by hand, with no process behind it: the health answer is built from what
    // the slot holds.
    engines::ParakeetServer server;
    server.provider = "cpu";
    server.port = 41234;
    slot->emplace(std::move(server));
  }
  // Whisper selected: the running Parakeet server is not reported.
  EXPECT_EQ(
      call("get_engine_health").text,
      R"({"engine":"whisper","running":false,"provider":null,"port":null,"problem":null,"error":null})");
  // Stored directly: a set_settings would also stop the server the settings no longer ask for.
  settings::Settings parakeet = settings::default_settings();
  parakeet.local_engine = "parakeet";
  parakeet.model_name = "parakeet-v3";
  ASSERT_TRUE(settings::save_settings(parakeet).ok());
  EXPECT_EQ(
      call("get_engine_health").text,
      R"({"engine":"parakeet","running":true,"provider":"cpu","port":41234,"problem":null,"error":null})");
  // No server, after a failed start: stopped, with the reason.
  engines->parakeet_server.lock()->reset();
  *engines->parakeet_start_error.lock() = "Parakeet model file '/m/encoder.onnx' is missing.";
  // Only the error text was stored; the problem kind "model-missing" is added in the answer.
  EXPECT_EQ(
      call("get_engine_health").text,
      R"({"engine":"parakeet","running":false,"provider":null,"port":null,"problem":"model-missing","error":"Parakeet model file '/m/encoder.onnx' is missing."})");
  // A path that is not UTF-8 is answered with U+FFFD in place of its bad byte.
  *engines->parakeet_start_error.lock() = "Parakeet model file '/m/\xff.onnx' is missing.";
  // JSON text must be valid UTF-8, so the single byte FF becomes the three bytes EF BF BD, the
  // encoding of U+FFFD.
  EXPECT_EQ(ordered_json::parse(call("get_engine_health").text)["error"],
            "Parakeet model file '/m/\xEF\xBF\xBD.onnx' is missing.");
  engines->parakeet_start_error.lock()->clear();
  // A file that fails to load answers for Whisper, whatever it says.
  write_settings_text(R"({"local_engine":"parakeet","hotkey":""})");
  EXPECT_EQ(
      call("get_engine_health").text,
      R"({"engine":"whisper","running":false,"provider":null,"port":null,"problem":null,"error":null})");
  engines->parakeet_server.lock()->reset();
}

// What keeps the selected engine from starting, as its last start failed: the program missing,
// then (the program in place) the model missing; nothing once another start begins.
TEST_F(CommandBodies, EngineHealthSaysWhyTheSelectedEngineCannotStart) {
  // Drives the engines' own start functions with folders made for this test, and reads the outcome
  // through the command after each step.
  auto engines = std::make_shared<engines::EngineState>();
  harness.app().manage<engines::EngineState>(engines);
  kelo::testing::TempDir folders;
  const fs::path resource = folders.path() / "resource";
  const fs::path data = folders.path() / "data";
  fs::create_directories(resource);
  fs::create_directories(data);
  // The folder lookups are replaced so that no installed engine can be found: there is an empty
  // resource folder, an empty data folder and no folder for the executable.
  engines::EngineFolders where;
  where.resource_dir = [resource] { return util::Result<fs::path>(resource); };
  where.local_data_dir = [data] { return util::Result<fs::path>(data); };
  where.executable_dir = [] { return std::optional<fs::path>(); };
  settings::Settings parakeet = settings::default_settings();
  parakeet.transcription_mode = "local";
  parakeet.local_engine = "parakeet";
  parakeet.model_name = "parakeet-v3";
  // Stored in the file as well as passed to the sync: the health command takes the selected engine
  // from the file, the sync from its argument.
  ASSERT_TRUE(settings::save_settings(parakeet).ok());
  engines::ParakeetEngineConfig config;
  config.folders = where;
  config.load_settings = [parakeet] { return util::Result<settings::Settings>(parakeet); };

  auto health = [&] { return ordered_json::parse(call("get_engine_health").text); };
  // A program that is found but fails at once.
  auto place_program = [&](const char* name) {
    // The script needs its execute permission to count as a program. It exits with 1, so no server
    // would come up even if a start got that far.
    fs::create_directories(resource / "binaries");
    kelo::testing::write_file(resource / "binaries" / name, "#!/bin/sh\nexit 1\n");
    fs::permissions(resource / "binaries" / name, fs::perms::owner_all);
  };
  // Called directly and not through set_settings, which does not wait for the sync, so the outcome
  // can be read on the next line.
  engines::sync_parakeet_server_with_settings(harness.app(), parakeet, config);
  auto answer = health();
  EXPECT_EQ(answer["running"], false);
  EXPECT_EQ(answer["problem"], "program-missing");
  EXPECT_NE(answer["error"].get<std::string>().find("sherpa-onnx-offline-websocket-server"),
            std::string::npos);

  // The program in place, no model.
  place_program("sherpa-onnx-offline-websocket-server");
  // The same call again with one obstacle removed: the program is found now, so the first failure
  // gives way to the missing encoder file.
  engines::sync_parakeet_server_with_settings(harness.app(), parakeet, config);
  answer = health();
  EXPECT_EQ(answer["problem"], "model-missing");
  EXPECT_NE(answer["error"].get<std::string>().find("encoder.onnx"), std::string::npos);

  // Whisper without its programs, then without its model: what the pre-warm found.
  settings::Settings whisper = parakeet;
  whisper.local_engine = "whisper";
  whisper.model_name = "base";
  // Selecting Whisper in the file switches which failure is reported; the Parakeet error is still
  // held in the same engine state.
  ASSERT_TRUE(settings::save_settings(whisper).ok());
  engines::WhisperEngineConfig whisper_config;
  whisper_config.folders = where;
  whisper_config.load_settings = [whisper] { return util::Result<settings::Settings>(whisper); };
  EXPECT_TRUE(health()["problem"].is_null()) << "the Parakeet failure is not Whisper's";
  engines::prewarm_resident_whisper_server(engines, "base", whisper_config);
  EXPECT_EQ(health()["problem"], "program-missing");
  place_program("whisper-sidecar");
  // The second pre-warm must replace the failure of the first, which is no longer true once the
  // program is in place.
  engines::prewarm_resident_whisper_server(engines, "base", whisper_config);
  EXPECT_EQ(health()["problem"], "model-missing");

  // A new sync starts over: nothing is known until it ends.
  engines::sync_whisper_server_with_settings(harness.app(), settings::default_settings(),
                                             whisper_config);
  // The "model-missing" found just before must be gone, although nothing has started successfully.
  EXPECT_EQ(
      call("get_engine_health").text,
      R"({"engine":"whisper","running":false,"provider":null,"port":null,"problem":null,"error":null})");
  // A model name the table no longer knows (a stale setting): the lookup's text, not a start
  // that never comes.
  engines::prewarm_resident_whisper_server(engines, "retired-model", whisper_config);
  answer = health();
  EXPECT_EQ(answer["running"], false);
  // The text names neither a missing program nor a missing model file, so it falls under the
  // general kind, and the page still gets the full message.
  EXPECT_EQ(answer["problem"], "start-failed");
  EXPECT_EQ(answer["error"],
            "Unsupported Whisper model 'retired-model'. Select a model from Kelo settings.");
  engines::stop_parakeet_server(*engines);
}

// --- Windows ------------------------------------------------------------------------------------

TEST_F(CommandBodies, WindowRequestsActOnTheCallingWindowAndAlwaysAnswerNull) {
  // Without a shell the requests are dropped.
  for (const char* command :
       {"close_window", "minimize_window", "start_dragging_command", "hide_overlay_window"}) {
    // A missing shell is no error for the page: the four commands answer null here, as they do
    // once a shell is there.
    EXPECT_EQ(call(command).text, "null") << command;
  }
  platform::FakeShell shell;
  ASSERT_TRUE(shell.create_window({.label = "main", .visible = true}).ok());
  ASSERT_TRUE(shell.create_window({.label = "overlay", .visible = true}).ok());
  // Both windows exist before the shell is registered, so from here on the same commands have
  // something to act on.
  auto services = std::make_shared<commands::ShellServices>();
  services->shell = &shell;
  harness.app().manage<commands::ShellServices>(services);

  EXPECT_EQ(call("minimize_window").text, "null");
  EXPECT_TRUE(shell.window("main").minimized);
  // A released button: no move begins.
  EXPECT_EQ(call("start_dragging_command").text, "null");
  EXPECT_EQ(shell.window("main").drags, 0);
  // The same request is sent again with the button held; the drag count goes from 0 to 1, so the
  // button state alone decides.
  shell.set_primary_button_down(true);
  EXPECT_EQ(call("start_dragging_command").text, "null");
  EXPECT_EQ(shell.window("main").drags, 1);
  // Only the overlay hides itself.
  EXPECT_EQ(call("hide_overlay_window", json::object(), "main").text, "null");
  EXPECT_TRUE(shell.window_visible("main"));
  EXPECT_EQ(call("hide_overlay_window", json::object(), "overlay").text, "null");
  EXPECT_FALSE(shell.window_visible("overlay"));
  // The close answers first; the window goes on the loop's next turn and can be made again.
  EXPECT_EQ(call("close_window").text, "null");
  EXPECT_TRUE(shell.has_window("main"));
  // Runs the work queued by the close. The assertion before it shows that the window was still
  // there when the answer was given.
  shell.run([] {});
  EXPECT_FALSE(shell.has_window("main"));
  EXPECT_TRUE(shell.has_window("overlay"));
  ASSERT_TRUE(shell.recreate_window("main").ok());
  // Made once at the start and once more after the close, so 2.
  EXPECT_EQ(shell.window("main").creations, 2);
  // This label was never created, so there is nothing to make again.
  EXPECT_FALSE(shell.recreate_window("settings").ok());
}

// The page hides its own window after an error; while a session records, that window is the
// recording's (an older dictation's error was shown over it) and stays.
TEST_F(CommandBodies, TheOverlaysOwnHideLeavesARecordingSessionsWindowShown) {
  platform::FakeShell shell;
  ASSERT_TRUE(shell.create_window({.label = "overlay", .visible = true}).ok());
  auto services = std::make_shared<commands::ShellServices>();
  services->shell = &shell;
  harness.app().manage<commands::ShellServices>(services);
  auto session = std::make_shared<dictation::SessionState>(false);
  harness.app().manage<dictation::SessionState>(session);
  // Recording comes first on purpose: the window must survive that turn so that the second turn
  // still has a visible window to hide.
  for (const bool recording : {true, false}) {
    session->is_recording = recording;
    EXPECT_EQ(call("hide_overlay_window", json::object(), "overlay").text, "null");
    // The answer is null both times, so only the visibility, true and then false, shows the
    // difference.
    EXPECT_EQ(shell.window_visible("overlay"), recording) << "recording " << recording;
  }
}

TEST_F(CommandBodies, RelaunchThatCannotStartAnswersAndKeloRunsOn) {
  // Without registered services the command gives its own reason; with them, the text of the
  // relaunch function is passed on unchanged.
  EXPECT_EQ(call("relaunch_app").text,
            "Failed to relaunch Kelo: the shell cannot start a new Kelo");
  auto services = std::make_shared<commands::ShellServices>();
  services->relaunch = [] { return util::Status(util::fail("Failed to relaunch Kelo: gone")); };
  harness.app().manage<commands::ShellServices>(services);
  const Answered answer = call("relaunch_app");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "Failed to relaunch Kelo: gone");
}

// --- URLs ---------------------------------------------------------------------------------------

TEST_F(CommandBodies, OpenUrlOpensOnlyTheParsedFormOfWebAddresses) {
  auto services = std::make_shared<commands::ShellServices>();
  std::vector<std::string> opened;
  std::mutex opened_mutex;
  // Records the address where a browser would be opened. The mutex is there because the command
  // may call this from another thread.
  services->open_url = [&](const std::string& url) {
    std::lock_guard lock(opened_mutex);
    opened.push_back(url);
    return util::Status();
  };
  harness.app().manage<commands::ShellServices>(services);
  struct Case {
    std::string url;
    std::optional<std::string> opens;  // nothing: refused with `error`
    std::string error;
  };
  const std::string kInvalid = "URL is invalid";
  const std::string kScheme = "Only http/https URLs may be opened";
  // What is opened is the parsed address written out again, not the page's text: the scheme
  // becomes lower case, the default port 80 is dropped, outer blanks are cut and an inner space
  // becomes %20. An address that cannot be parsed and one with another scheme give different
  // errors.
  const Case cases[] = {
      {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d", ""},
      {"HTTPS://example.com/", "https://example.com/", ""},
      {"http://example.com:80/x", "http://example.com/x", ""},
      {"  https://example.com/\t", "https://example.com/", ""},
      {"https://example.com/$(touch x);ls", "https://example.com/$(touch%20x);ls", ""},
      {"https://example.com/a b", "https://example.com/a%20b", ""},
      {"mailto:someone@example.com", std::nullopt, kScheme},
      {"file:///etc/passwd", std::nullopt, kScheme},
      {"javascript:alert(1)", std::nullopt, kScheme},
      {"", std::nullopt, kInvalid},
      {"/relative/path", std::nullopt, kInvalid},
      {"example.com", std::nullopt, kInvalid},
      {"https:x", std::nullopt, kInvalid},
      {"https:\\\\example.com\\x", std::nullopt, kInvalid},
      {"https://", std::nullopt, kInvalid},
  };
  for (const auto& c : cases) {
    {
      // The block releases the mutex before the command runs. The opener takes the same mutex,
      // which is not recursive, so holding it across the call would block for good.
      std::lock_guard lock(opened_mutex);
      opened.clear();
    }
    const Answered answer = call("open_url", {{"url", c.url}});
    std::lock_guard lock(opened_mutex);
    if (c.opens) {
      EXPECT_TRUE(answer.ok) << c.url << ": " << answer.text;
      EXPECT_EQ(answer.text, "null");
      ASSERT_EQ(opened.size(), 1u) << c.url;
      EXPECT_EQ(opened[0], *c.opens) << c.url;
    } else {
      EXPECT_FALSE(answer.ok) << c.url;
      EXPECT_EQ(answer.text, c.error) << c.url;
      // A refusal must come before the opener is called, not merely be reported afterwards.
      EXPECT_TRUE(opened.empty()) << c.url;
    }
  }
  // Replaced in the object that is already registered; the application holds the same shared
  // pointer, so the next call uses the new function.
  services->open_url = [](const std::string&) {
    return util::Status(util::fail("Failed to open URL: xdg-open was not found on PATH"));
  };
  EXPECT_EQ(call("open_url", {{"url", "https://example.com/"}}).text,
            "Failed to open URL: xdg-open was not found on PATH");
}

// --- History ------------------------------------------------------------------------------------

TEST_F(CommandBodies, HistoryIsNewestFirstAndAClearSendsNoEvent) {
  // An empty history is an empty list, and clearing it again is no error.
  EXPECT_EQ(call("get_history").text, "[]");
  EXPECT_EQ(call("clear_history").text, "null");
  EXPECT_EQ(call("get_history").text, "[]");
  // A second store object on the same private folders: the command must see entries it did not
  // write itself.
  const dictation::HistoryStore store;
  ASSERT_TRUE(store.add_history_entry("first words", "cloud", std::nullopt, 0).ok());
  ASSERT_TRUE(store.add_history_entry("second words", "local", "whisper", 120).ok());
  const auto entries = json::parse(call("get_history").text);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["text"], "second words");
  EXPECT_EQ(entries[0]["engine"], "whisper");
  EXPECT_EQ(entries[1]["text"], "first words");
  // The first entry was added without an engine, and the member is then left out, not answered as
  // null.
  EXPECT_FALSE(entries[1].contains("engine"));
  // Dropped so that the check at the end covers the clear alone.
  forget_events();
  EXPECT_EQ(call("clear_history").text, "null");
  EXPECT_EQ(call("get_history").text, "[]");
  EXPECT_TRUE(events().empty());
}

// --- Log lines and the report -------------------------------------------------------------------

TEST_F(CommandBodies, PageLogLines) {
  (void)kelo::testing::test_log_folder();
  struct Case {
    json args;
    std::string line;  // what follows the timestamp
  };
  // The level is put in upper case and the tag stays as sent. A null or absent session leaves no
  // trace, "s-1" gets brackets, "[s-2]" keeps the ones it has, and an empty session still gives
  // "[]". A line break in the message is written as it is.
  const Case cases[] = {
      {{{"level", "warn"}, {"tag", "Page"}, {"session", nullptr}, {"message", "m1"}},
       " [WARN] [Page] m1"},
      {{{"level", "Trace"}, {"tag", "page"}, {"message", "m2"}}, " [TRACE] [page] m2"},
      {{{"level", "info"}, {"tag", "Page"}, {"session", "s-1"}, {"message", "m3"}},
       " [INFO] [Page] [s-1] m3"},
      {{{"level", "info"}, {"tag", "Page"}, {"session", "[s-2]"}, {"message", "m4"}},
       " [INFO] [Page] [s-2] m4"},
      {{{"level", "info"}, {"tag", "Page"}, {"session", ""}, {"message", "m5"}},
       " [INFO] [Page] [] m5"},
      {{{"level", ""}, {"tag", "Page"}, {"message", "m6\nsecond line"}},
       " [] [Page] m6\nsecond line"},
  };
  for (const auto& c : cases) {
    const Answered answer = call("log_frontend_event", c.args);
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "null");
  }
  // The log has to be flushed before it is read, or lines just written could be missing from the
  // text.
  const std::string log = kelo::testing::flush_test_log();
  // The line break is part of the search, so nothing may follow the message on its line.
  for (const auto& c : cases) EXPECT_NE(log.find(c.line + "\n"), std::string::npos) << c.line;
  // A missing member is refused, and nothing is logged.
  const Answered refused =
      call("log_frontend_event", {{"level", "info"}, {"tag", "Page"}, {"message", 5}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.text.find("invalid args `message`"), std::string::npos) << refused.text;
}

TEST_F(CommandBodies, DiagnosticReportComesFromTheRegisteredBuilder) {
  // Until a builder is registered the command answers with a fixed text.
  EXPECT_EQ(call("get_diagnostic_report").text, commands::kDiagnosticReportUnavailable);
  auto services = std::make_shared<commands::ShellServices>();
  services->build_diagnostic_report = [](const core::AppHandle&) -> util::Result<std::string> {
    return std::string("# Kelo diagnostic report\n\n- Models: none\n");
  };
  harness.app().manage<commands::ShellServices>(services);
  const Answered answer = call("get_diagnostic_report");
  ASSERT_TRUE(answer.ok) << answer.text;
  // A successful report reaches the page as a JSON string, so its line breaks appear as escapes
  // inside quotes.
  EXPECT_EQ(answer.text, R"("# Kelo diagnostic report\n\n- Models: none\n")");
  services->build_diagnostic_report = [](const core::AppHandle&) -> util::Result<std::string> {
    return util::fail("Failed to get app local data dir: no home");
  };
  // A failure is passed on as plain text, without the quotes a successful answer has.
  EXPECT_EQ(call("get_diagnostic_report").text, "Failed to get app local data dir: no home");
}

}  // namespace
