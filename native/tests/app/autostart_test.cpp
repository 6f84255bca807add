/*
 * Checks start at login from the entry file up to the settings job that uses it. The entry tests
 * write a real desktop entry into a temporary folder and let GLib read and launch it, so the
 * quoting is judged by a real reader and not only by comparing text. The log tests compare the
 * captured log before and after a call to see what `apply_autostart` reports. The last test runs a
 * whole save and checks its order and the wiping of the keys.
 */
#include "app/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/run.h"
#include "platform/autostart.h"
#include "settings/settings_store.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace kelo;
namespace fs = std::filesystem;

namespace {

// Returns whatever result the test puts in. A default-constructed status means success.
class ScriptedAutostart final : public platform::AutostartFacility {
 public:
  util::Status enable_result, disable_result;
  util::Status enable() override { return enable_result; }
  util::Status disable() override { return disable_result; }
};

// Starts the entry the way a desktop session does, through GLib's desktop-entry reader and
// launcher, with `program` a script that writes down the arguments it was started with. Returns
// them, the program path first; empty when GLib refused the entry or nothing ran.
std::vector<std::string> launched_arguments(const fs::path& entry, const fs::path& program,
                                            const fs::path& record) {
  fs::create_directories(program.parent_path());
  // The script writes to a `.part` file and renames it, so once the record exists it is complete.
  // Each argument ends in a NUL byte, which cannot occur inside an argument, so blanks and line
  // feeds survive.
  kelo::testing::write_file(program, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > \"" +
                                         record.string() + ".part\"\nmv \"" + record.string() +
                                         ".part\" \"" + record.string() + "\"\n");
  // Without the execute permission GLib could not start the script.
  fs::permissions(program, fs::perms::owner_all);
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return {};
  GError* error = nullptr;
  const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  g_object_unref(info);
  if (!launched) {
    ADD_FAILURE() << (error != nullptr ? error->message : "launch failed");
    if (error != nullptr) g_error_free(error);
    return {};
  }
  // The launch returns without waiting for the program, so the record is polled for. The long
  // limit only costs time when nothing ran.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> args;
  const std::string text = kelo::testing::read_file(record);
  // Splits at the NUL bytes. For `/a`, NUL, `--autostart`, NUL (15 bytes) the ends are found at 2
  // and 14, and the loop stops when `start` reaches 15.
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\0', start);
    if (end == std::string::npos) break;
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

TEST(XdgAutostart, EnableWritesAnEntryThatStartsKeloHiddenAndDisableRemovesIt) {
  kelo::testing::TempDir dir;
  // The blank in the folder name makes quoting necessary: unquoted, the path would fall apart into
  // two arguments.
  const fs::path program = dir / "Kelo App" / "kelo";
  auto facility = platform::create_xdg_autostart(dir / "autostart", program, {"--autostart"});
  ASSERT_TRUE(facility->enable().ok());
  const fs::path entry = dir / "autostart" / "com.kelo.app.desktop";
  const std::string text = kelo::testing::read_file(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  // Compared through a real launch, since the arguments the program receives are what decides
  // whether it starts hidden.
  const auto args = launched_arguments(entry, program, dir / "argv");
  ASSERT_EQ(args.size(), 2u) << text;
  EXPECT_EQ(args[0], program.string()) << "the absolute program path, quoted for its blank";
  EXPECT_TRUE(app::start_hidden(args)) << "a login start keeps the settings window hidden";
  ASSERT_TRUE(facility->enable().ok()) << "enabling again rewrites";
  // Looks at the folder after the second `enable`, so leftovers of either write would be found.
  for (const auto& name : fs::directory_iterator(dir / "autostart")) {
    EXPECT_EQ(name.path().filename(), "com.kelo.app.desktop") << "no temporary file is left";
  }

  ASSERT_TRUE(facility->disable().ok());
  EXPECT_FALSE(fs::exists(entry));
  // Disabling twice is an error at this level. `apply_autostart` recognises the text and logs it
  // as already disabled, see LogRules below.
  auto again = facility->disable();
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().find("(os error 2)"), std::string::npos) << again.error();
}

// Program paths with every character that one of the two escapes of an Exec line touches: GLib's
// reader must start exactly that program with exactly "--autostart". ("%" is left to the table
// below: GLib looks the program up before it turns "%%" back into "%", so it finds no program of
// such a name whatever the entry says.)
TEST(XdgAutostart, ExecLinesReadBackByGlib) {
  // `back\\n` is a backslash followed by the letter n. It would come back as a line feed if the
  // backslash were not escaped, which is why it stands beside a name with a real line feed.
  const char* folders[] = {
      "plain",   "My Apps",   "a\"b",       "cost $HOME",   "tick `id`",   "back\\slash",
      "back\\n", "tab\there", "line\nfeed", "quote'single", "mix \\\" $`",
  };
  for (const char* folder : folders) {
    // A new folder for each name, so a record left by the previous launch cannot pass for this
    // one.
    kelo::testing::TempDir dir;
    const fs::path program = dir / folder / "kelo";
    auto facility = platform::create_xdg_autostart(dir / "autostart", program, {"--autostart"});
    ASSERT_TRUE(facility->enable().ok()) << folder;
    const fs::path entry = dir / "autostart" / "com.kelo.app.desktop";
    const auto args = launched_arguments(entry, program, dir / "argv");
    EXPECT_EQ(args, (std::vector<std::string>{program.string(), "--autostart"}))
        << folder << "\n"
        << kelo::testing::read_file(entry);
  }
  // A path that is not UTF-8 cannot be held by an entry: refused, nothing written.
  kelo::testing::TempDir dir;
  // The byte 0xff never occurs in valid UTF-8.
  auto facility =
      platform::create_xdg_autostart(dir / "autostart", dir / "bad\xff" / "kelo", {"--autostart"});
  auto refused = facility->enable();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "The program path is not valid UTF-8 and cannot be written into com.kelo.app.desktop");
  EXPECT_FALSE(fs::exists(dir / "autostart" / "com.kelo.app.desktop"));
}

TEST(XdgAutostart, ExecQuotingTable) {
  // Two escapes are applied in turn. Quoting puts a backslash before a quote, a dollar sign, a
  // backtick or a backslash, then the entry's string format doubles every backslash. So `a"b$c`
  // becomes `a\"b\$c` and then `a\\"b\\$c`, and the single backslash in `a\b` ends up as four. A
  // percent sign is doubled because it starts a field code. The literals below carry C++ escaping
  // on top of that.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/kelo", "Exec=/usr/bin/kelo --autostart\n"},
      {"/opt/My Apps/kelo", "Exec=\"/opt/My Apps/kelo\" --autostart\n"},
      {"/opt/a\"b$c/kelo", "Exec=\"/opt/a\\\\\"b\\\\$c/kelo\" --autostart\n"},
      {"/opt/a\\b/kelo", "Exec=\"/opt/a\\\\\\\\b/kelo\" --autostart\n"},
      {"/opt/100%/kelo", "Exec=\"/opt/100%%/kelo\" --autostart\n"},
  };
  for (const auto& [program, exec] : cases) {
    // The expected text runs from `Exec=` to the line feed, so extra arguments at the end would be
    // caught too.
    EXPECT_NE(platform::autostart_entry_text(program, {"--autostart"}).find(exec),
              std::string::npos)
        << program << "\n"
        << platform::autostart_entry_text(program, {"--autostart"});
  }
}

