/*
 * Runs a settings store against real files in a temporary folder and checks the returned records,
 * exact error texts and what is left on disk. Most tests write settings.json as raw text,
 * sometimes with an encrypted key store beside it, then load, save or update and read the files
 * back. Loaded records carry the provider keys, while settings.json must hold none once a load or
 * save has succeeded. The fault hook and the clock are shared by all steps of a test, so a changed
 * one stays in force until it is set again. The last test goes through the free functions and the
 * environment instead.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "settings/settings_validation.h"
#include "settings_store_fixture.h"

using namespace kelo::settings;
using kelo::testing::keys_of;
using kelo::testing::kFixedMs;
using kelo::testing::read_file;
using kelo::testing::write_file;
using kelo::util::SecretString;
namespace fs = std::filesystem;

using SettingsStoreTest = kelo::testing::SettingsStoreFixture;

TEST_F(SettingsStoreTest, NoFilesGivesDefaultsAndCreatesNothing) {
  auto loaded = store_.load_settings();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, kelo::settings::default_settings());
  // Checks the parent of the settings folder, so even an empty folder left by the load would fail
  // the test.
  EXPECT_FALSE(fs::exists(dir_ / "config"));
  EXPECT_FALSE(fs::exists(key_file())) << "no key is made for a load";

  // "{}" loads as the defaults and is left as it is.
  write_settings("{}");
  EXPECT_EQ(store_.load_settings().value(), kelo::settings::default_settings());
  EXPECT_EQ(read_file(settings_path()), "{}");
  EXPECT_EQ(config_files(), std::set<std::string>{"settings.json"});
}

TEST_F(SettingsStoreTest, DirectmlBecomesCpuOnDisk) {
  write_settings("{\"local_acceleration\":\"directml\",\"ui_language\":\"de\"}");
  auto loaded = store_.load_settings();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->local_acceleration, "cpu");
  // Only ui_language is set on the expected record, so the comparison also requires cpu to be the
  // default acceleration. The two-field input comes back as the full text of the record.
  kelo::settings::Settings expected = default_settings();
  expected.ui_language = "de";
  EXPECT_EQ(read_file(settings_path()), kelo::settings::settings_file_text(expected));
  // The input held no legacy key, so the rewrite gives no reason to create a key store.
  EXPECT_FALSE(fs::exists(store_path()));
}

TEST_F(SettingsStoreTest, LegacyKeyWithoutStoreMovesIntoANewStore) {
  write_settings("{\"api_provider\":\"groq\",\"api_key\":\"gsk-legacy\",\"ui_language\":\"en\"}");
  auto loaded = store_.load_settings();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->api_key_groq.str(), "gsk-legacy");
  // The plain api_key mirrors the key of the provider named by api_provider, here groq, so both
  // fields hold the same text.
  EXPECT_EQ(loaded->api_key.str(), "gsk-legacy");
  EXPECT_TRUE(loaded->api_key_gemini.empty() && loaded->api_key_openai.empty() &&
              loaded->api_key_huggingface.empty() && loaded->api_key_custom.empty());
  EXPECT_EQ(stored_keys(), keys_of("", "", "gsk-legacy", "", ""));
  // Once the key is in the encrypted store, the plain copy must be gone from settings.json.
  EXPECT_EQ(read_file(settings_path()).find("gsk-legacy"), std::string::npos);
  // The next load finds the key in the store only.
  EXPECT_EQ(store_.load_settings().value().api_key.str(), "gsk-legacy");
}

TEST_F(SettingsStoreTest, LegacyKeysMergeWithAnExistingStore) {
  struct Case {
    const char* name;
    const char* file;
    kelo::settings::ProviderSecrets store;
    kelo::settings::ProviderSecrets expected;
  };
  const Case cases[] = {
      // The store's own key wins over the legacy one for the same provider.
      {"store key kept", "{\"api_provider\":\"groq\",\"api_key\":\"gsk-legacy\"}",
       keys_of("", "", "gsk-store", "", ""), keys_of("", "", "gsk-store", "", "")},
      // An empty store no longer swallows the legacy keys.
      {"empty store", "{\"api_key_openai\":\"sk-old\",\"api_key_custom\":\" c \"}",
       keys_of("", "", "", "", ""), keys_of("", "sk-old", "", "", " c ")},
      {"partly filled store",
       "{\"api_provider\":\"gemini\",\"api_key\":\"g-old\",\"api_key_groq\":\"q-old\"}",
       keys_of("", "o-store", "q-store", "", ""), keys_of("g-old", "o-store", "q-store", "", "")},
  };
  for (const auto& c : cases) {
    // Clears both files of the previous case. The user key lies under the data folder, outside
    // config(), and carries over from case to case.
    fs::remove_all(config());
    write_store(c.store);
    write_settings(c.file);
    auto loaded = store_.load_settings();
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error();
    EXPECT_EQ(stored_keys(), c.expected) << c.name;
    EXPECT_EQ(loaded->api_key_openai, c.expected.openai) << c.name;
    EXPECT_EQ(loaded->api_key_groq, c.expected.groq) << c.name;
    const std::string file = read_file(settings_path());
    // Searching for the bare name also catches the longer field names that begin with it, such as
    // api_key_openai, so no key field may remain, not even an empty one.
    EXPECT_EQ(file.find("api_key"), std::string::npos) << c.name;
    EXPECT_EQ(file.find("-old"), std::string::npos) << c.name;
  }
}

TEST_F(SettingsStoreTest, LegacyKeysSurviveAStoreThatCannotBeReadOrWritten) {
  const std::string legacy = "{\"api_provider\":\"openai\",\"api_key_openai\":\"sk-keep\"}";

  // Unreadable (garbage) store: set aside, and the legacy key fills the fresh store.
  write_settings(legacy);
  fs::create_directories(config());
  write_file(store_path(), "not a blob at all, far too short? no: long enough to be a blob......");
  auto recovered = store_.load_settings();
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  EXPECT_EQ(recovered->api_key.str(), "sk-keep");
  EXPECT_EQ(stored_keys().openai.str(), "sk-keep");
  EXPECT_EQ(read_file(settings_path()).find("sk-keep"), std::string::npos);

  // A store that cannot be read at all stays untouched, and so do the plain keys.
  write_settings(legacy);
  const std::string store_bytes = read_file(store_path());
  // Only reads of the key store fail, so settings.json still loads and supplies the key. The load
  // succeeds but must not write either file, since the store's contents are unknown.
  fault = [&](FileOp op, const fs::path& path) {
    return op == FileOp::Read && path == store_path() ? EIO : 0;
  };
  auto unreadable = store_.load_settings();
  ASSERT_TRUE(unreadable.ok()) << unreadable.error();
  EXPECT_EQ(unreadable->api_key_openai.str(), "sk-keep");
  EXPECT_EQ(read_file(store_path()), store_bytes);
  EXPECT_EQ(read_file(settings_path()), legacy);

  // A store that cannot be written: the load fails and settings.json keeps its keys.
  fs::remove(store_path());
  fault = [&](FileOp op, const fs::path& path) {
    // A search from position 0 that must match there is a prefix test. It limits the fault to the
    // key store's temporary file, whose name has a varying suffix.
    return op == FileOp::CreateTemp && path.filename().string().rfind(".secrets.dpapi.tmp-", 0) == 0
               ? ENOSPC
               : 0;
  };
  auto unwritable = store_.load_settings();
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error(),
            "Failed to create temporary data file: No space left on device (os error 28)");
  EXPECT_EQ(read_file(settings_path()), legacy);
  fault = nullptr;
  // With the fault cleared, the same settings.json loads and still yields its key, so the failed
  // attempt lost nothing.
  EXPECT_EQ(store_.load_settings().value().api_key.str(), "sk-keep");
}

TEST_F(SettingsStoreTest, UnparsableFilesAreMovedAside) {
  // In order: empty, blank, cut off inside a string, a byte order mark before a valid object, two
  // documents in one file, a number where a bool belongs, and a valid JSON value that is not an
  // object.
  const std::string cases[] = {
      "",
      "   \n",
      "{\"hotkey\":\"Ctrl",
      "\xef\xbb\xbf{}",
      "{}{}",
      "{\"autostart\":1}",
      "\"settings\"",
  };
  const fs::path moved = config() / ("settings.corrupt-" + std::to_string(kFixedMs));
  for (const auto& text : cases) {
    write_settings(text);
    auto failed = store_.load_settings();
    ASSERT_FALSE(failed.ok()) << text;
    const std::string prefix = "Settings file was invalid and moved to " + moved.string() + ": ";
    // Only the start is compared; the parser's own text follows it and must give a position, which
    // the next check looks for.
    EXPECT_EQ(failed.error().rfind(prefix, 0), 0u) << failed.error();
    EXPECT_NE(failed.error().find(" at line "), std::string::npos) << failed.error();
    EXPECT_FALSE(fs::exists(settings_path()));
    EXPECT_EQ(read_file(moved), text);
    // After the move there is no settings file, so a second load succeeds with the defaults
    // instead of repeating the error.
    EXPECT_EQ(store_.load_settings().value(), kelo::settings::default_settings()) << text;
    // The clock stands still, so the next case needs this same name to be free.
    fs::remove(moved);
  }

  // An earlier copy of the same name is never replaced: the file stays until a later load.
  write_file(moved, "earlier copy");
  write_settings("[");
  EXPECT_EQ(store_.load_settings().error().rfind("Settings file was invalid and moved to", 0), 0u);
  EXPECT_EQ(read_file(moved), "earlier copy");
  EXPECT_EQ(read_file(settings_path()), "[");
  // One millisecond later the target name ends in 124 instead of 123 and is free, so this load can
  // move the file.
  clock_ms += 1;
  EXPECT_FALSE(store_.load_settings().ok());
  EXPECT_FALSE(fs::exists(settings_path()));
  // The message checked below must contain the path in moved, which was built from kFixedMs.
  clock_ms = kFixedMs;

  // A failed move is reported the same way; the file stays where it was.
  write_settings("{");
  fault = [](FileOp op, const fs::path&) { return op == FileOp::Rename ? EBUSY : 0; };
  auto failed = store_.load_settings();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("Settings file was invalid and moved to " + moved.string(), 0),
            0u);
  EXPECT_EQ(read_file(settings_path()), "{");
}

TEST_F(SettingsStoreTest, ReadFailureAndMissingFolderAreReported) {
  write_settings("{}");
  // A read error says nothing about the contents, so unlike a parse error it must leave the file
  // in place. EIO is 5 on Linux, which gives the number in the message.
  fault = [](FileOp op, const fs::path&) { return op == FileOp::Read ? EIO : 0; };
  auto failed = store_.load_settings();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to read settings file: Input/output error (os error 5)");
  EXPECT_EQ(read_file(settings_path()), "{}");

  // This store gets no crypto object, yet storing a key must report the folder error just as
  // loading and saving do.
  kelo::settings::SettingsStore homeless(
      {.config_dir = []() -> kelo::util::Result<fs::path> { return kelo::util::fail("no home"); },
       .lock = &lock_});
  EXPECT_EQ(homeless.load_settings().error(), "Failed to get app config directory: no home");
  EXPECT_EQ(homeless.save_settings(english_defaults()).error(),
            "Failed to get app config directory: no home");
  EXPECT_EQ(homeless.store_provider_key("groq", "k").error(),
            "Failed to get app config directory: no home");
}

TEST_F(SettingsStoreTest, InvalidStoredRecordsFailEveryLoad) {
  write_settings("{\"model_name\":\"large\"}");
  EXPECT_EQ(store_.load_settings().error(), "Unsupported model: large");
  // The second load gives the same error, which shows that a file that parses but breaks a rule is
  // not moved aside or reset.
  EXPECT_EQ(store_.load_settings().error(), "Unsupported model: large");
  write_settings("{\"local_engine\":\"parakeet\",\"model_name\":\"base\"}");
  EXPECT_EQ(store_.load_settings().error(), "Parakeet engine requires the parakeet-v3 model");
  // A valid save replaces the file.
  ASSERT_TRUE(store_.save_settings(english_defaults()).ok());
  EXPECT_TRUE(store_.load_settings().ok());
}

TEST_F(SettingsStoreTest, SaveTrimsValidatesAndWritesNoKey) {
  write_store(keys_of("g", "", "", "", ""));
  const std::string store_before = read_file(store_path());
  kelo::settings::Settings s = english_defaults();
  // The trailing bytes are U+2003, an em space, and those around the model name below are U+00A0,
  // a no-break space. Trimming therefore has to know Unicode spaces, not just ASCII ones.
  s.hotkey = " \tCtrl+K\xe2\x80\x83";
  s.dictionary = "\n words \n";
  s.custom_api_url = " https://example.test/v1 ";
  s.custom_model_name = "\xc2\xa0model\xc2\xa0";
  s.language = " en ";  // not trimmed: fails
  s.api_key = SecretString("sk-caller-1");
  s.api_key_openai = SecretString("sk-caller-2");
  const Settings caller_copy = clone_settings(s);
  // The message repeats the value untrimmed: of the two spaces after the colon, the second belongs
  // to the value. Validation comes before any write, so no file appears.
  EXPECT_EQ(store_.save_settings(s).error(), "Unsupported language:  en ");
  EXPECT_FALSE(fs::exists(settings_path()));

  s.language = "en";
  ASSERT_TRUE(store_.save_settings(s).ok());
  const std::string file = read_file(settings_path());
  EXPECT_EQ(file.find("sk-caller"), std::string::npos);
  EXPECT_EQ(read_file(store_path()), store_before) << "the key store is never touched";
  auto loaded = store_.load_settings().value();
  EXPECT_EQ(loaded.hotkey, "Ctrl+K");
  EXPECT_EQ(loaded.dictionary, "words");
  EXPECT_EQ(loaded.custom_api_url, "https://example.test/v1");
  EXPECT_EQ(loaded.custom_model_name, "model");
  EXPECT_EQ(loaded.api_key_gemini.str(), "g");
  // The key set on the caller's record was not saved anywhere; the loaded keys come from the
  // store, which holds only the gemini one.
  EXPECT_TRUE(loaded.api_key_openai.empty());
  EXPECT_EQ(s.api_key_openai.str(), "sk-caller-2") << "the caller's record keeps its keys";
  // The language was changed between the two saves. Putting it back lets one comparison show that
  // saving altered no other field, such as the untrimmed hotkey.
  s.language = caller_copy.language;
  EXPECT_EQ(s, caller_copy);

  kelo::settings::Settings blank_hotkey = english_defaults();
  blank_hotkey.hotkey = "  ";
  // Two spaces trim to an empty text, so the length check sees 0 characters.
  EXPECT_EQ(store_.save_settings(blank_hotkey).error(),
            "Hotkey must contain between 1 and 64 characters");
}

// Text that is not UTF-8 in a record is stored as U+FFFD: the next load reads the file instead of
// moving it aside and resetting every setting.
TEST_F(SettingsStoreTest, NonUtf8TextSurvivesTheRoundTrip) {
  const std::string fffd = "\xef\xbf\xbd";
  // A lone surrogate, a code point above U+10FFFF, an overlong form of the slash and a byte that
  // never occurs in UTF-8.
  for (const std::string& bad : {std::string("\xed\xa0\x80"), std::string("\xf4\x90\x80\x80"),
                                 std::string("\xc0\xaf"), std::string("\xff")}) {
    kelo::settings::Settings s = english_defaults();
    s.dictionary = "Kelo " + bad;
    s.custom_model_name = bad + "model";
    ASSERT_TRUE(store_.save_settings(s).ok());
    auto loaded = store_.load_settings();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    std::string replaced;
    // Each bad byte becomes its own U+FFFD, not each sequence: the four inputs give 3, 4, 2 and 1
    // replacements.
    for (std::size_t i = 0; i < bad.size(); ++i) replaced += fffd;
    EXPECT_EQ(loaded->dictionary, "Kelo " + replaced);
    EXPECT_EQ(loaded->custom_model_name, replaced + "model");
    EXPECT_EQ(config_files(), std::set<std::string>{"settings.json"}) << "nothing moved aside";
  }
}

TEST_F(SettingsStoreTest, StoreUiLanguage) {
  // Codes must match exactly: case is not folded and a region suffix is not cut off, so EN and
  // en-US are refused although en is accepted elsewhere.
  for (const char* refused : {"EN", "en-US", "pt_BR", "", "english", "e"}) {
    auto result = store_.store_ui_language(refused);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), std::string("Unsupported interface language: ") + refused);
  }
  // Refused codes are turned down before anything is written, so not even the folder exists.
  EXPECT_FALSE(fs::exists(dir_ / "config"));

  write_settings("{\"ui_language\":\"en\",\"hotkey\":\"Ctrl+J\"}");
  ASSERT_TRUE(store_.store_ui_language("zh").ok());
  auto loaded = store_.load_settings().value();
  EXPECT_EQ(loaded.ui_language, "zh");
  EXPECT_EQ(loaded.hotkey, "Ctrl+J");
  // The file is rewritten as the full text of the record, with the hotkey it held before carried
  // over.
  EXPECT_EQ(read_file(settings_path()), settings_file_text(loaded));
}

TEST_F(SettingsStoreTest, UpdateSettingsWritesOnlyAValidChangeAndKeepsTheKeys) {
  write_settings("{\"ui_language\":\"en\",\"hotkey\":\"Ctrl+J\"}");
  write_store(keys_of("g-key", "", "", "", ""));
  const std::string before = read_file(settings_path());
  // No change: nothing is written.
  EXPECT_EQ(store_.update_settings([](Settings&) { return false; }).value(), false);
  // A change that fails validation: its text, nothing written.
  auto refused = store_.update_settings([](Settings& s) {
    // The callback edits the loaded record and asks for a write, but the edited record is
    // validated first and the file keeps its old bytes.
    s.local_engine = "vosk";
    return true;
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Unsupported local engine: vosk");
  EXPECT_EQ(read_file(settings_path()), before);

  EXPECT_EQ(store_
                .update_settings([](Settings& s) {
                  EXPECT_EQ(s.api_key_gemini.view(), "g-key") << "the keys are loaded";
                  s.hotkey = "  Alt+B  ";
                  return true;
                })
                .value(),
            true);
  auto loaded = store_.load_settings().value();
  EXPECT_EQ(loaded.hotkey, "Alt+B") << "trimmed as a save does";
  EXPECT_EQ(loaded.ui_language, "en");
  // The record given to the callback contains the keys, so the write has to leave them out while
  // the key store keeps them.
  EXPECT_EQ(read_file(settings_path()).find("g-key"), std::string::npos);
  EXPECT_EQ(stored_keys().gemini.view(), "g-key");
}

TEST_F(SettingsStoreTest, PoisonedLockIsLoggedAndTakenOver) {
  // Marked once, yet each of the three calls below must log the recovery: taking the lock over
  // does not clear the mark.
  lock_.mark_poisoned();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(store_.load_settings().ok());
  EXPECT_TRUE(store_.save_settings(english_defaults()).ok());
  EXPECT_TRUE(store_.store_ui_language("ru").ok());
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::size_t count = 0;
  const std::string line = "[ERROR] [Settings] Recovering poisoned settings mutex";
  // Counts the matches by searching again one character past the last hit.
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 3u) << log;
}

TEST_F(SettingsStoreTest, ConcurrentSavesAndLoadsLeaveAValidFile) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        kelo::settings::Settings s = english_defaults();
        // Ties two fields together: thread 3 saves Ctrl+F3 with a dictionary of 300 characters. A
        // load that mixed two saves would break the pair.
        s.hotkey = "Ctrl+F" + std::to_string(t);
        s.dictionary = std::string(static_cast<std::size_t>(100 * t), 'w');
        if (!store_.save_settings(s).ok()) ++failures;
        auto loaded = store_.load_settings();
        // Another thread may have saved in between, so the record is checked against itself, not
        // against t. Cutting the 6 characters of Ctrl+F leaves the number, and 100 times that must
        // be the dictionary's length.
        if (!loaded.ok() ||
            loaded->dictionary.size() != 100 * std::stoul(loaded->hotkey.substr(6))) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto final_settings = store_.load_settings();
  ASSERT_TRUE(final_settings.ok()) << final_settings.error();
  // Whichever save came last, the file must be exactly the text of the record it loads as, with no
  // remains of a longer one.
  EXPECT_EQ(read_file(settings_path()), settings_file_text(*final_settings));
  EXPECT_EQ(config_files(), std::set<std::string>{"settings.json"}) << "no temporary left behind";
}

TEST(SettingsStoreDefaults, UsesTheUsersConfigFolder) {
  kelo::testing::TempDir dir;
  ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  // The free functions take no folder, so both variables are set before the first call to keep the
  // test out of the real user folders.
  kelo::settings::Settings s = default_settings();
  s.transcription_mode = "local";
  ASSERT_TRUE(kelo::settings::save_settings(s).ok());
  ASSERT_TRUE(kelo::settings::store_provider_key("openai", "sk-default-path").ok());
  // Runs after the save and must change one field only, since transcription_mode is expected to
  // still be local afterwards.
  ASSERT_TRUE(kelo::settings::store_ui_language("it").ok());
  auto loaded = kelo::settings::load_settings();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->transcription_mode, "local");
  EXPECT_EQ(loaded->ui_language, "it");
  EXPECT_EQ(loaded->api_key_openai.str(), "sk-default-path");
  EXPECT_TRUE(fs::exists(dir / "cfg" / "com.kelo.app" / "settings.json"));
  EXPECT_TRUE(fs::exists(dir / "cfg" / "com.kelo.app" / "secrets.dpapi"));
  // The user key goes under the data folder, apart from the store it encrypts in the config
  // folder.
  EXPECT_TRUE(fs::exists(dir / "data" / "com.kelo.app" / "keys" / "user.key"));
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
}
