// The one record of user settings, its defaults and the key-free view the pages receive. No copy is
// cached: every user calls load_settings and works on its own copy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/secret.h"

namespace kelo::settings {

// The hosted OpenAI-compatible endpoint used by the custom provider until the user names another.
inline constexpr std::string_view kDefaultCustomApiUrl = "https://api.deepinfra.com/v1/openai";

// 31 fields in declaration order, which is also the order of every JSON form. Fields 4 to 9 are the
// key fields: filled from the key store at load, never written to settings.json. Key fields wipe
// their buffer whenever they are replaced or released. Build records with default_settings(): a
// plain Settings{} leaves ui_language empty.
struct Settings {
  std::string ui_language;                                          // 1
  std::string transcription_mode = "cloud";                         // 2
  std::string api_provider = "gemini";                              // 3
  util::SecretString api_key;                                       // 4: the active provider's key
  util::SecretString api_key_gemini;                                // 5
  util::SecretString api_key_openai;                                // 6
  util::SecretString api_key_groq;                                  // 7
  util::SecretString api_key_huggingface;                           // 8
  util::SecretString api_key_custom;                                // 9
  std::string custom_api_url{kDefaultCustomApiUrl};                 // 10
  std::string custom_model_name = "openai/whisper-large-v3-turbo";  // 11
  std::string model_name = "base";                                  // 12
  std::string hotkey = "Alt+V";                                     // 13
  bool streaming_enabled = false;                                   // 14
  bool toggle_enabled = false;                                      // 15
  std::string language = "auto";                                    // 16
  std::string dictionary;                                           // 17
  bool voice_punctuation = false;                                   // 18
  bool autostart = false;                                           // 19
  bool automatic_update_checks = false;                             // 20
  bool overlay_sounds = true;                                       // 21
  std::string overlay_sound_theme = "zen";                          // 22
  float overlay_sound_volume = 0.8F;                                // 23
  bool cloud_fallback_enabled = true;                               // 24
  std::string local_engine = "whisper";                             // 25
  bool copy_context_on_start = false;                               // 26
  std::string local_acceleration = "cpu";                           // 27
  bool log_speech_text = false;                                     // 28
  bool overlay_show_timer = true;                                   // 29
  bool whisper_keep_in_memory = true;                               // 30
  std::string audio_input_device = "default";                       // 31

  bool operator==(const Settings&) const = default;
};

// What the settings window sees: the record with its six key fields empty, and whether each
// provider has a key. Key values never leave the native side.
struct SettingsView {
  Settings settings;
  bool has_api_key_gemini = false;
  bool has_api_key_openai = false;
  bool has_api_key_groq = false;
  bool has_api_key_huggingface = false;
  bool has_api_key_custom = false;

  bool operator==(const SettingsView&) const = default;
};

// The five per-provider keys, kept only in the encrypted key store.
struct ProviderSecrets {
  util::SecretString gemini;
  util::SecretString openai;
  util::SecretString groq;
  util::SecretString huggingface;
  util::SecretString custom;

  bool operator==(const ProviderSecrets&) const = default;
};

enum class ApiProvider { Gemini, OpenAi, Groq, HuggingFace, Custom };

// The interface languages, in the order the tray lists them.
inline constexpr std::string_view kUiLanguages[] = {"ru", "en", "de", "es", "fr",
                                                    "it", "zh", "pt", "tr"};

// Every default of the table; ui_language from the user's locale.
Settings default_settings();
// Two-letter interface language from LANGUAGE, LC_ALL, LC_MESSAGES, LANG (the first one set).
std::string default_ui_language();
// The same from a given environment lookup (for tests).
std::string default_ui_language_from(
    const std::function<std::optional<std::string>(const char* name)>& getenv);
// Maps a locale name ("pt_BR.UTF-8", "zh_TW", "C") to one of the nine codes, "en" by default.
std::string ui_language_for_locale(std::string_view locale);
// Always "default".
std::string default_audio_input_device();

Settings clone_settings(const Settings& settings);
SettingsView settings_view(const Settings& settings);
// Any text other than "openai", "groq", "huggingface", "custom" (exact) names Gemini.
ApiProvider parse_api_provider(std::string_view text);
// The key of the provider named exactly by api_provider, or an empty key for any other name.
const util::SecretString& active_provider_key(const Settings& settings);
// The language a recording is transcribed in: "layout" gives the captured layout's language, one
// of the nine codes gives itself, anything else automatic (empty).
std::string resolve_transcription_language(const Settings& settings,
                                           const std::string& layout_language);

}  // namespace kelo::settings