// Without an autostart folder, or without the program's own path, start at login cannot be
// arranged: every start says so at ERROR instead of skipping it silently.
TEST(UserAutostart, AMissingFolderIsReportedAtError) {
  kelo::testing::ScopedEnv env;
  // Both have to go, because HOME is the fallback when XDG_CONFIG_HOME is not set.
  env.set("XDG_CONFIG_HOME", std::nullopt).set("HOME", std::nullopt);
  for (const bool enabled : {true, false}) {
    const std::string before = kelo::testing::flush_test_log();
    // Creation still hands back a facility; the missing folder only shows when it is asked to
    // enable or disable.
    auto facility = platform::create_user_autostart({"--autostart"});
    app::apply_autostart(*facility, enabled);
    // The log only grows, so cutting off the earlier length leaves what this round added.
    const std::string log = kelo::testing::flush_test_log().substr(before.size());
    EXPECT_NE(log.find(std::string("[ERROR] [Autostart] Failed to update autostart (") +
                       (enabled ? "true" : "false") +
                       "): The autostart folder is unknown: neither XDG_CONFIG_HOME nor HOME "
                       "names a folder"),
              std::string::npos)
        << log;
  }
}

TEST(ApplyAutostart, LogRules) {
  struct Case {
    bool enabled;
    util::Status result;
    const char* expected;  // nullptr: nothing logged
  };
  // A missing entry is harmless only when disabling, where it means there was nothing to remove.
  // The same "os error 2" while enabling is a real failure and stays at ERROR. The Russian text is
  // not recognised as a missing entry, so it is reported as an error with its wording intact.
  const Case cases[] = {
      {true, {}, nullptr},
      {false, {}, nullptr},
      {false, util::fail("No such file or directory (os error 2)"),
       "[INFO] [Autostart] Autostart was already disabled."},
      {false, util::fail("entry not found"), "[INFO] [Autostart] Autostart was already disabled."},
      {false, util::fail("Не удается найти файл"),
       "[ERROR] [Autostart] Failed to update autostart (false): Не удается найти файл"},
      {false, util::fail("Permission denied (os error 13)"),
       "[ERROR] [Autostart] Failed to update autostart (false): Permission denied (os error 13)"},
      {true, util::fail("No such file or directory (os error 2)"),
       "[ERROR] [Autostart] Failed to update autostart (true): No such file or directory (os error "
       "2)"},
  };
  for (const auto& c : cases) {
    const std::string before = kelo::testing::flush_test_log();
    ScriptedAutostart facility;
    // Both calls get the same result, so the outcome does not hinge on which one is made;
    // `enabled` shows in the logged text.
    facility.enable_result = c.result;
    facility.disable_result = c.result;
    app::apply_autostart(facility, c.enabled);
    const std::string after = kelo::testing::flush_test_log();
    const std::string added = after.substr(before.size());
    if (c.expected == nullptr) {
      EXPECT_EQ(added.find("[Autostart]"), std::string::npos) << added;
    } else {
      EXPECT_NE(added.find(c.expected), std::string::npos) << added;
      // Exactly one line, so a failure is not reported at both levels.
      EXPECT_EQ(kelo::testing::count_occurrences(added, "[Autostart]"), 1u) << added;
    }
  }
}

