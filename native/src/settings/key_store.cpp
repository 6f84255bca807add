// The API key store secrets.dpapi: the encrypted compact JSON of ProviderSecrets. Key values never
// reach a log line, an error text or the pages; every plain buffer is wiped.
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics/logger.h"
#include "settings/settings_json.h"
#include "settings/settings_store.h"
#include "settings/settings_validation.h"
#include "util/utf8.h"

namespace kelo::settings {
namespace fs = std::filesystem;

namespace {

// Reads, writes and updates the encrypted store of provider keys. A read decrypts and decodes the
// file. If either step fails, the file is moved aside under a new name and an empty store takes
// its place, while a file whose bytes cannot be read at all stays put and is flagged. Storing one
// key is a read-modify-write of the whole set under the lock: load the settings, change one field,
// then save the key store and after it the settings file.
util::SecretString trimmed(const util::SecretString& key) {
  return util::SecretString(std::string(util::trim_unicode_white_space(key.view())));
}

// At most 1024 code points and no control character other than white space (U+0009..U+000D,
// U+0085). Text that is not UTF-8 could not be stored as given and is refused too.
bool is_acceptable_key(std::string_view key) {
  // The caller passes the key untrimmed, so blanks around it count towards the limit. The count is
  // of code points, not bytes: 1024 two-byte characters take 2048 bytes and still pass. An empty
  // key passes too.
  if (!util::is_valid_utf8(key)) return false;
  std::size_t count = 0;
  bool refused = false;
  util::for_each_code_point(key, [&](char32_t cp) {
    ++count;
    const bool white = (cp >= 0x09 && cp <= 0x0D) || cp == 0x85;
    // U+0085 lies inside the refused range U+007F..U+009F, so it passes only because of the
    // white-space test.
    if (!white && (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))) refused = true;
  });
  return !refused && count <= kMaxApiKeyChars;
}

// Points into the caller's record, so a write through it changes that record. Every name not
// listed falls through to the custom key, which is why store_provider_key checks the provider
// first.
util::SecretString* provider_field(Settings& settings, std::string_view provider) {
  if (provider == "gemini") return &settings.api_key_gemini;
  if (provider == "openai") return &settings.api_key_openai;
  if (provider == "groq") return &settings.api_key_groq;
  if (provider == "huggingface") return &settings.api_key_huggingface;
  return &settings.api_key_custom;
}

}  // namespace

ProviderSecrets trimmed_provider_secrets(const Settings& settings) {
  ProviderSecrets keys;
  keys.gemini = trimmed(settings.api_key_gemini);
  keys.openai = trimmed(settings.api_key_openai);
  keys.groq = trimmed(settings.api_key_groq);
  keys.huggingface = trimmed(settings.api_key_huggingface);
  keys.custom = trimmed(settings.api_key_custom);
  return keys;
}

void apply_provider_secrets(ProviderSecrets keys, Settings& settings) {
  settings.api_key_gemini = std::move(keys.gemini);
  settings.api_key_openai = std::move(keys.openai);
  settings.api_key_groq = std::move(keys.groq);
  settings.api_key_huggingface = std::move(keys.huggingface);
  settings.api_key_custom = std::move(keys.custom);
  // Derived from the provider fields, so it comes after the moves; computed earlier it would
  // reflect the old keys.
  settings.api_key = active_provider_key(settings);
}

// Drops left_in_place. A caller that goes on to rewrite the store needs read_key_store, or it
// could overwrite keys it never saw.
ProviderSecrets SettingsStore::load_key_store(const fs::path& path) const {
  return read_key_store(path).keys;
}

KeyStoreRead SettingsStore::read_key_store(const fs::path& path) const {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  auto blob = read_whole_file(path, options_.faults);
  if (!blob) {
    diagnostics::log_error("Settings", "Failed to read encrypted API keys: " + blob.error() +
                                           ". Continuing without API keys.");
    // The file may be intact, so it is neither moved nor replaced. The flag tells callers that
    // empty keys here do not mean an empty store.
    return {.left_in_place = true};
  }
  auto plain = options_.crypto->unprotect(*blob);
  if (!plain) return quarantine_key_store(path, plain.error());
  auto decoded = decode_provider_secrets_text(*plain);
  // Wiped before the result is checked, so a failed decode leaves no plain text in this buffer
  // either.
  util::wipe_secret(*plain);
  if (!decoded) {
    return quarantine_key_store(path, "Encrypted API key store is invalid: " + decoded.error());
  }
  return {.keys = std::move(*decoded)};
}

