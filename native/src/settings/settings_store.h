// The life of settings.json and the API key store secrets.dpapi, both in the configuration folder
// ($XDG_CONFIG_HOME/com.kelo.app). load_settings is the only reader of the settings: it re-reads,
// decrypts, migrates and validates on every call; nothing is cached. One process-wide lock
// serializes every read and write of both files.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "settings/secure_file.h"
#include "settings/settings.h"
#include "settings/user_crypto.h"
#include "util/guarded.h"
#include "util/result.h"

namespace kelo::settings {

inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kKeyStoreFileName = "secrets.dpapi";
// store_provider_key while the key store exists but can be neither read nor set aside.
inline constexpr std::string_view kKeyStoreUnreadableError =
    "The API key store could not be read, so the key was not saved (saving it would erase the "
    "other "
    "stored keys). See the diagnostics log.";

using SettingsFileLock = util::Guarded<std::monostate>;

// SETTINGS_FILE_LOCK: lives as long as the process; poisoned for good once an operation unwinds
// while holding it (each later taker logs ERROR "Settings" "Recovering poisoned settings mutex").
SettingsFileLock& settings_file_lock();

struct SettingsStoreOptions {
  // The configuration folder, or the reason it cannot be had. Default: platform::app_config_dir().
  std::function<util::Result<std::filesystem::path>()> config_dir;
  // Encryption of the key store. Default: the user's own key.
  std::shared_ptr<const UserCrypto> crypto;
  FileFaultHook faults;
  // Names the quarantined copies. Default: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Default: settings_file_lock().
  SettingsFileLock* lock = nullptr;
};

// What the key store gave, for the migration of legacy keys.
struct KeyStoreRead {
  ProviderSecrets keys;
  // The store exists but was neither read nor replaced (read or rename-aside failure): writing over
  // it would destroy keys that may still be recoverable.
  bool left_in_place = false;
};

class SettingsStore {
 public:
  explicit SettingsStore(SettingsStoreOptions options = {});

  // The configuration folder joined with "settings.json" / "secrets.dpapi"; creates nothing.
  util::Result<std::filesystem::path> settings_file_path() const;
  util::Result<std::filesystem::path> key_store_path() const;

  // Takes the lock for the whole run.
  util::Result<Settings> load_settings() const;
  // The same for callers that already hold the lock. `key_store_left_in_place`, when given, tells
  // whether the key store exists but could be neither read nor set aside (its keys are then not
  // in the record).
  util::Result<Settings> load_settings_locked(bool* key_store_left_in_place = nullptr) const;
  // Trims dictionary, hotkey, custom_api_url and custom_model_name, validates, writes the record
  // without its keys. Never touches the key store; the caller's record is left as it was.
  util::Status save_settings(const Settings& settings) const;
  // Sets ui_language ("ru", "en", "de", "es", "fr", "it", "zh", "pt" or "tr") in the stored
  // settings.
  util::Status store_ui_language(std::string_view code) const;
  // Stores one provider's key (trimmed; empty clears it) in the key store, then rewrites
  // settings.json.
  util::Status store_provider_key(std::string_view provider, std::string_view key) const;
  // Loads, hands the record to `change` and, when it answers true, saves it as save_settings does,
  // all under one hold of the lock, so no save by another caller lands between the load and the
  // write. Answers whether the record was written.
  util::Result<bool> update_settings(const std::function<bool(Settings&)>& change) const;

  // The defaults when there is no file; an unparsable file is moved aside as
  // settings.corrupt-<unix ms> and reported.
  util::Result<Settings> read_settings_file(const std::filesystem::path& path) const;

  // --- key store; callers hold the lock
  // ------------------------------------------------------------ Never fails: every problem ends in
  // empty keys, logged and recovered.
  ProviderSecrets load_key_store(const std::filesystem::path& path) const;
  KeyStoreRead read_key_store(const std::filesystem::path& path) const;
  util::Status save_key_store(const std::filesystem::path& path, const ProviderSecrets& keys) const;
  // Moves the unreadable store aside as <name>.unreadable-<unix ms>-<pid> and writes an empty
  // store.
  KeyStoreRead quarantine_key_store(const std::filesystem::path& path,
                                    std::string_view reason) const;

 private:
  util::GuardedLock<std::monostate> take_lock() const;
  util::Status save_settings_locked(const Settings& settings) const;
  util::Status contained_store_provider_key(std::string_view provider, std::string_view key) const;
  std::int64_t now_ms() const;

  SettingsStoreOptions options_;
};

// The store of this process (the user's folders).
const SettingsStore& default_settings_store();

// --- what the rest of the program calls
// ------------------------------------------------------------
util::Result<Settings> load_settings();
util::Status save_settings(const Settings& settings);
util::Status store_ui_language(std::string_view code);
util::Status store_provider_key(std::string_view provider, std::string_view key);
util::Result<bool> update_settings(const std::function<bool(Settings&)>& change);

// --- pure helpers of the key store
// ----------------------------------------------------------------- The record's five provider
// keys, each trimmed of Unicode White_Space.
ProviderSecrets trimmed_provider_secrets(const Settings& settings);
// Moves the keys into the record and sets api_key to the active provider's key.
void apply_provider_secrets(ProviderSecrets keys, Settings& settings);

}  // namespace kelo::settings
