// A settings store on private folders, with a fixed clock, its own lock and switchable file faults.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "settings/settings_json.h"
#include "settings/settings_store.h"
#include "support/temp_dir.h"

namespace kelo::testing {

// Milliseconds since the Unix epoch that the fixture's clock starts at. A settings file moved
// aside under it is named settings.corrupt-1700000000123.
inline constexpr std::int64_t kFixedMs = 1700000000123;

// The store's callbacks capture this and read fault and clock_ms when they run, so a test can
// change either between two calls on the same store_. Capturing this also ties store_ and crypto_
// to the fixture's address and lifetime.
class SettingsStoreFixture : public ::testing::Test {
 protected:
  SettingsStoreFixture()
      : crypto_(std::make_shared<kelo::settings::UserCrypto>(
            [this]() -> util::Result<std::filesystem::path> { return key_file(); })),
        store_(kelo::settings::SettingsStoreOptions{
            .config_dir = [this]() -> util::Result<std::filesystem::path> { return config(); },
            .crypto = crypto_,
            .faults =
                [this](kelo::settings::FileOp op, const std::filesystem::path& path) {
                  // An unset hook must not be called, so it yields 0, which means no fault. Tests
                  // return an errno value such as EIO to make the operation fail.
                  return fault ? fault(op, path) : 0;
                },
            .clock =
                [this] {
                  return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock_ms));
                },
            .lock = &lock_}) {}

  std::filesystem::path config() const { return dir_ / "config" / "com.kelo.app"; }
  std::filesystem::path settings_path() const { return config() / "settings.json"; }
  std::filesystem::path store_path() const { return config() / "secrets.dpapi"; }
  std::filesystem::path key_file() const { return dir_ / "data" / "keys" / "user.key"; }

  void write_settings(const std::string& text) {
    std::filesystem::create_directories(config());
    write_file(settings_path(), text);
  }
  void write_store(const kelo::settings::ProviderSecrets& keys) {
    // save_key_store is called directly here, so the helper holds the settings lock itself for the
    // whole write.
    auto guard = lock_.lock();
    ASSERT_TRUE(store_.save_key_store(store_path(), keys).ok());
  }
  // The key store as it is on disk, decrypted.
  kelo::settings::ProviderSecrets stored_keys() {
    auto plain = crypto_->unprotect(read_file(store_path()));
    EXPECT_TRUE(plain.ok()) << plain.error();
    auto keys = kelo::settings::decode_provider_secrets_text(plain.value_or(""));
    EXPECT_TRUE(keys.ok()) << keys.error();
    return keys.value_or(kelo::settings::ProviderSecrets{});
  }
  std::set<std::string> config_files() const {
    std::set<std::string> names;
    // directory_iterator throws on a missing folder, so that case returns an empty set.
    if (!std::filesystem::exists(config())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(config())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  static kelo::settings::Settings english_defaults() {
    kelo::settings::Settings s = kelo::settings::default_settings();
    s.ui_language = "en";
    return s;
  }

  // Members are built in this order and destroyed in reverse: crypto_ must come before store_,
  // which receives it, and dir_ outlives everything that uses its paths.
  TempDir dir_;
  std::int64_t clock_ms = kFixedMs;
  kelo::settings::SettingsFileLock lock_{"settings"};
  std::shared_ptr<kelo::settings::UserCrypto> crypto_;
  kelo::settings::FileFaultHook fault;
  kelo::settings::SettingsStore store_;
};

// The five keys are positional and of one type, so swapped arguments still compile. An empty
// string stands for no key.
inline kelo::settings::ProviderSecrets keys_of(const char* gemini, const char* openai,
                                               const char* groq, const char* huggingface,
                                               const char* custom) {
  kelo::settings::ProviderSecrets keys;
  keys.gemini = util::SecretString(gemini);
  keys.openai = util::SecretString(openai);
  keys.groq = util::SecretString(groq);
  keys.huggingface = util::SecretString(huggingface);
  keys.custom = util::SecretString(custom);
  return keys;
}

}  // namespace kelo::testing
