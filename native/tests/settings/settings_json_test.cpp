/*
 * These tests pin the exact text that settings and provider secrets are written as, and the exact
 * errors for input that cannot be decoded. Settings are numbered from 1 to 31, and the positional
 * array form follows that order. The file leaves out the six key fields, and the view for the
 * pages replaces the provider keys with flags. Text is decoded with line and column in its errors,
 * while an already parsed JSON value gives errors without a position. Most tests are tables in
 * which an empty `error` means that decoding must succeed.
 */
#include "settings/settings_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "support/temp_dir.h"

using namespace kelo::settings;
using kelo::util::SecretString;
using json = nlohmann::json;

namespace {
// The whole file byte for byte: the field order, two spaces of indentation, one space after each
// colon and no final line feed. It has 25 entries and no API key. A new stored setting or a
// changed default has to be entered here as well.
const char kGoldenDefaults[] =
    "{\n"
    "  \"ui_language\": \"en\",\n"
    "  \"transcription_mode\": \"cloud\",\n"
    "  \"api_provider\": \"gemini\",\n"
    "  \"custom_api_url\": \"https://api.deepinfra.com/v1/openai\",\n"
    "  \"custom_model_name\": \"openai/whisper-large-v3-turbo\",\n"
    "  \"model_name\": \"base\",\n"
    "  \"hotkey\": \"Alt+V\",\n"
    "  \"streaming_enabled\": false,\n"
    "  \"toggle_enabled\": false,\n"
    "  \"language\": \"auto\",\n"
    "  \"dictionary\": \"\",\n"
    "  \"voice_punctuation\": false,\n"
    "  \"autostart\": false,\n"
    "  \"automatic_update_checks\": false,\n"
    "  \"overlay_sounds\": true,\n"
    "  \"overlay_sound_theme\": \"zen\",\n"
    "  \"overlay_sound_volume\": 0.8,\n"
    "  \"cloud_fallback_enabled\": true,\n"
    "  \"local_engine\": \"whisper\",\n"
    "  \"copy_context_on_start\": false,\n"
    "  \"local_acceleration\": \"cpu\",\n"
    "  \"log_speech_text\": false,\n"
    "  \"overlay_show_timer\": true,\n"
    "  \"whisper_keep_in_memory\": true,\n"
    "  \"audio_input_device\": \"default\"\n"
    "}";

// Fixes the language to the one in the golden text, so the comparison does not depend on what
// `default_settings()` picks for it.
Settings english_defaults() {
  Settings s = default_settings();
  s.ui_language = "en";
  return s;
}

// A well-typed positional array of `count` elements (defaults, 32nd and later are strings).
std::string positional_array(std::size_t count) {
  // Positions count from 1 like the field numbers. Strings carry their position, so a test can
  // tell which element landed in which field: two elements give `["tr","v2"]`.
  std::string out = "[";
  for (std::size_t i = 1; i <= count; ++i) {
    if (i > 1) out += ",";
    // Position 23 is `overlay_sound_volume`, the only number, and the positions in the next branch
    // are the booleans. This list has to follow any change in the field order, or the 31 element
    // array fails with a type error.
    if (i == 23) {
      out += "0.5";
    } else if (i == 14 || i == 15 || i == 18 || i == 19 || i == 20 || i == 21 || i == 24 ||
               i == 26 || i == 28 || i == 29 || i == 30) {
      out += "true";
    } else if (i == 1) {
      out += "\"tr\"";
    } else {
      out += "\"v" + std::to_string(i) + "\"";
    }
  }
  return out + "]";
}
}  // namespace

TEST(SettingsJson, GoldenDefaultFile) {
  const std::string text = kelo::settings::settings_file_text(english_defaults());
  EXPECT_EQ(text, kGoldenDefaults);
  // An opening brace, 25 entries and a closing brace make 27 lines, hence 26 line feeds.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 26) << "27 lines, no final line feed";
  EXPECT_EQ(text.find('\r'), std::string::npos);

  // Writing through the file function must add nothing to the text, such as a final line feed.
  kelo::testing::TempDir dir;
  ASSERT_TRUE(kelo::settings::write_settings_file(dir / "settings.json", english_defaults()).ok());
  EXPECT_EQ(kelo::testing::read_file(dir / "settings.json"), kGoldenDefaults);
}

