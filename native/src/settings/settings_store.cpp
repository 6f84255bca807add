/*
 * Loads, migrates, validates and writes the settings record, keeping provider keys in a separate
 * key store instead of settings.json. Public operations run inside contained, which turns
 * exceptions into error results, and hold one shared lock from the first read to the last write.
 * The _locked forms assume that lock is held, so a load and a save can share a single hold. A load
 * reads settings.json, merges its older plain keys into the key store, rewrites settings.json if
 * something changed, then puts the keys into the record and validates it.
 */
#include "settings/settings_store.h"

#include <sys/stat.h>

#include <exception>

#include "diagnostics/logger.h"
#include "platform/paths.h"
#include "settings/settings_json.h"
#include "settings/settings_validation.h"
#include "util/utf8.h"

namespace kelo::settings {
namespace fs = std::filesystem;

namespace {

util::Result<fs::path> platform_config_dir() {
  auto dir = platform::app_config_dir();
  if (!dir) return util::fail("neither XDG_CONFIG_HOME nor HOME is set");
  return *dir;
}

// Follows symbolic links, so a link whose target is gone counts as absent, just like a missing
// file.
bool metadata_readable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool holds_any_key(const Settings& s) {
  return !s.api_key.empty() || !s.api_key_gemini.empty() || !s.api_key_openai.empty() ||
         !s.api_key_groq.empty() || !s.api_key_huggingface.empty() || !s.api_key_custom.empty();
}

bool holds_any_key(const ProviderSecrets& k) {
  return !k.gemini.empty() || !k.openai.empty() || !k.groq.empty() || !k.huggingface.empty() ||
         !k.custom.empty();
}

// The keys of an older settings.json: each provider's own field, or the single legacy api_key for
// the provider that api_provider names exactly. Copied as they are (not trimmed).
ProviderSecrets legacy_keys(const Settings& s) {
  // With api_provider "groq", api_key "k" and the five own fields empty, only groq receives "k".
  // If api_key_groq holds "g", then "g" wins and "k" goes to no provider.
  auto pick = [&](const util::SecretString& own, std::string_view name) {
    if (!own.empty()) return own;
    if (s.api_provider == name) return s.api_key;
    return util::SecretString();
  };
  ProviderSecrets keys;
  keys.gemini = pick(s.api_key_gemini, "gemini");
  keys.openai = pick(s.api_key_openai, "openai");
  keys.groq = pick(s.api_key_groq, "groq");
  keys.huggingface = pick(s.api_key_huggingface, "huggingface");
  keys.custom = pick(s.api_key_custom, "custom");
  return keys;
}

// Per provider, the store's key when it has one, otherwise the legacy key: no key is ever dropped.
ProviderSecrets merge_keys(const ProviderSecrets& store, const ProviderSecrets& legacy) {
  // Store {gemini: A} with legacy {gemini: B, openai: C} merges to {gemini: A, openai: C}. That
  // differs from the store, so load_settings_locked saves it.
  auto pick = [](const util::SecretString& kept, const util::SecretString& older) {
    return kept.empty() ? older : kept;
  };
  ProviderSecrets merged;
  merged.gemini = pick(store.gemini, legacy.gemini);
  merged.openai = pick(store.openai, legacy.openai);
  merged.groq = pick(store.groq, legacy.groq);
  merged.huggingface = pick(store.huggingface, legacy.huggingface);
  merged.custom = pick(store.custom, legacy.custom);
  return merged;
}

// No exception leaves an operation; one that unwinds while the lock is held poisons it.
template <typename Fn>
auto contained(Fn&& fn) -> decltype(fn()) {
  // The callables take the lock inside fn, so unwinding has already released it by the time a
  // handler builds the error.
  try {
    return fn();
  } catch (const std::exception& e) {
    return util::fail(std::string("Settings storage failed: ") + e.what());
  } catch (...) {
    return util::fail("Settings storage failed: unknown error");
  }
}

}  // namespace

SettingsFileLock& settings_file_lock() {
  // Never destroyed: detached threads may still load settings while the process exits.
  static auto* lock = new SettingsFileLock("settings");
  return *lock;
}

// Fills each unset option except faults, so the other methods can call the locator and clock and
// use the lock without checking them. The lock is a plain pointer that is not owned here, so it
// has to outlive the store.
SettingsStore::SettingsStore(SettingsStoreOptions options) : options_(std::move(options)) {
  if (!options_.config_dir) options_.config_dir = platform_config_dir;
  if (!options_.crypto) options_.crypto = std::make_shared<const UserCrypto>();
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  if (options_.lock == nullptr) options_.lock = &settings_file_lock();
}

// A poisoned lock is reported but still handed out, so one operation that threw does not block the
// later ones.
util::GuardedLock<std::monostate> SettingsStore::take_lock() const {
  auto guard = options_.lock->lock();
  if (guard.was_poisoned()) diagnostics::log_error("Settings", options_.lock->recovery_message());
  return guard;
}

// A clock set before 1970 gives 0 rather than a negative count, so names built from the result
// never contain a minus sign.
std::int64_t SettingsStore::now_ms() const {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock().time_since_epoch())
          .count();
  return ms < 0 ? 0 : ms;
}

