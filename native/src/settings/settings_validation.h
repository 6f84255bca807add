// The rules a settings record must meet before it is saved or handed out by load_settings. Pure.
#pragma once

#include <string>
#include <string_view>

#include "settings/settings.h"
#include "util/result.h"

namespace kelo::settings {

inline constexpr std::size_t kMaxHotkeyChars = 64;
inline constexpr std::size_t kMaxDictionaryChars = 4096;
inline constexpr std::size_t kMaxAudioInputDeviceChars = 128;
inline constexpr std::size_t kMaxApiKeyChars = 1024;

// Nothing when valid; otherwise the text of the first rule that fails, in this order: transcription
// mode, API provider, model, local engine, local acceleration, language, interface language, sound
// theme, hotkey length, hotkey control characters, dictionary length, volume, the two engine/model
// pairings, audio input device. Characters are code points; nothing is trimmed.
util::Status validate_settings(const Settings& settings);

// "Unsupported " + label + ": " + value.
std::string unsupported(std::string_view label, std::string_view value);

bool is_ui_language(std::string_view code);
bool is_api_provider(std::string_view name);
// U+0000..U+001F and U+007F..U+009F.
bool has_control_character(std::string_view text);

}  // namespace kelo::settings
