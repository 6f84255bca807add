/*
 * Builds the default settings record, derives the key-free view from a record, and picks the
 * provider key and the transcription language a record implies. The default interface language
 * comes from the environment: one locale name is chosen, cut down to its language part, and
 * replaced by English when unsupported. The only static object is a constant empty key, so results
 * depend on the arguments and, for the defaults, on the environment.
 */
#include "settings/settings.h"

#include <cstdlib>
#include <string_view>

namespace kelo::settings {

namespace {
// A static object outlives the call, which lets active_provider_key return a reference even when
// no provider matches.
const util::SecretString& empty_key() {
  static const util::SecretString empty;
  return empty;
}
}  // namespace

std::string ui_language_for_locale(std::string_view locale) {
  // The language part ends at the territory, codeset or modifier: "pt_BR.UTF-8@euro" -> "pt".
  const auto end = locale.find_first_of("_.@-");
  // Without a separator find_first_of gives npos and substr keeps the whole name, so "de" stays
  // "de".
  std::string language(locale.substr(0, end));
  for (char& c : language) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // "en" needs no entry: it falls through to the last return, as do "C" and an empty name.
  for (std::string_view code : {"zh", "de", "es", "fr", "it", "pt", "ru", "tr"}) {
    if (language == code) return language;
  }
  return "en";
}

std::string default_ui_language_from(
    const std::function<std::optional<std::string>(const char* name)>& getenv) {
  // LANGUAGE is a colon-separated list of preferences; the first non-empty one counts.
  if (auto list = getenv("LANGUAGE")) {
    std::string_view rest = *list;
    // Empty entries are dropped one by one: "::fr:de" gives "fr". The first non-empty entry
    // settles the matter even if unsupported, so "nl:de" gives "en".
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view first = rest.substr(0, colon);
      if (!first.empty()) return ui_language_for_locale(first);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // An empty variable counts as unset, but any other value ends the search: LC_ALL=C gives "en"
    // even when LANG is "de_DE".
    if (auto value = getenv(name); value && !value->empty()) return ui_language_for_locale(*value);
  }
  return "en";
}

std::string default_ui_language() {
  return default_ui_language_from([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // A std::string must not be built from a null pointer, so an unset variable becomes nullopt.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

std::string default_audio_input_device() { return "default"; }

Settings default_settings() {
  Settings settings;
  settings.ui_language = default_ui_language();
  settings.audio_input_device = default_audio_input_device();
  return settings;
}

Settings clone_settings(const Settings& settings) { return settings; }

SettingsView settings_view(const Settings& settings) {
  SettingsView view;
  view.settings = clone_settings(settings);
  // The clone starts with every key in it, so each key field has to be cleared here. A key field
  // added to Settings must join this list.
  for (util::SecretString* key :
       {&view.settings.api_key, &view.settings.api_key_gemini, &view.settings.api_key_openai,
        &view.settings.api_key_groq, &view.settings.api_key_huggingface,
        &view.settings.api_key_custom}) {
    key->clear();
  }
  // The flags read the argument, since the view's own copies are already empty.
  view.has_api_key_gemini = !settings.api_key_gemini.empty();
  view.has_api_key_openai = !settings.api_key_openai.empty();
  view.has_api_key_groq = !settings.api_key_groq.empty();
  view.has_api_key_huggingface = !settings.api_key_huggingface.empty();
  view.has_api_key_custom = !settings.api_key_custom.empty();
  return view;
}

ApiProvider parse_api_provider(std::string_view text) {
  if (text == "openai") return ApiProvider::OpenAi;
  if (text == "groq") return ApiProvider::Groq;
  if (text == "huggingface") return ApiProvider::HuggingFace;
  if (text == "custom") return ApiProvider::Custom;
  return ApiProvider::Gemini;
}

// The reference points into settings and must not outlive it. An unknown name gets no key here,
// although parse_api_provider maps the same name to Gemini.
const util::SecretString& active_provider_key(const Settings& settings) {
  const std::string& provider = settings.api_provider;
  if (provider == "gemini") return settings.api_key_gemini;
  if (provider == "openai") return settings.api_key_openai;
  if (provider == "groq") return settings.api_key_groq;
  if (provider == "huggingface") return settings.api_key_huggingface;
  if (provider == "custom") return settings.api_key_custom;
  return empty_key();
}

std::string resolve_transcription_language(const Settings& settings,
                                           const std::string& layout_language) {
  static constexpr std::string_view kCodes[] = {"ru", "en", "de", "es", "fr",
                                                "it", "zh", "pt", "tr"};
  // The layout's language is passed on as given, without a check against kCodes.
  if (settings.language == "layout") return layout_language;
  for (auto code : kCodes) {
    if (settings.language == code) return settings.language;
  }
  return {};
}

}  // namespace kelo::settings
