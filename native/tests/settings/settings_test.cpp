/*
 * Checks the settings record as a value that other code reads, copies and exposes. Each test
 * starts from default_settings() or a table of inputs, changes only the fields it is about, and
 * compares the result with literal values. The secret keys run through several of the tests: they
 * start empty, one is selected by the exact provider name, a clone carries them along, and a view
 * drops them and keeps only flags that say which exist.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <map>

using namespace kelo::settings;
using kelo::util::SecretString;

TEST(SettingsDefaults, EveryFieldHasItsDefault) {
  const Settings s = default_settings();
  // The interface language is compared with the function and not a literal, because it follows the
  // locale of the machine that runs the test.
  EXPECT_EQ(s.ui_language, kelo::settings::default_ui_language());
  EXPECT_EQ(s.transcription_mode, "cloud");
  EXPECT_EQ(s.api_provider, "gemini");
  for (const SecretString* key : {&s.api_key, &s.api_key_gemini, &s.api_key_openai, &s.api_key_groq,
                                  &s.api_key_huggingface, &s.api_key_custom}) {
    EXPECT_TRUE(key->empty());
  }
  EXPECT_EQ(s.custom_api_url, "https://api.deepinfra.com/v1/openai");
  EXPECT_EQ(s.custom_model_name, "openai/whisper-large-v3-turbo");
  EXPECT_EQ(s.model_name, "base");
  EXPECT_EQ(s.hotkey, "Alt+V");
  EXPECT_EQ(s.language, "auto");
  EXPECT_EQ(s.dictionary, "");
  EXPECT_EQ(s.overlay_sound_theme, "zen");
  // The volume is a float, so widening it shows the nearest float to 0.8. Comparing with the
  // double 0.8 would fail, as the two differ after the eighth digit.
  EXPECT_EQ(static_cast<double>(s.overlay_sound_volume), 0.800000011920929);
  EXPECT_EQ(s.local_engine, "whisper");
  EXPECT_EQ(s.local_acceleration, "cpu");
  EXPECT_EQ(s.audio_input_device, "default");
  for (bool flag : {s.overlay_sounds, s.cloud_fallback_enabled, s.overlay_show_timer,
                    s.whisper_keep_in_memory}) {
    EXPECT_TRUE(flag);
  }
  for (bool flag : {s.streaming_enabled, s.toggle_enabled, s.voice_punctuation, s.autostart,
                    s.automatic_update_checks, s.copy_context_on_start, s.log_speech_text}) {
    EXPECT_FALSE(flag);
  }
  EXPECT_EQ(kelo::settings::default_audio_input_device(), "default");
}

// The cases fix the order of the variables: LANGUAGE wins over LC_ALL, then LC_MESSAGES, then
// LANG. Only the language part counts, whatever its case, so "RU_ru" gives "ru", and a language
// that is not offered, such as "ja", gives "en". LANGUAGE is a list whose empty entries are
// skipped: ":es:en" gives "es".
TEST(SettingsDefaults, InterfaceLanguageFromTheLocale) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* expected;
  };
  const Case cases[] = {
      {{{"LANG", "pt_BR.UTF-8"}}, "pt"},
      {{{"LANG", "pt_PT.UTF-8"}}, "pt"},
      {{{"LANG", "zh_TW.UTF-8"}}, "zh"},
      {{{"LANG", "zh_CN.GB18030"}}, "zh"},
      {{{"LANG", "ja_JP.UTF-8"}}, "en"},
      {{{"LANG", "uk_UA.UTF-8"}}, "en"},
      {{{"LANG", "pl_PL"}}, "en"},
      {{{"LANG", "de_DE@euro"}}, "de"},
      {{{"LANG", "C"}}, "en"},
      {{{"LANG", "C.UTF-8"}}, "en"},
      {{{"LANG", "RU_ru"}}, "ru"},
      {{{"LANG", "tr"}}, "tr"},
      {{}, "en"},
      {{{"LANG", "es_ES"}, {"LC_MESSAGES", "it_IT"}}, "it"},
      {{{"LANG", "es_ES"}, {"LC_MESSAGES", "it_IT"}, {"LC_ALL", "fr_FR"}}, "fr"},
      {{{"LC_ALL", "fr_FR"}, {"LANGUAGE", "ru:en"}}, "ru"},
      {{{"LANG", "de_DE"}, {"LANGUAGE", ":es:en"}}, "es"},
      {{{"LANG", "de_DE"}, {"LANGUAGE", ""}}, "de"},
      {{{"LANG", ""}, {"LC_MESSAGES", "tr_TR"}}, "tr"},
  };
  for (const auto& c : cases) {
    const auto result = kelo::settings::default_ui_language_from(
        [&](const char* name) -> std::optional<std::string> {
          auto it = c.env.find(name);
          // An unset variable is nullopt, while one set to "" is returned as an empty string; the
          // table covers both.
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        });
    EXPECT_EQ(result, c.expected) << (c.env.empty() ? "" : c.env.begin()->second);
  }
}

TEST(SettingsView, HoldsNoKeyAndReportsWhichExist) {
  kelo::settings::Settings s = default_settings();
  s.api_key_groq = SecretString(" ");
  s.api_key_custom = SecretString("sk-custom");
  s.api_key = SecretString("sk-active");
  // A clone taken before the view is made, so that any change settings_view made to its source
  // would show.
  const Settings before = clone_settings(s);
  const SettingsView view = settings_view(s);
  EXPECT_EQ(s, before) << "the source keeps its keys";
  EXPECT_EQ(s.api_key_custom.str(), "sk-custom");
  for (const SecretString* key :
       {&view.settings.api_key, &view.settings.api_key_gemini, &view.settings.api_key_openai,
        &view.settings.api_key_groq, &view.settings.api_key_huggingface,
        &view.settings.api_key_custom}) {
    EXPECT_TRUE(key->empty());
  }
  EXPECT_FALSE(view.has_api_key_gemini);
  EXPECT_FALSE(view.has_api_key_openai);
  EXPECT_TRUE(view.has_api_key_groq) << "a blank counts: no trimming";
  EXPECT_FALSE(view.has_api_key_huggingface);
  EXPECT_TRUE(view.has_api_key_custom);
  EXPECT_EQ(view.settings.hotkey, s.hotkey);

  // The plain api_key belongs to no named provider, so setting it alone must raise none of the
  // five flags.
  kelo::settings::Settings only_active = default_settings();
  only_active.api_key = SecretString("sk-x");
  const SettingsView none = settings_view(only_active);
  EXPECT_FALSE(none.has_api_key_gemini || none.has_api_key_openai || none.has_api_key_groq ||
               none.has_api_key_huggingface || none.has_api_key_custom);
}

TEST(SettingsProvider, ParseAndActiveKey) {
  // Matching is exact: another case or a leading blank makes the name unknown, and unknown names
  // fall back to Gemini.
  const std::pair<const char*, kelo::settings::ApiProvider> parsed[] = {
      {"gemini", ApiProvider::Gemini}, {"openai", ApiProvider::OpenAi},
      {"groq", ApiProvider::Groq},     {"huggingface", ApiProvider::HuggingFace},
      {"custom", ApiProvider::Custom}, {"OpenAI", ApiProvider::Gemini},
      {" groq", ApiProvider::Gemini},  {"GROQ", ApiProvider::Gemini},
      {"", ApiProvider::Gemini},
  };
  for (const auto& [text, provider] : parsed)
    EXPECT_EQ(kelo::settings::parse_api_provider(text), provider) << text;

  kelo::settings::Settings s = default_settings();
  s.api_key_gemini = SecretString("g");
  s.api_key_openai = SecretString("o");
  s.api_key_groq = SecretString("q");
  s.api_key_huggingface = SecretString("h");
  s.api_key_custom = SecretString("c");
  // Here there is no fallback. The empty name parses as Gemini above, yet it selects no key,
  // although a Gemini key is set. The five one-letter keys differ, so a mixed-up provider shows at
  // once.
  const std::pair<const char*, const char*> active[] = {
      {"gemini", "g"}, {"openai", "o"}, {"groq", "q"}, {"huggingface", "h"},
      {"custom", "c"}, {"Gemini", ""},  {"", ""},      {"unknown", ""},
  };
  for (const auto& [provider, key] : active) {
    s.api_provider = provider;
    EXPECT_EQ(kelo::settings::active_provider_key(s).str(), key) << provider;
  }
}

TEST(SettingsRecord, CloneIsDeep) {
  kelo::settings::Settings s = default_settings();
  s.api_key_openai = SecretString("sk-1");
  s.dictionary = "words";
  kelo::settings::Settings copy = clone_settings(s);
  // One secret and one plain string are changed in the copy; shared storage for either would alter
  // the source as well.
  copy.api_key_openai.clear();
  copy.dictionary += " more";
  EXPECT_EQ(s.api_key_openai.str(), "sk-1");
  EXPECT_EQ(s.dictionary, "words");
}