TEST(SettingsJson, KeysAreNeverWritten) {
  kelo::settings::Settings s = english_defaults();
  s.api_key = SecretString("sk-active-111");
  s.api_key_openai = SecretString("sk-openai-222");
  const std::string file = kelo::settings::settings_file_text(s);
  const std::string view =
      kelo::settings::serialize_settings_view(kelo::settings::settings_view(s));
  // Both made-up keys begin with "sk-", so one search covers them.
  for (const std::string* text : {&file, &view}) {
    EXPECT_EQ(text->find("sk-"), std::string::npos);
    // The quote in front matters. The view legitimately contains `"has_api_key_openai"`, which
    // includes `api_key` but never directly after a quote.
    EXPECT_EQ(text->find("\"api_key"), std::string::npos);
  }
  // The record with keys gives the same text as the one without, so the file does not even hint
  // that keys are present.
  EXPECT_EQ(file, kGoldenDefaults);
}

TEST(SettingsJson, ValueForms) {
  // Whole numbers keep a ".0", and negative zero keeps its sign. Other values use only as many
  // digits as a 32 bit float needs: a third is written 0.33333334, and 0.8 does not turn into the
  // longer digits of its double value. JSON has no NaN or infinity, so both become null.
  const std::pair<float, const char*> floats[] = {
      {0.8F, "0.8"},
      {1.0F, "1.0"},
      {0.0F, "0.0"},
      {0.35F, "0.35"},
      {-0.0F, "-0.0"},
      {0.1F, "0.1"},
      {1.0F / 3, "0.33333334"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [value, text] : floats)
    EXPECT_EQ(kelo::settings::format_json_f32(value), text) << text;
  // Tiny values take an exponent and still read back to the same float.
  const std::string tiny = kelo::settings::format_json_f32(1e-7F);
  // Only the value is checked here and not its spelling: parsed as a double and narrowed to a
  // float, it must be the same number.
  EXPECT_EQ(static_cast<float>(json::parse(tiny).get<double>()), 1e-7F) << tiny;

  // Quotes, backslashes and control characters below 0x20 are escaped, with the short form where
  // JSON has one. The slash, DEL and valid UTF-8 pass through unchanged. An invalid byte becomes
  // U+FFFD, so the output is valid JSON for any input. The length 3 keeps the NUL at the start of
  // its string.
  const std::pair<std::string, std::string> strings[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      // Encoded surrogates, code points above U+10FFFF and overlong forms are not UTF-8 either:
      // each of their bytes becomes U+FFFD.
      {"s\xed\xa0\x80", "\"s\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\x9f\xbf\xee\x80\x80", "\"\xed\x9f\xbf\xee\x80\x80\""},  // U+D7FF, U+E000
  };
  for (const auto& [text, expected] : strings) {
    std::string out;
    kelo::settings::append_json_string(out, text);
    EXPECT_EQ(out, expected);
  }
}

// The numbers are also the positions in the array form, so moving a field changes what an array
// decodes to.
TEST(SettingsJson, FieldNames) {
  EXPECT_EQ(kelo::settings::settings_field_from_name("ui_language"), 1);
  EXPECT_EQ(kelo::settings::settings_field_from_name("api_key"), 4);
  EXPECT_EQ(kelo::settings::settings_field_from_name("overlay_sound_volume"), 23);
  EXPECT_EQ(kelo::settings::settings_field_from_name("audio_input_device"), 31);
  // Names match exactly: a capital letter, a trailing space, an empty name and a flag that exists
  // only in the view are all unknown.
  for (const char* other : {"Hotkey", "has_api_key_gemini", "", "hotkey "}) {
    EXPECT_FALSE(kelo::settings::settings_field_from_name(other).has_value()) << other;
  }
  int stored = 0;
  // Each number must map to a name and back to itself, so no two fields can share a name.
  for (int field = 1; field <= 31; ++field) {
    EXPECT_EQ(kelo::settings::settings_field_from_name(kelo::settings::settings_field_name(field)),
              field);
    stored += kelo::settings::is_stored_settings_field(field) ? 1 : 0;
  }
  // Of the 31 fields, `api_key` and the five provider keys are not stored, which leaves the 25
  // entries of the golden file.
  EXPECT_EQ(stored, 25);
}

// Fields that are missing keep their defaults, and unknown ones are skipped but must still be
// valid JSON. Type errors point at the first character of the value: in
// `{"overlay_sound_volume":"0.5"}` the name and colon end at column 24, so the error says 25. Text
// that stops too early is reported one past its end, so the 13 characters of `{"hotkey":"A"` give
// column 14.
TEST(SettingsJson, TextDecoderCases) {
  using Check = std::function<void(const Settings&)>;
  struct Case {
    std::string text;
    std::string error;  // empty: decoding succeeds
    Check check;
  };
  const Settings defaults = default_settings();
  const Check is_defaults = [&](const Settings& s) { EXPECT_EQ(s, defaults); };
  // Numbers are judged as doubles first. 1e39 fits a double but not a float and becomes infinity,
  // 1e-400 becomes 0, and 1e400 is an error. Messages quote a wrong number or boolean but never a
  // wrong string, which might be a key. In the nesting case five characters precede the brackets,
  // so column 133 is where the 128th `[` stands.
  const Case cases[] = {
      {"{}", "", is_defaults},
      {"[]", "", is_defaults},
      {" \t\r\n{ }\n ", "", is_defaults},
      {"{\"api_key_openai\":\"sk-1\"}", "",
       [](const Settings& s) {
         EXPECT_EQ(s.api_key_openai.str(), "sk-1");
         // A key in the text is taken into the record, but writing that record out again drops it.
         EXPECT_EQ(settings_file_text(s).find("sk-1"), std::string::npos);
       }},
      {"{\"Hotkey\":\"Ctrl+X\"}", "", [](const Settings& s) { EXPECT_EQ(s.hotkey, "Alt+V"); }},
      {"{\"has_api_key_gemini\":true,\"other\":{\"a\":[1,2.5e3,{\"b\":null}],\"c\":\"\"}}", "",
       is_defaults},
      {"{\"overlay_sound_volume\":1}", "",
       [](const Settings& s) {
         EXPECT_EQ(s.overlay_sound_volume, 1.0F);
         // An integer is accepted for the volume, and is written back as 1.0.
         EXPECT_NE(settings_file_text(s).find("\"overlay_sound_volume\": 1.0,"), std::string::npos);
       }},
      {"{\"overlay_sound_volume\":-0.25}", "",
       [](const Settings& s) { EXPECT_EQ(s.overlay_sound_volume, -0.25F); }},
      {"{\"overlay_sound_volume\":1e39}", "",
       [](const Settings& s) { EXPECT_TRUE(std::isinf(s.overlay_sound_volume)); }},
      {"{\"overlay_sound_volume\":1e-400}", "",
       [](const Settings& s) { EXPECT_EQ(s.overlay_sound_volume, 0.0F); }},
      {"{\"hotkey\":\"\\u0041\\ud83d\\ude00\\n\"}", "",
       [](const Settings& s) { EXPECT_EQ(s.hotkey, "A\xf0\x9f\x98\x80\n"); }},
      {"[\"de\",\"local\",\"groq\"]", "",
       [&](const Settings& s) {
         // Three elements fill fields 1 to 3, and every field after them keeps its default.
         // Comparing whole records proves that nothing else moved.
         Settings expected = defaults;
         expected.ui_language = "de";
         expected.transcription_mode = "local";
         expected.api_provider = "groq";
         EXPECT_EQ(s, expected);
       }},
      {positional_array(31), "",
       [](const Settings& s) {
         EXPECT_EQ(s.ui_language, "tr");
         // "v4" is the fourth element and `api_key` is field 4, so an array can carry keys as
         // well.
         EXPECT_EQ(s.api_key.str(), "v4");
         EXPECT_EQ(s.overlay_sound_volume, 0.5F);
         EXPECT_EQ(s.audio_input_device, "v31");
       }},
      {"{\"overlay_sound_volume\":\"0.5\"}",
       "invalid type: string, expected f32 at line 1 column 25"},
      {"{\"overlay_sound_volume\":null}", "invalid type: null, expected f32 at line 1 column 25"},
      {"{\"overlay_sound_volume\":1e400}", "number out of range at line 1 column 25"},
      {"{\"autostart\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 14"},
      {"{\"streaming_enabled\":\"true\"}",
       "invalid type: string, expected a boolean at line 1 column 22"},
      {"{\"dictionary\":null}", "invalid type: null, expected a string at line 1 column 15"},
      {"{\"hotkey\":1.5}",
       "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
      {"{\"hotkey\":[\"x\"]}", "invalid type: sequence, expected a string at line 1 column 11"},
      {"{\n  \"hotkey\": \"A\",\n  \"hotkey\": \"B\"\n}",
       "duplicate field `hotkey` at line 3 column 3"},
      {"{\"api_key\":\"a\",\"api_key\":\"b\"}", "duplicate field `api_key` at line 1 column 16"},
      {"\"text\"", "invalid type: string, expected struct Settings at line 1 column 1"},
      {"42", "invalid type: integer `42`, expected struct Settings at line 1 column 1"},
      {"null", "invalid type: null, expected struct Settings at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}\n[]", "trailing characters at line 2 column 1"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  \n ", "EOF while parsing a value at line 2 column 2"},
      {"{\"hotkey\":\"A\"", "EOF while parsing an object at line 1 column 14"},
      {"{\"hotkey\":\"A", "EOF while parsing a string at line 1 column 13"},
      {"{\"hotkey\":\"A\",}", "trailing comma at line 1 column 15"},
      {"{\"hotkey\" \"A\"}", "expected `:` at line 1 column 11"},
      {"{\"hotkey\":\"A\" \"x\"}", "expected `,` or `}` at line 1 column 15"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"hotkey\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"{\"hotkey\":\"\\x\"}", "invalid escape at line 1 column 13"},
      {"{\"hotkey\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 18"},
      {"{\"hotkey\":\"\xff\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"x\":tru}", "expected ident at line 1 column 6"},
      {"{\"x\":01}", "expected `,` or `}` at line 1 column 7"},
      {"{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit exceeded at line 1 column 133"},
      {"{\"autostart\":true,\"hotkey\":false}",
       "invalid type: boolean `false`, expected a string at line 1 column 28"},
      {positional_array(32),
       "trailing characters at line 1 column " + std::to_string(positional_array(31).size() + 1)},
      {positional_array(31).insert(positional_array(31).size() - 1, ","),
       "trailing comma at line 1 column " + std::to_string(positional_array(31).size() + 1)},
      {"[\"de\",5]", "invalid type: integer `5`, expected a string at line 1 column 7"},
  };
  // Both outcomes are compared in full, so a change in the wording or the position of an error
  // fails the test just as a wrong value does.
  for (const auto& c : cases) {
    auto result = kelo::settings::decode_settings_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << c.text << " -> " << result.error();
      if (c.check) c.check(*result);
    } else {
      ASSERT_FALSE(result.ok()) << c.text;
      EXPECT_EQ(result.error(), c.error) << c.text;
    }
  }
}

// The same rules as for text, but applied to a parsed value. There is no source text, so errors
// carry no line or column, and wrong numbers are named by type only.
TEST(SettingsJson, ValueDecoderCases) {
  struct Case {
    json value;
    std::string error;
    std::function<void(const Settings&)> check;
  };
  const Settings defaults = default_settings();
  // The first 31 elements are valid, so decoding gets as far as the surplus one and reports the
  // length.
  const json all32 = json::parse(positional_array(32));
  // Forty integers are both too many and of the wrong type. The expected error is about the type,
  // because elements are decoded in order and the first one fails before the length is looked at.
  json bad_first = json::array();
  for (int i = 0; i < 40; ++i) bad_first.push_back(i);
  const Case cases[] = {
      {json::object(), "", [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
      {json::array(), "", [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
      {json{{"hotkey", "Ctrl+K"}, {"streaming_enabled", true}}, "",
       [](const Settings& s) {
         EXPECT_EQ(s.hotkey, "Ctrl+K");
         EXPECT_TRUE(s.streaming_enabled);
         EXPECT_FALSE(s.voice_punctuation);
         // This field defaults to true, so it shows that a missing boolean takes its own default
         // and not simply false.
         EXPECT_TRUE(s.whisper_keep_in_memory);
         EXPECT_TRUE(s.api_key.empty() && s.api_key_gemini.empty() && s.api_key_custom.empty());
       }},
      {json{{"has_api_key_gemini", true}, {"has_api_key_custom", false}, {"Hotkey", "x"}}, "",
       [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
      {json{{"overlay_sound_volume", 1}}, "",
       [](const Settings& s) { EXPECT_EQ(s.overlay_sound_volume, 1.0F); }},
      {json{{"api_key_groq", "gk"}}, "",
       [](const Settings& s) { EXPECT_EQ(s.api_key_groq.str(), "gk"); }},
      {json::array({"de", "local", "groq"}), "",
       [](const Settings& s) {
         EXPECT_EQ(s.ui_language, "de");
         EXPECT_EQ(s.api_provider, "groq");
         EXPECT_EQ(s.hotkey, "Alt+V");
       }},
      {all32, "invalid length 32, expected fewer elements in array"},
      {bad_first, "invalid type: integer, expected a string"},
      {json{{"autostart", 1}}, "invalid type: integer, expected a boolean"},
      {json{{"dictionary", nullptr}}, "invalid type: null, expected a string"},
      {json{{"overlay_sound_volume", "0.5"}}, "invalid type: string, expected f32"},
      {json(nullptr), "invalid type: null, expected struct Settings"},
      {json("text"), "invalid type: string, expected struct Settings"},
      {json(5), "invalid type: integer, expected struct Settings"},
      {json(-5), "invalid type: integer, expected struct Settings"},
      {json(true), "invalid type: boolean, expected struct Settings"},
      {json(2.5), "invalid type: floating point, expected struct Settings"},
  };
  for (const auto& c : cases) {
    auto result = kelo::settings::decode_settings_value(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << c.value.dump() << " -> " << result.error();
      if (c.check) c.check(*result);
    } else {
      ASSERT_FALSE(result.ok()) << c.value.dump();
      EXPECT_EQ(result.error(), c.error) << c.value.dump();
    }
  }
}

// The record goes out as a file and as a view and comes back through both decoders. Both must
// restore everything except the keys.
TEST(SettingsJson, FileAndViewRoundTrips) {
  kelo::settings::Settings s = english_defaults();
  s.ui_language = "ru";
  s.transcription_mode = "local";
  // The text mixes quotes, a backslash, a tab, a line feed, Cyrillic letters, a control character
  // and DEL, so escaping and decoding have to undo each other exactly.
  s.dictionary = "Kelo, \"quoted\"\\ tab\there\nnew line \xd0\x9f\xd1\x80\xd0\xb8 \x01 \x7f";
  s.hotkey = "Ctrl+Shift+Space";
  s.overlay_sound_volume = 0.35F;
  s.streaming_enabled = true;
  s.overlay_sounds = false;
  s.audio_input_device = "USB Mic (2)";
  s.api_key_groq = SecretString("sk-groq");

  kelo::settings::Settings without_keys = clone_settings(s);
  // Clearing this one key is enough, since no other key was set in the record.
  without_keys.api_key_groq.clear();
  auto back = kelo::settings::decode_settings_text(kelo::settings::settings_file_text(s));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, without_keys);

  const SettingsView view = settings_view(s);
  const std::string compact = kelo::settings::serialize_settings_view(view);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  // This finds spaces after the colons only because none of the values above contains a colon
  // followed by a space. Keep that in mind when changing them.
  EXPECT_EQ(compact.find(": "), std::string::npos);
  const std::string flags =
      ",\"audio_input_device\":\"USB Mic (2)\",\"has_api_key_gemini\":false,"
      "\"has_api_key_openai\":false,\"has_api_key_groq\":true,\"has_api_key_huggingface\":false,"
      "\"has_api_key_custom\":false}";
  // If the text were shorter than the flags, the unsigned subtraction below would wrap around and
  // `substr` would throw, so the test stops here instead.
  ASSERT_GT(compact.size(), flags.size());
  EXPECT_EQ(compact.substr(compact.size() - flags.size()), flags);
  // The usual `json` type sorts its keys, which would hide the order of the fields. The ordered
  // type keeps them as written.
  const auto ordered = nlohmann::ordered_json::parse(compact);
  // The 25 stored settings and five flags make 30 entries. There is no flag for `api_key`, as it
  // only repeats the active provider's key.
  ASSERT_EQ(ordered.size(), 30u);
  EXPECT_EQ(ordered.begin().key(), "ui_language");
  // A view sent back by the pages decodes to the record without keys.
  auto from_view = kelo::settings::decode_settings_value(json::parse(compact));
  // The flags are unknown names to the decoder and are skipped, so a view returned by the pages
  // can never set or clear a key.
  ASSERT_TRUE(from_view.ok()) << from_view.error();
  EXPECT_EQ(*from_view, without_keys);
}

TEST(SettingsJson, ProviderSecretsForms) {
  // The values contain a quote, a backslash and a character beyond ASCII, and two keys stay empty.
  // Empty keys are still written, so encoded secrets always have all five fields.
  kelo::settings::ProviderSecrets secrets;
  secrets.gemini = SecretString("g\"1");
  secrets.groq = SecretString("q\\2");
  secrets.custom = SecretString("c \xe2\x9c\x93");
  const std::string text = kelo::settings::encode_provider_secrets(secrets);
  EXPECT_EQ(text,
            "{\"gemini\":\"g\\\"1\",\"openai\":\"\",\"groq\":\"q\\\\2\",\"huggingface\":\"\","
            "\"custom\":\"c \xe2\x9c\x93\"}");
  auto back = kelo::settings::decode_provider_secrets_text(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, secrets);
  EXPECT_EQ(kelo::settings::encode_provider_secrets(kelo::settings::ProviderSecrets{}),
            "{\"gemini\":\"\",\"openai\":\"\",\"groq\":\"\",\"huggingface\":\"\",\"custom\":\"\"}");

  struct Case {
    std::string text;
    std::string error;
  };
  // `gemini`, `openai` and `groq` are required, the other two may be missing, and unknown names
  // are skipped. An array needs three to five elements. When several required fields are missing,
  // the first in field order is named. The sixth array element begins at column 22, after 20
  // characters for the bracket and five elements with their commas, and one more comma. A wrong
  // string is again not quoted, since it may be a secret.
  const Case cases[] = {
      {"{\"gemini\":\"a\",\"openai\":\"b\",\"groq\":\"c\"}", ""},
      {"{\"gemini\":\"a\",\"openai\":\"b\",\"groq\":\"c\",\"extra\":[1]} ", ""},
      {"[\"a\",\"b\",\"c\"]", ""},
      {"[\"a\",\"b\",\"c\",\"d\",\"e\"]", ""},
      {"{\"gemini\":\"a\"}", "missing field `openai` at line 1 column 15"},
      {"{\"openai\":\"b\",\"groq\":\"c\"}", "missing field `gemini` at line 1 column 26"},
      {"[\"a\",\"b\"]",
       "invalid length 2, expected struct ProviderSecrets with 5 elements at line 1 column 10"},
      {"[]",
       "invalid length 0, expected struct ProviderSecrets with 5 elements at line 1 column 3"},
      {"[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\"]", "trailing characters at line 1 column 22"},
      {"{\"gemini\":\"a\",\"gemini\":\"b\"}", "duplicate field `gemini` at line 1 column 15"},
      {"{\"gemini\":1}", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {"\"sk-secret-text\"",
       "invalid type: string, expected struct ProviderSecrets at line 1 column 1"},
      {"{\"gemini\":\"a\",\"openai\":\"b\",\"groq\":\"c\"}x",
       "trailing characters at line 1 column 39"},
  };
  for (const auto& c : cases) {
    auto result = kelo::settings::decode_provider_secrets_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << c.text << " -> " << result.error();
      // Every valid case uses the same letters, so one pair of checks covers the object and array
      // forms alike.
      EXPECT_EQ(result->gemini.str(), "a");
      EXPECT_EQ(result->groq.str(), "c");
    } else {
      ASSERT_FALSE(result.ok()) << c.text;
      EXPECT_EQ(result.error(), c.error) << c.text;
    }
  }
}
