/*
 * Checks a settings record against fixed lists of allowed values, length limits and a few rules
 * that span two fields. validate_settings runs the checks in sequence and returns at the first
 * failure, changing nothing in the record. The small predicates compare text exactly, so case and
 * surrounding blanks matter, and callers that want trimming do it beforehand.
 */
#include "settings/settings_validation.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "util/utf8.h"

namespace kelo::settings {

namespace {
bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }
}  // namespace

std::string unsupported(std::string_view label, std::string_view value) {
  return "Unsupported " + std::string(label) + ": " + std::string(value);
}

bool is_ui_language(std::string_view code) {
  return std::find(std::begin(kUiLanguages), std::end(kUiLanguages), code) !=
         std::end(kUiLanguages);
}

bool is_api_provider(std::string_view name) {
  return one_of(name, {"gemini", "openai", "groq", "huggingface", "custom"});
}

// Visits the whole text even after a match; found stays true once set.
bool has_control_character(std::string_view text) {
  bool found = false;
  util::for_each_code_point(text, [&](char32_t cp) { found = found || is_control(cp); });
  return found;
}

util::Status validate_settings(const Settings& s) {
  if (!one_of(s.transcription_mode, {"cloud", "local"})) {
    return util::fail(unsupported("transcription mode", s.transcription_mode));
  }
  if (!is_api_provider(s.api_provider)) {
    return util::fail(unsupported("API provider", s.api_provider));
  }
  if (!one_of(s.model_name, {"tiny", "base", "small", "medium", "parakeet-v3", "large-v3-turbo",
                             "large-v3-turbo-q5_0"})) {
    return util::fail(unsupported("model", s.model_name));
  }
  if (!one_of(s.local_engine, {"parakeet", "whisper"})) {
    return util::fail(unsupported("local engine", s.local_engine));
  }
  if (!one_of(s.local_acceleration, {"cuda", "cpu"})) {
    return util::fail(unsupported("local acceleration", s.local_acceleration));
  }
  // Speech language accepts every interface language plus "auto" and "layout"; those two are
  // refused for ui_language just below.
  if (!is_ui_language(s.language) && !one_of(s.language, {"auto", "layout"})) {
    return util::fail(unsupported("language", s.language));
  }
  if (!is_ui_language(s.ui_language)) {
    return util::fail(unsupported("interface language", s.ui_language));
  }
  if (!one_of(s.overlay_sound_theme, {"zen", "scifi", "rhodes", "classic"})) {
    return util::fail(unsupported("sound theme", s.overlay_sound_theme));
  }
  // Counts code points, not bytes: 64 two-byte letters fill 128 bytes and still pass.
  const std::size_t hotkey_chars = util::count_code_points(s.hotkey);
  if (hotkey_chars < 1 || hotkey_chars > kMaxHotkeyChars) {
    return util::fail("Hotkey must contain between 1 and 64 characters");
  }
  if (has_control_character(s.hotkey)) {
    return util::fail("Hotkey must not contain control characters");
  }
  if (util::count_code_points(s.dictionary) > kMaxDictionaryChars) {
    return util::fail("Dictionary exceeds the " + std::to_string(kMaxDictionaryChars) +
                      "-character limit");
  }
  const float volume = s.overlay_sound_volume;
  // The isfinite test is needed for NaN, which compares false with both bounds and would otherwise
  // slip through.
  if (!std::isfinite(volume) || volume < 0.0F || volume > 1.0F) {
    return util::fail("Overlay sound volume must be between 0 and 1");
  }
  // Together with the next check this ties parakeet-v3 to the parakeet engine in both directions:
  // whisper with parakeet-v3 fails here, parakeet with "base" fails below, and whisper with "base"
  // passes.
  if (s.local_engine == "whisper" && s.model_name == "parakeet-v3") {
    return util::fail("Whisper engine cannot use the parakeet-v3 model");
  }
  if (s.local_engine == "parakeet" && s.model_name != "parakeet-v3") {
    return util::fail("Parakeet engine requires the parakeet-v3 model");
  }
  // There is no lower limit, so an empty device name passes.
  if (util::count_code_points(s.audio_input_device) > kMaxAudioInputDeviceChars ||
      has_control_character(s.audio_input_device)) {
    return util::fail("Audio input device is invalid or too long");
  }
  return {};
}

}  // namespace kelo::settings