util::Result<fs::path> SettingsStore::settings_file_path() const {
  auto dir = options_.config_dir();
  if (!dir) return util::fail("Failed to get app config directory: " + dir.error());
  return *dir / kSettingsFileName;
}

util::Result<fs::path> SettingsStore::key_store_path() const {
  auto dir = options_.config_dir();
  if (!dir) return util::fail("Failed to get app config directory: " + dir.error());
  return *dir / kKeyStoreFileName;
}

// A missing file yields defaults and a failed read leaves the file where it is; only text that was
// read but cannot be decoded gets moved. Once that move has succeeded, the next load finds no file
// and starts from defaults.
util::Result<Settings> SettingsStore::read_settings_file(const fs::path& path) const {
  if (!metadata_readable(path)) return default_settings();
  auto text = read_whole_file(path, options_.faults);
  if (!text) return util::fail("Failed to read settings file: " + text.error());
  auto decoded = decode_settings_text(*text);
  util::wipe_secret(*text);  // an older file may hold keys in plain text
  if (decoded) return decoded;
  fs::path moved = path;
  // Replaces ".json" as a whole: at 1700000000000 ms, settings.json becomes
  // settings.corrupt-1700000000000.
  moved.replace_extension("corrupt-" + std::to_string(now_ms()));
  (void)rename_file(path, moved, options_.faults);  // reported the same way either way
  return util::fail("Settings file was invalid and moved to " + moved.string() + ": " +
                    decoded.error());
}

util::Result<Settings> SettingsStore::load_settings() const {
  return contained([&]() -> util::Result<Settings> {
    auto guard = take_lock();
    return load_settings_locked();
  });
}

// Resolves both paths before reading, so an unavailable folder fails with neither file touched.
// The key store is written before settings.json: if the first write fails, the plain keys are
// still in settings.json and the next load tries the migration again.
util::Result<Settings> SettingsStore::load_settings_locked(bool* key_store_left_in_place) const {
  if (key_store_left_in_place != nullptr) *key_store_left_in_place = false;
  auto settings_path = settings_file_path();
  if (!settings_path) return util::fail(settings_path.error());
  auto store_path = key_store_path();
  if (!store_path) return util::fail(store_path.error());
  auto read = read_settings_file(*settings_path);
  if (!read) return util::fail(read.error());
  Settings settings = std::move(*read);

  // Stays false for a record that needs no migration, so an ordinary load does not write
  // settings.json.
  bool rewrite = false;
  // validate_settings accepts only "cuda" and "cpu", so without this replacement a file holding
  // "directml" would fail to load.
  if (settings.local_acceleration == "directml") {
    settings.local_acceleration = "cpu";
    rewrite = true;
  }
  const bool file_held_keys = holds_any_key(settings);
  rewrite = rewrite || file_held_keys;
  const ProviderSecrets legacy = legacy_keys(settings);

  ProviderSecrets keys;
  if (metadata_readable(*store_path)) {
    KeyStoreRead stored = read_key_store(*store_path);
    if (key_store_left_in_place != nullptr) *key_store_left_in_place = stored.left_in_place;
    keys = merge_keys(stored.keys, legacy);
    // Covers only a file that held keys. Without any, legacy is empty, the merge equals
    // stored.keys, and the branch below does not write over a store left in place either.
    if (file_held_keys && stored.left_in_place) {
      // The store could be neither read nor set aside: keep the plain keys where they are until it
      // can, rather than overwrite either copy.
      rewrite = false;
    } else if (!(keys == stored.keys)) {
      // Skipped when the merge added nothing, so a normal load leaves the key store file alone.
      // Returning on failure also keeps the rewrite below from running.
      if (auto saved = save_key_store(*store_path, keys); !saved) return util::fail(saved.error());
    }
  } else {
    keys = legacy;
    // With no store and no legacy keys, nothing is saved, so loading alone does not create a key
    // store.
    if (holds_any_key(legacy)) {
      if (auto saved = save_key_store(*store_path, keys); !saved) return util::fail(saved.error());
    }
  }

  // Only now, with the keys safe in the store, may the plain copies leave settings.json.
  if (rewrite) {
    if (auto written = write_settings_file(*settings_path, settings, {.faults = options_.faults});
        !written) {
      return util::fail(written.error());
    }
  }
  // The merged keys enter the record only after settings.json has been written; from here on they
  // live in memory for the caller.
  apply_provider_secrets(std::move(keys), settings);
  // Runs last, on the migrated record, so a broken rule fails the load even though migration
  // writes may already be on disk.
  if (auto valid = validate_settings(settings); !valid) return util::fail(valid.error());
  return settings;
}