KeyStoreRead SettingsStore::quarantine_key_store(const fs::path& path,
                                                 std::string_view reason) const {
  std::string name = path.filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) name = std::string(kKeyStoreFileName);
  // For example, secrets.dpapi at 1700000000000 in process 4242 becomes
  // secrets.dpapi.unreadable-1700000000000-4242 in the same folder.
  const fs::path preserved =
      path.parent_path() /
      (name + ".unreadable-" + std::to_string(now_ms()) + "-" + std::to_string(::getpid()));
  // Must come before the empty store is saved: that save replaces whatever is at path, which would
  // destroy the only copy.
  if (auto moved = rename_file(path, preserved, options_.faults); !moved) {
    diagnostics::log_error("Settings",
                           "Encrypted API key store could not be read (" + std::string(reason) +
                               ") or preserved as " + preserved.string() + " (" + moved.error() +
                               "). Continuing without API keys; the original file was left "
                               "unchanged.");
    return {.left_in_place = true};
  }
  diagnostics::log_warn("Settings",
                        "Encrypted API key store could not be read and was preserved at " +
                            preserved.string() + ": " + std::string(reason) +
                            ". API keys were reset and must be entered again.");
  // A failure here is only logged. The old file is already aside, so a later save has nothing to
  // lose at path.
  if (auto replaced = save_key_store(path, ProviderSecrets{}); !replaced) {
    diagnostics::log_error(
        "Settings",
        "Could not initialize a replacement API key store after recovery: " + replaced.error());
  }
  return {};
}

util::Status SettingsStore::save_key_store(const fs::path& path,
                                           const ProviderSecrets& keys) const {
  std::string json = encode_provider_secrets(keys);
  auto blob = options_.crypto->protect(json);
  util::wipe_secret(json);
  if (!blob) return util::fail(blob.error());
  // The old store stays in place if this fails before the rename.
  auto written = write_secure_file(path, *blob, {.faults = options_.faults});
  util::wipe_secret(*blob);
  return written;
}

util::Status SettingsStore::store_provider_key(std::string_view provider,
                                               std::string_view key) const {
  if (!is_api_provider(provider)) return util::fail(unsupported("API provider", provider));
  if (!is_acceptable_key(key)) return util::fail("API key is invalid or too long");
  return contained_store_provider_key(provider, key);
}

util::Status SettingsStore::contained_store_provider_key(std::string_view provider,
                                                         std::string_view key) const {
  try {
    auto guard = take_lock();
    bool store_left_in_place = false;
    auto loaded = load_settings_locked(&store_left_in_place);
    if (!loaded) return util::fail(loaded.error());
    // The record lacks the keys of a store that could not be read: rewriting the store from it
    // would erase every other provider's key.
    if (store_left_in_place) return util::fail(std::string(kKeyStoreUnreadableError));
    // Blanks alone trim to an empty key, which clears this provider's entry.
    Settings& settings = *loaded;
    *provider_field(settings, provider) =
        util::SecretString(std::string(util::trim_unicode_white_space(key)));
    settings.api_key = active_provider_key(settings);
    const ProviderSecrets keys = trimmed_provider_secrets(settings);
    auto store_path = key_store_path();
    if (!store_path) return util::fail(store_path.error());
    // The key store goes first. If the settings write then fails, the call reports failure
    // although the new key is already stored.
    if (auto saved = save_key_store(*store_path, keys); !saved) return saved;
    auto settings_path = settings_file_path();
    if (!settings_path) return util::fail(settings_path.error());
    return write_settings_file(*settings_path, settings, {.faults = options_.faults});
  } catch (const std::exception& e) {
    return util::fail(std::string("Settings storage failed: ") + e.what());
  } catch (...) {
    return util::fail("Settings storage failed: unknown error");
  }
}

}  // namespace kelo::settings
