/*
 * These tests store, load and recover the encrypted API key store through the fixture's `store_`,
 * then compare the files on disk, the returned errors and the captured log lines. Faults are
 * injected by assigning a hook to the fixture's `fault`. It returns an errno for the file
 * operation that is to fail and 0 for the rest, and stays in force until it is assigned again.
 * Several tests are sequences in which a later step builds on the files an earlier one left
 * behind, so their blocks cannot be reordered. The fixture's clock and the process ID make the
 * names of preserved copies predictable.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "diagnostics/logger.h"
#include "settings/settings_store.h"
#include "settings_store_fixture.h"

using namespace kelo::settings;
using kelo::testing::keys_of;
using kelo::testing::kFixedMs;
using kelo::testing::read_file;
using kelo::testing::write_file;
using kelo::util::SecretString;
namespace fs = std::filesystem;

namespace {
// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". The tests use it where a message must appear an exact number of times, which a
// plain `find` could not show.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// `rfind(prefix, 0) == 0` is a prefix test, since the search may only match at position 0. Only
// the creation of the key store's own temporary fails, so temporaries for settings.json are still
// created. The error is captured by value because the hook is called long after this function has
// returned.
FileFaultHook fail_store_temp(int error) {
  return [error](FileOp op, const fs::path& path) {
    return op == FileOp::CreateTemp && path.filename().string().rfind(".secrets.dpapi.tmp-", 0) == 0
               ? error
               : 0;
  };
}
}  // namespace

using KeyStoreTest = kelo::testing::SettingsStoreFixture;

// Each refusal must come before anything is created on disk. The fixture starts without a config
// folder, and the last check relies on that.
TEST_F(KeyStoreTest, StoreProviderKeyRefusesBadInputAndWritesNothing) {
  struct Case {
    // `provider` is matched exactly and is echoed in its error, whereas the key errors share one
    // fixed text that never quotes the key.
    std::string provider;
    std::string key;
    std::string error;
  };
  // The length case is one byte above the limit, as the next test accepts 1024. The explicit
  // length 5 keeps the NUL inside the string; without it the key would end at "sk-". The others
  // are DEL, U+0080 as valid UTF-8, an escape sequence, and a byte that is not UTF-8.
  const Case cases[] = {
      {"Gemini", "k", "Unsupported API provider: Gemini"},
      {"", "k", "Unsupported API provider: "},
      {"gemini", std::string(1025, 'a'), "API key is invalid or too long"},
      {"openai", std::string("sk-\0x", 5), "API key is invalid or too long"},
      {"openai", "sk-\x7f", "API key is invalid or too long"},
      {"openai", "sk-\xc2\x80", "API key is invalid or too long"},
      {"openai", "sk-\x1b[0m", "API key is invalid or too long"},
      {"openai", "sk-\xff", "API key is invalid or too long"},
  };
  for (const auto& c : cases) {
    auto result = store_.store_provider_key(c.provider, c.key);
    ASSERT_FALSE(result.ok()) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  // A missing folder proves more than a missing store would: not even the directory was made on
  // the way to the refusal.
  EXPECT_FALSE(fs::exists(dir_ / "config"));
}

TEST_F(KeyStoreTest, StoreProviderKeyTrimsClearsAndFollowsTheActiveProvider) {
  // Without settings.json it is created with the defaults.
  ASSERT_TRUE(store_.store_provider_key("gemini", "\tg-key\n").ok());
  // Comparing with the text for the default settings also shows that the new key did not reach
  // settings.json.
  EXPECT_EQ(read_file(settings_path()),
            kelo::settings::settings_file_text(kelo::settings::default_settings()));
  EXPECT_EQ(stored_keys(), keys_of("g-key", "", "", "", ""));

  // Whitespace is trimmed at both ends by Unicode rules, so U+2003 in front and U+3000 behind both
  // go, while U+0085 inside the key stays. The literal around "b" is split because a hex escape
  // takes every hex digit that follows, and `\x85b` would be read as one escape.
  const std::pair<std::string, std::string> accepted[] = {
      {std::string(1024, 'a'), std::string(1024, 'a')},
      {"sk\r\n", "sk"},
      {"a\xc2\x85"
       "b",
       "a\xc2\x85"
       "b"},
      {"\xe2\x80\x83sk-wide\xe3\x80\x80", "sk-wide"},
  };
  for (const auto& [given, stored] : accepted) {
    ASSERT_TRUE(store_.store_provider_key("openai", given).ok());
    // Every round overwrites the same provider's key, so this also shows replacement: after the
    // 1024 byte key, "sk" is stored with nothing left over.
    EXPECT_EQ(stored_keys().openai.str(), stored);
  }

  // Blank clears the key.
  ASSERT_TRUE(store_.store_provider_key("openai", "   ").ok());
  EXPECT_TRUE(stored_keys().openai.empty());
  // The view exposes only a flag for each key, and a cleared key has to turn it off again.
  EXPECT_FALSE(settings_view(store_.load_settings().value()).has_api_key_openai);

  // api_key follows api_provider.
  ASSERT_TRUE(store_.store_provider_key("groq", "q-key").ok());
  // The active provider is still the default "gemini", so storing a groq key must not change
  // `api_key`.
  EXPECT_EQ(store_.load_settings().value().api_key.str(), "g-key");
  kelo::settings::Settings groq = store_.load_settings().value();
  // The record being saved still carries "g-key" in `api_key` although its provider is now groq.
  // After the reload `api_key` is "q-key", so it follows the stored key of the active provider and
  // not the value that was passed in.
  groq.api_provider = "groq";
  ASSERT_TRUE(store_.save_settings(groq).ok());
  EXPECT_EQ(store_.load_settings().value().api_key.str(), "q-key");
  ASSERT_TRUE(store_.store_provider_key("groq", "q-new").ok());
  // With groq active, a new groq key shows up in `api_key` at the next load, without saving the
  // settings again.
  EXPECT_EQ(store_.load_settings().value().api_key.str(), "q-new");
  EXPECT_EQ(read_file(settings_path()).find("q-new"), std::string::npos);
}

TEST_F(KeyStoreTest, StoreProviderKeyTrimsTheOtherKeysAndReportsStoreFailures) {
  // The padded keys go straight into the store, past the trimming in `store_provider_key`. Storing
  // an unrelated key must then rewrite them trimmed: " g " becomes "g" and the tabs around "h"
  // disappear.
  write_store(keys_of(" g ", "", "", "\th\t", ""));
  ASSERT_TRUE(store_.store_provider_key("custom", "c").ok());
  EXPECT_EQ(stored_keys(), keys_of("g", "", "", "h", "c"));

  const std::string store_before = read_file(store_path());
  // settings.json is removed first so that its absence at the end means something. A successful
  // call would create it, as the test above shows, so a failed store write has to stop the call
  // before that step.
  fs::remove(settings_path());
  fault = fail_store_temp(ENOSPC);
  auto failed = store_.store_provider_key("custom", "c2");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "Failed to create temporary data file: No space left on device (os error 28)");
  EXPECT_EQ(read_file(store_path()), store_before);
  EXPECT_FALSE(fs::exists(settings_path())) << "settings.json is untouched when the store fails";
}

// Storing one key means reading all five, changing one and writing them back. If an unreadable
// store were treated as empty, the write would leave the groq key alone and destroy the gemini and
// openai keys. The call must refuse instead.
TEST_F(KeyStoreTest, AStoreThatCannotBeReadIsNeverOverwrittenWithOneKey) {
  write_store(keys_of("g-key", "o-key", "", "", ""));
  const std::string store_before = read_file(store_path());
  // `fault` is the hook in force during the attempt, and `store` is both what is put on disk
  // beforehand and what must still be there afterwards.
  struct Case {
    const char* name;
    FileFaultHook fault;
    std::string store;  // the store on disk during the attempt
  } cases[] = {
      {"read error",
       [this](FileOp op, const fs::path& path) {
         return op == FileOp::Read && path == store_path() ? EIO : 0;
       },
       store_before},
      {"undecryptable and cannot be set aside",
       [](FileOp op, const fs::path&) { return op == FileOp::Rename ? EBUSY : 0; },
       std::string(64, 'z')},
  };
  for (const auto& c : cases) {
    write_file(store_path(), c.store);
    // The two cases fail at different points. The first cannot read the file at all. The second
    // reads 64 bytes that do not decrypt, and then cannot rename them out of the way.
    fault = c.fault;
    ::testing::internal::CaptureStderr();
    auto refused = store_.store_provider_key("groq", "q-key");
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error(), kKeyStoreUnreadableError) << c.name;
    // `read_file` is a test helper that does not go through the fault hook, so it can read the
    // store even while the store's own reads return EIO.
    EXPECT_EQ(read_file(store_path()), c.store) << c.name << ": the store is untouched";
  }
  // Once it reads again, both keys are there and the new one joins them.
  write_file(store_path(), store_before);
  // An empty hook means no injected faults.
  fault = nullptr;
  ASSERT_TRUE(store_.store_provider_key("groq", "q-key").ok());
  EXPECT_EQ(stored_keys(), keys_of("g-key", "o-key", "q-key", "", ""));
}

// A store that exists but cannot be decrypted is moved to a preserved name and replaced by one
// with empty keys, and the load still succeeds.
TEST_F(KeyStoreTest, UndecryptableStoreIsPreservedAndReset) {
  // A store made under another user's key.
  kelo::settings::UserCrypto other(
      [this]() -> kelo::util::Result<fs::path> { return dir_ / "other" / "user.key"; });
  fs::create_directories(config());
  // Using `crypto_` once makes sure the fixture's own key exists before the foreign store is put
  // in place, so the two keys are known to differ.
  ASSERT_TRUE(crypto_->protect("our own key exists").ok());
  const std::string foreign =
      other.protect(encode_provider_secrets(keys_of("a", "b", "c", "d", "e"))).value();
  write_file(store_path(), foreign);

  // The suffix is the clock's milliseconds and the process ID. The clock stands still here, so the
  // exact name can be worked out before the load.
  const fs::path preserved = config() / ("secrets.dpapi.unreadable-" + std::to_string(kFixedMs) +
                                         "-" + std::to_string(::getpid()));
  ::testing::internal::CaptureStderr();
  auto first = store_.load_settings();
  // The second load shows that recovery is finished after the first: it meets the replacement
  // store and has nothing to report.
  auto second = store_.load_settings();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(first->api_key_gemini.empty() && first->api_key_custom.empty());
  // The preserved copy must match byte for byte, because it is the only remaining copy of those
  // keys.
  EXPECT_EQ(read_file(preserved), foreign);
  EXPECT_EQ(stored_keys(), keys_of("", "", "", "", ""));
  EXPECT_EQ(occurrences(log,
                        "[WARN] [Settings] Encrypted API key store could not be read and was "
                        "preserved at " +
                            preserved.string() +
                            ": DPAPI decryption failed: Bad message (os error 74). API keys "
                            "were reset and must be entered again."),
            1u)
      << log;
  // This counts lines from the whole component over both loads, so any further message, whatever
  // its wording, would fail the test.
  EXPECT_EQ(occurrences(log, "[Settings]"), 1u) << log;
}

// These stores decrypt correctly but their text may not decode. `huggingface` and `custom` may be
// missing, while a missing `openai` or `groq` makes the whole store invalid, and it is then
// preserved and reset like one that cannot be decrypted.
TEST_F(KeyStoreTest, InvalidAndPartialStoreTexts) {
  struct Case {
    std::string plain;
    std::string reason;  // empty: loads and is left as it is
  };
  // Columns count from 1, and an error about the whole value points just past its end.
  // `{"gemini":"g"}` has 14 characters, so its missing field is reported at column 15. Trailing
  // text is reported where it starts: the object takes 38 characters, a space is the 39th and `x`
  // stands at 40.
  const Case cases[] = {
      {"{\"gemini\":\"g\",\"openai\":\"o\",\"groq\":\"q\"}", ""},
      {"{\"gemini\":\"g\"}",
       "Encrypted API key store is invalid: missing field `openai` at line 1 column 15"},
      {"{\"gemini\":\"g\",\"openai\":\"o\"}",
       "Encrypted API key store is invalid: missing field `groq` at line 1 column 28"},
      {"{\"gemini\":\"g\",\"openai\":\"o\",\"groq\":\"q\"} x",
       "Encrypted API key store is invalid: trailing characters at line 1 column 40"},
      {"[\"g\",\"o\"]",
       "Encrypted API key store is invalid: invalid length 2, expected struct ProviderSecrets with "
       "5 elements at line 1 column 10"},
  };
  for (const auto& c : cases) {
    // Clock and process ID do not change between cases, so each would preserve its store under the
    // same name. A preserved copy is never replaced, so the previous one has to go first.
    fs::remove_all(config());
    fs::create_directories(config());
    const std::string blob = crypto_->protect(c.plain).value();
    write_file(store_path(), blob);
    ::testing::internal::CaptureStderr();
    auto loaded = store_.load_settings();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    if (c.reason.empty()) {
      EXPECT_EQ(loaded->api_key_groq.str(), "q");
      EXPECT_TRUE(loaded->api_key_huggingface.empty() && loaded->api_key_custom.empty());
      // A store that lacks the optional fields is still valid, and a plain load must not rewrite
      // it just to fill them in.
      EXPECT_EQ(read_file(store_path()), blob) << "not rewritten";
      EXPECT_TRUE(log.empty()) << log;
    } else {
      EXPECT_NE(log.find("was preserved at "), std::string::npos) << log;
      // The colon and the full stop around the reason pin the whole reason, not just a part of a
      // longer one.
      EXPECT_NE(log.find(": " + c.reason + ". API keys were reset"), std::string::npos) << log;
      EXPECT_EQ(stored_keys(), keys_of("", "", "", "", ""));
    }
  }
}

// Each block makes recovery fail one step later: reading the store, moving it aside, then writing
// the replacement. A load must succeed in all three cases, with the failure showing only in the
// log. The same garbage file serves all of them, so the first two blocks must leave it in place
// for the third.
TEST_F(KeyStoreTest, RecoveryFailuresAreLoggedAndLoadsStillSucceed) {
  fs::create_directories(config());
  ASSERT_TRUE(crypto_->protect("our own key exists").ok());
  const std::string garbage(64, 'z');
  const std::string reason = "DPAPI decryption failed: Bad message (os error 74)";
  const fs::path preserved = config() / ("secrets.dpapi.unreadable-" + std::to_string(kFixedMs) +
                                         "-" + std::to_string(::getpid()));

  // The store cannot be read: left untouched, every load says so.
  write_file(store_path(), garbage);
  fault = [this](FileOp op, const fs::path& path) {
    return op == FileOp::Read && path == store_path() ? EIO : 0;
  };
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(store_.load_settings().ok());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ERROR] [Settings] Failed to read encrypted API keys: Input/output error (os "
                     "error 5). Continuing without API keys."),
            std::string::npos)
      << log;
  EXPECT_EQ(read_file(store_path()), garbage);

  // It cannot be moved aside: left unchanged, the next load meets it again.
  fault = [](FileOp op, const fs::path&) { return op == FileOp::Rename ? EBUSY : 0; };
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(store_.load_settings().ok());
  EXPECT_TRUE(store_.load_settings().ok());
  log = ::testing::internal::GetCapturedStderr();
  // Two loads give two identical lines, since the file is still there under its old name and each
  // load runs into it afresh.
  EXPECT_EQ(occurrences(log, "[ERROR] [Settings] Encrypted API key store could not be read (" +
                                 reason + ") or preserved as " + preserved.string() +
                                 " (Device or resource busy (os error 16)). Continuing without API "
                                 "keys; the original file was left unchanged."),
            2u)
      << log;
  EXPECT_EQ(read_file(store_path()), garbage);

  // No replacement can be written: the preserved copy stays, there is no store, and the next load
  // returns empty keys without a word.
  fault = fail_store_temp(ENOSPC);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(store_.load_settings().ok());
  EXPECT_TRUE(store_.load_settings().ok());
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(log,
                        "[ERROR] [Settings] Could not initialize a replacement API key store "
                        "after recovery: Failed to create temporary data file: No space left "
                        "on device (os error 28)"),
            1u)
      << log;
  // The first load logs both lines: the store was preserved, then the replacement failed. The
  // second finds no store, which is an ordinary state and is not logged.
  EXPECT_EQ(occurrences(log, "[Settings]"), 2u) << "the WARN line and the ERROR line, once";
  EXPECT_EQ(read_file(preserved), garbage);
  EXPECT_FALSE(fs::exists(store_path()));
}

// Follows one key through every path that handles keys and looks for its text everywhere the
// program writes: the config and data folders, the diagnostics log and standard error.
TEST_F(KeyStoreTest, KeyTextIsNeverWrittenInTheClear) {
  // A distinctive text that cannot turn up by chance in a path, a message or another setting, so
  // any hit in the searches below is a leak.
  const std::string key = "sk-SCAN-7f3a9c2e51d8b4a6";
  kelo::diagnostics::init_logger(dir_ / "logs");
  ::testing::internal::CaptureStderr();

  // The settings file starts out with the key in plain text, both as the active key and as the
  // openai key, to bring in the path that takes keys over from settings.json.
  write_settings("{\"api_provider\":\"openai\",\"api_key\":\"" + key + "\",\"api_key_openai\":\"" +
                 key + "\",\"ui_language\":\"en\"}");
  std::vector<std::string> errors;
  auto loaded = store_.load_settings();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_EQ(loaded->api_key.str(), key);
  ASSERT_TRUE(store_.store_provider_key("groq", key + "\n").ok());
  kelo::settings::Settings with_keys = store_.load_settings().value();
  with_keys.api_key_custom = SecretString(key);
  ASSERT_TRUE(store_.save_settings(with_keys).ok());
  ASSERT_TRUE(store_.store_ui_language("fr").ok());
  const std::string view = serialize_settings_view(settings_view(store_.load_settings().value()));
  EXPECT_EQ(view.find(key), std::string::npos);
  // Three refusals: a leading control character, a provider name in the wrong case, and a key of
  // 24 + 1100 = 1124 bytes, above the limit of 1024. Their messages are collected and searched at
  // the end.
  for (auto result :
       {store_.store_provider_key("groq", "\x01" + key), store_.store_provider_key("Groq", key),
        store_.store_provider_key("groq", key + std::string(1100, 'x'))}) {
    ASSERT_FALSE(result.ok());
    errors.push_back(result.error());
  }
  // A damaged store is preserved, logged and replaced; a broken one in the clear shows no key
  // either.
  write_file(store_path(), crypto_->protect("{\"gemini\":\"" + key + "\"}").value());
  EXPECT_TRUE(store_.load_settings().ok());
  clock_ms += 1;  // a preserved copy is never replaced, so the next one needs its own name
  // Here the decrypted text is a bare JSON string that is the key itself. The decoding error goes
  // into the log, so it may name the type but must not quote the value.
  write_file(store_path(), crypto_->protect("\"" + key + "\"").value());
  EXPECT_TRUE(store_.load_settings().ok());
  // The key also stands where a boolean belongs, so the error returned for the invalid file would
  // show it if it quoted the wrong value.
  write_settings("{\"api_key_openai\":\"" + key + "\",\"autostart\":\"" + key + "\"}");
  auto invalid = store_.load_settings();
  ASSERT_FALSE(invalid.ok());
  errors.push_back(invalid.error());
  // This file holds the key in plain text, so it has to go before the folder scan. Its name uses
  // the current `clock_ms`, which has not moved since the failed load.
  fs::remove(config() / ("settings.corrupt-" + std::to_string(clock_ms)));  // the user's own file

  // The log writer is asynchronous: wait for the last line to land.
  const fs::path log_file = dir_ / "logs" / std::string(kelo::diagnostics::LOG_FILE_NAME);
  std::string log_text;
  // Waits at most 200 times 25 ms, or 5 seconds, and stops as soon as both recovery lines have
  // arrived. The log file may not exist at first, which counts as empty text.
  for (int i = 0; i < 200; ++i) {
    log_text = fs::exists(log_file) ? read_file(log_file) : "";
    if (occurrences(log_text, "was preserved at") == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const std::string captured = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(log_text, "was preserved at"), 2u) << log_text;
  EXPECT_EQ(captured.find(key), std::string::npos) << captured;
  for (const auto& error : errors) EXPECT_EQ(error.find(key), std::string::npos) << error;
  std::size_t scanned = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file()) continue;
    ++scanned;
    EXPECT_EQ(read_file(entry.path()).find(key), std::string::npos) << entry.path();
  }
  // Guards against a scan that passes because it found hardly anything to read.
  EXPECT_GE(scanned, 5u);
}