TEST(PersistSettingsJob, SavesThenFollowsAutostartAndWipesKeys) {
  kelo::testing::TempDir dir;
  // Local to the test and handed over by address, so it must outlive the store declared after it.
  kelo::settings::SettingsFileLock lock{"settings"};
  kelo::settings::SettingsStoreOptions options;
  options.config_dir = [&] { return util::Result<fs::path>(dir / "config"); };
  options.crypto = std::make_shared<kelo::settings::UserCrypto>(
      [&] { return util::Result<fs::path>(dir / "keys" / "user.key"); });
  options.lock = &lock;
  kelo::settings::SettingsStore store(options);
  // The job reaches the settings only through these two functions, which lead to the store in the
  // temporary folder.
  kelo::app::SettingsAccess access{
      [&] { return store.load_settings(); },
      [&](const kelo::settings::Settings& s) { return store.save_settings(s); }};
  auto facility =
      platform::create_xdg_autostart(dir / "autostart", "/usr/bin/kelo", {"--autostart"});

  kelo::settings::Settings record = kelo::settings::default_settings();
  record.autostart = true;
  // 48 characters are too many for the buffer inside a `std::string`, so the key sits on the heap,
  // where wiping can be checked.
  record.api_key_openai = util::SecretString(std::string(48, 'k'));
  record.api_key = util::SecretString(std::string(48, 'k'));
  // Taken before the job runs, as the string is empty afterwards and its size no longer tells how
  // much memory held the key.
  const char* key_buffer = record.api_key_openai.str().data();
  const std::size_t capacity = record.api_key_openai.str().capacity();
  ASSERT_TRUE(app::persist_settings_job(record, *facility, access).ok());
  EXPECT_TRUE(fs::exists(dir / "autostart" / "com.kelo.app.desktop"));
  // Loaded again through the store, so this checks what was saved and not the record in memory.
  EXPECT_TRUE(store.load_settings()->autostart);
  EXPECT_TRUE(record.api_key_openai.empty());
  EXPECT_TRUE(record.api_key.empty());
  // Has to hold before the loop below: had the string let go of its buffer, reading through the
  // old pointer would not be allowed.
  ASSERT_EQ(record.api_key_openai.str().data(), key_buffer) << "same buffer, now zeroed";
  // Goes up to the capacity, so bytes beyond the key's length are covered as well.
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(key_buffer[i], '\0') << i;

  // A save that fails leaves the registration alone and returns the save's text.
  kelo::settings::Settings invalid = kelo::settings::default_settings();
  // If the job went on after the failed save, this value would remove the entry written above.
  // That the file still exists shows that it stopped.
  invalid.autostart = false;
  invalid.transcription_mode = "telepathy";
  invalid.api_key_groq = util::SecretString("gsk-secret");
  auto failed = app::persist_settings_job(invalid, *facility, access);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Unsupported transcription mode: telepathy");
  EXPECT_TRUE(fs::exists(dir / "autostart" / "com.kelo.app.desktop"));
  // The keys are wiped on the failure path too.
  EXPECT_TRUE(invalid.api_key_groq.empty());
}