util::Status SettingsStore::save_settings(const Settings& settings) const {
  return contained([&]() -> util::Status {
    auto guard = take_lock();
    return save_settings_locked(settings);
  });
}

util::Status SettingsStore::save_settings_locked(const Settings& settings) const {
  Settings copy = clone_settings(settings);
  // Clears all six key fields on the copy, so key changes in the caller's record are not saved by
  // this path.
  for (util::SecretString* key :
       {&copy.api_key, &copy.api_key_gemini, &copy.api_key_openai, &copy.api_key_groq,
        &copy.api_key_huggingface, &copy.api_key_custom}) {
    key->clear();
  }
  // Trimming has to precede validation: a hotkey of three spaces becomes empty and is refused, and
  // outer blanks do not count towards the dictionary limit.
  for (std::string* text :
       {&copy.dictionary, &copy.hotkey, &copy.custom_api_url, &copy.custom_model_name}) {
    *text = std::string(util::trim_unicode_white_space(*text));
  }
  if (auto valid = validate_settings(copy); !valid) return valid;
  auto path = settings_file_path();
  if (!path) return util::fail(path.error());
  return write_settings_file(*path, copy, {.faults = options_.faults});
}

// The callback runs with the lock held, so other users of that lock wait until it returns. It sees
// the provider keys, but edits to them are dropped by save_settings_locked.
util::Result<bool> SettingsStore::update_settings(
    const std::function<bool(Settings&)>& change) const {
  return contained([&]() -> util::Result<bool> {
    auto guard = take_lock();
    auto loaded = load_settings_locked();
    if (!loaded) return util::fail(loaded.error());
    // False skips this save only; the load above may already have written files while migrating.
    if (!change(*loaded)) return false;
    if (auto saved = save_settings_locked(*loaded); !saved) return util::fail(saved.error());
    return true;
  });
}

// Rejects an unknown code before taking the lock or reading a file. The load has validated the
// rest of the record and the code is checked here, so no second validation is needed before
// writing.
util::Status SettingsStore::store_ui_language(std::string_view code) const {
  if (!is_ui_language(code)) return util::fail(unsupported("interface language", code));
  return contained([&]() -> util::Status {
    auto guard = take_lock();
    auto loaded = load_settings_locked();
    if (!loaded) return util::fail(loaded.error());
    loaded->ui_language = std::string(code);
    auto path = settings_file_path();
    if (!path) return util::fail(path.error());
    return write_settings_file(*path, *loaded, {.faults = options_.faults});
  });
}

// Built on first use with default options and never destroyed, so threads still running at process
// exit can keep using it.
const SettingsStore& default_settings_store() {
  static const auto* store = new SettingsStore();
  return *store;
}

util::Result<Settings> load_settings() { return default_settings_store().load_settings(); }

util::Status save_settings(const Settings& settings) {
  return default_settings_store().save_settings(settings);
}

util::Status store_ui_language(std::string_view code) {
  return default_settings_store().store_ui_language(code);
}

util::Status store_provider_key(std::string_view provider, std::string_view key) {
  return default_settings_store().store_provider_key(provider, key);
}

util::Result<bool> update_settings(const std::function<bool(Settings&)>& change) {
  return default_settings_store().update_settings(change);
}

}  // namespace kelo::settings
