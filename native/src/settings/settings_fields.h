// The field table behind the settings JSON forms: key, member and whether it is stored. Internal to
// the settings encoders and decoders.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "settings/settings.h"

namespace kelo::settings::detail {

using SettingsMember = std::variant<std::string Settings::*, util::SecretString Settings::*,
                                    bool Settings::*, float Settings::*>;

struct SettingsField {
  std::string_view key;
  SettingsMember member;
};

// In declaration order; index = field number - 1.
inline const std::array<SettingsField, 31> kSettingsFields = {{
    {"ui_language", &Settings::ui_language},
    {"transcription_mode", &Settings::transcription_mode},
    {"api_provider", &Settings::api_provider},
    {"api_key", &Settings::api_key},
    {"api_key_gemini", &Settings::api_key_gemini},
    {"api_key_openai", &Settings::api_key_openai},
    {"api_key_groq", &Settings::api_key_groq},
    {"api_key_huggingface", &Settings::api_key_huggingface},
    {"api_key_custom", &Settings::api_key_custom},
    {"custom_api_url", &Settings::custom_api_url},
    {"custom_model_name", &Settings::custom_model_name},
    {"model_name", &Settings::model_name},
    {"hotkey", &Settings::hotkey},
    {"streaming_enabled", &Settings::streaming_enabled},
    {"toggle_enabled", &Settings::toggle_enabled},
    {"language", &Settings::language},
    {"dictionary", &Settings::dictionary},
    {"voice_punctuation", &Settings::voice_punctuation},
    {"autostart", &Settings::autostart},
    {"automatic_update_checks", &Settings::automatic_update_checks},
    {"overlay_sounds", &Settings::overlay_sounds},
    {"overlay_sound_theme", &Settings::overlay_sound_theme},
    {"overlay_sound_volume", &Settings::overlay_sound_volume},
    {"cloud_fallback_enabled", &Settings::cloud_fallback_enabled},
    {"local_engine", &Settings::local_engine},
    {"copy_context_on_start", &Settings::copy_context_on_start},
    {"local_acceleration", &Settings::local_acceleration},
    {"log_speech_text", &Settings::log_speech_text},
    {"overlay_show_timer", &Settings::overlay_show_timer},
    {"whisper_keep_in_memory", &Settings::whisper_keep_in_memory},
    {"audio_input_device", &Settings::audio_input_device},
}};

// Field numbers 4..9 hold keys and are never written.
inline bool is_key_field_index(std::size_t index) { return index >= 3 && index <= 8; }

// Places a decoded text into a text or key member; the temporary is wiped either way.
inline void assign_text(Settings& settings, const SettingsMember& member, std::string& text) {
  if (auto* plain = std::get_if<std::string Settings::*>(&member)) {
    settings.*(*plain) = text;
  } else {
    settings.*std::get<util::SecretString Settings::*>(member) = util::SecretString(text);
  }
  util::wipe_secret(text);
}

}  // namespace kelo::settings::detail
