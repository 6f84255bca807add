/*
 * Runs validate_settings over a table of single edits to otherwise default settings. Each case
 * names an edit and the exact error text it must produce, with an empty text for settings that
 * must pass. The loop builds a fresh record for each case, so no edit reaches the next one. The
 * texts matter as much as the refusals, since they are compared in full.
 */
#include "settings/settings_validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

using namespace kelo::settings;

TEST(SettingsValidation, Boundaries) {
  using Edit = std::function<void(kelo::settings::Settings&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string error;  // empty: valid
  };
  // Builds a string from n copies of a unit that may be several bytes long, which the std::string
  // fill constructor cannot do. With the two-byte "\xc3\xa9" and n = 64 it gives 128 bytes but 64
  // characters, and the hotkey limit must accept that.
  auto repeat = [](const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  // Limits are tried on both sides: 64 and 65 characters for the hotkey, 4096 and 4097 for the
  // dictionary, 128 and 129 for the device. The smallest float above 1 must fail while 1 and -0
  // pass. NaN must fail too, though it compares false with both bounds, so a check written as
  // "below 0 or above 1" would let it through.
  const Case cases[] = {
      {"defaults", [](Settings&) {}, ""},
      {"mode", [](Settings& s) { s.transcription_mode = "Cloud"; },
       "Unsupported transcription mode: Cloud"},
      {"mode first",
       [](Settings& s) {
         // Both fields are wrong, and the error names the mode, so the mode is checked before the
         // provider.
         s.transcription_mode = "x";
         s.api_provider = "y";
       },
       "Unsupported transcription mode: x"},
      {"provider", [](Settings& s) { s.api_provider = "OpenAI"; },
       "Unsupported API provider: OpenAI"},
      {"model", [](Settings& s) { s.model_name = "large"; }, "Unsupported model: large"},
      {"engine", [](Settings& s) { s.local_engine = "onnx"; }, "Unsupported local engine: onnx"},
      {"acceleration", [](Settings& s) { s.local_acceleration = "directml"; },
       "Unsupported local acceleration: directml"},
      {"language", [](Settings& s) { s.language = "ja"; }, "Unsupported language: ja"},
      {"language layout", [](Settings& s) { s.language = "layout"; }, ""},
      {"language tr", [](Settings& s) { s.language = "tr"; }, ""},
      {"ui language", [](Settings& s) { s.ui_language = "en-US"; },
       "Unsupported interface language: en-US"},
      {"ui language auto", [](Settings& s) { s.ui_language = "auto"; },
       "Unsupported interface language: auto"},
      {"theme", [](Settings& s) { s.overlay_sound_theme = "Zen"; }, "Unsupported sound theme: Zen"},
      {"hotkey 64", [&](Settings& s) { s.hotkey = std::string(64, 'k'); }, ""},
      {"hotkey 64 wide", [&](Settings& s) { s.hotkey = repeat("\xc3\xa9", 64); }, ""},
      {"hotkey 65", [&](Settings& s) { s.hotkey = std::string(65, 'k'); },
       "Hotkey must contain between 1 and 64 characters"},
      {"hotkey empty", [](Settings& s) { s.hotkey = ""; },
       "Hotkey must contain between 1 and 64 characters"},
      {"hotkey blanks", [](Settings& s) { s.hotkey = "  "; }, ""},
      {"hotkey tab", [](Settings& s) { s.hotkey = "Alt+\t"; },
       "Hotkey must not contain control characters"},
      {"hotkey DEL", [](Settings& s) { s.hotkey = "Alt+\x7f"; },
       "Hotkey must not contain control characters"},
      {"hotkey U+0085", [](Settings& s) { s.hotkey = "Alt+\xc2\x85"; },
       "Hotkey must not contain control characters"},
      {"dictionary 4096", [](Settings& s) { s.dictionary = std::string(4096, 'd'); }, ""},
      {"dictionary 4096 wide", [&](Settings& s) { s.dictionary = repeat("\xd0\x96", 4096); }, ""},
      {"dictionary 4097", [](Settings& s) { s.dictionary = std::string(4097, 'd'); },
       "Dictionary exceeds the 4096-character limit"},
      {"volume 0", [](Settings& s) { s.overlay_sound_volume = 0.0F; }, ""},
      {"volume -0", [](Settings& s) { s.overlay_sound_volume = -0.0F; }, ""},
      {"volume 1", [](Settings& s) { s.overlay_sound_volume = 1.0F; }, ""},
      {"volume above 1", [](Settings& s) { s.overlay_sound_volume = std::nextafter(1.0F, 2.0F); },
       "Overlay sound volume must be between 0 and 1"},
      {"volume negative", [](Settings& s) { s.overlay_sound_volume = -0.01F; },
       "Overlay sound volume must be between 0 and 1"},
      {"volume NaN",
       [](Settings& s) { s.overlay_sound_volume = std::numeric_limits<float>::quiet_NaN(); },
       "Overlay sound volume must be between 0 and 1"},
      {"volume inf",
       [](Settings& s) { s.overlay_sound_volume = std::numeric_limits<float>::infinity(); },
       "Overlay sound volume must be between 0 and 1"},
      {"whisper with parakeet model", [](Settings& s) { s.model_name = "parakeet-v3"; },
       "Whisper engine cannot use the parakeet-v3 model"},
      {"parakeet with base", [](Settings& s) { s.local_engine = "parakeet"; },
       "Parakeet engine requires the parakeet-v3 model"},
      {"parakeet pair",
       [](Settings& s) {
         // Engine and model have to change together; the two cases above show that either change
         // alone is refused.
         s.local_engine = "parakeet";
         s.model_name = "parakeet-v3";
       },
       ""},
      {"device 128", [](Settings& s) { s.audio_input_device = std::string(128, 'm'); }, ""},
      {"device 129", [](Settings& s) { s.audio_input_device = std::string(129, 'm'); },
       "Audio input device is invalid or too long"},
      {"device control", [](Settings& s) { s.audio_input_device = "Mic\n"; },
       "Audio input device is invalid or too long"},
  };
  for (const auto& c : cases) {
    kelo::settings::Settings s = default_settings();
    // The default interface language depends on the locale, so it is pinned. This comes before the
    // edit, or the interface language cases would lose their value.
    s.ui_language = "en";
    c.edit(s);
    auto result = kelo::settings::validate_settings(s);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error();
    } else {
      // An assertion, since reading error() makes sense only on a failed result. It ends the whole
      // test, so the cases after it do not run.
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}
