// The settings window reads and changes the settings: the view without key values, a whole new
// record (then applied to the running hotkey, toggle flag and local engines), one provider's key,
// and the interface language alone. File and key-store work runs on the blocking pool.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.h"
#include "commands/shell_services.h"
#include "dictation/hotkey/hotkey_code.h"
#include "dictation/hotkey/keyboard_hook.h"
#include "dictation/session/session_state.h"
#include "engines/local_engine_settings.h"
#include "settings/settings_json.h"
#include "settings/settings_store.h"

namespace kelo::commands {
namespace {

// The members a save takes from the stored record rather than from the page's object: the two the
// page never sends, when it left them out; and, when the page sent the record as it last knew it
// stored (`base`), every member the page has not changed since. A change another writer (the tray)
// stored after the page's load then survives the page's save.
std::vector<int> members_kept_stored(const CommandCall& call, const settings::Settings& record) {
  static const int kVoicePunctuation = *settings::settings_field_from_name("voice_punctuation");
  static const int kKeepInMemory = *settings::settings_field_from_name("whisper_keep_in_memory");
  CallArgs& args = call.args();
  std::optional<settings::Settings> base;
  if (args.has_settings("base")) base = args.take_settings("base");
  std::vector<int> kept;
  for (int field = 1; field <= static_cast<int>(settings::kSettingsFieldCount); ++field) {
    if (!settings::is_stored_settings_field(field)) continue;
    const bool given = args.settings_member_given("settings", field);
    if (!given) {
      if (field == kVoicePunctuation || field == kKeepInMemory) kept.push_back(field);
      continue;
    }
    if (base && args.settings_member_given("base", field) &&
        settings::settings_field_equal(record, *base, field)) {
      kept.push_back(field);
    }
  }
  return kept;
}

// Emitting is best effort: a window that cannot take an event must not fail a saved change.
void emit_quietly(core::AppHandle& app, const std::string& event,
                  const nlohmann::ordered_json& payload) {
  try {
    app.emit(event, payload);
  } catch (...) {
  }
}

nlohmann::ordered_json overlay_preferences(const settings::Settings& record) {
  nlohmann::ordered_json json;
  json["overlay_sounds"] = record.overlay_sounds;
  json["overlay_sound_theme"] = record.overlay_sound_theme;
  // The 32-bit volume as its shortest text ("0.8", not the double nearest to the float).
  json["overlay_sound_volume"] =
      nlohmann::ordered_json::parse(settings::format_json_f32(record.overlay_sound_volume));
  json["overlay_show_timer"] = record.overlay_show_timer;
  return json;
}

CommandResult get_settings(CommandCall& call) {
  auto loaded = call.run_worker("Settings load", [] { return settings::load_settings(); });
  if (!loaded) return util::fail(loaded.error());
  return Answer::written(settings::serialize_settings_view(settings::settings_view(*loaded)));
}

CommandResult set_settings(CommandCall& call) {
  core::AppHandle& app = call.app();
  // Shared with the jobs below; the key members are wiped with the last copy.
  auto record = std::make_shared<settings::Settings>(call.args().take_settings("settings"));
  if (!dictation::parse_hotkey(record->hotkey).valid) {
    return util::fail("Unsupported hotkey: " + record->hotkey);
  }

  const std::vector<int> kept = members_kept_stored(call, *record);
  // What the store held for them, read under the same hold of the lock as the write.
  std::optional<settings::Settings> stored_values;
  SaveSettings save = [&](const settings::Settings& to_save) {
    if (kept.empty()) return settings::save_settings(to_save);
    return settings::save_settings(
        to_save, [&](settings::Settings& merged, const settings::Settings& stored) {
          // Only these members leave the lock: the stored keys stay where they are.
          settings::Settings& values = stored_values.emplace(settings::default_settings());
          for (int field : kept) {
            settings::copy_settings_field(merged, stored, field);
            settings::copy_settings_field(values, stored, field);
          }
        });
  };
  auto services = shell_services(app);
  auto saved = call.run_worker("Settings storage", [&]() -> util::Status {
    settings::Settings copy = settings::clone_settings(*record);
    if (services && services->persist_settings) return services->persist_settings(copy, save);
    return save(copy);
  });
  if (!saved) return util::fail(saved.error());
  // The engines and the pages follow what was stored.
  if (stored_values) {
    for (int field : kept) settings::copy_settings_field(*record, *stored_values, field);
  }

  emit_quietly(app, "overlay-preferences", overlay_preferences(*record));

  if (auto hook = app.try_state<dictation::KeyboardHook>()) {
    if (auto installed = dictation::set_hotkey(*hook, record->hotkey); !installed) {
      return util::fail(installed.error());
    }
  }
  if (auto session = app.try_state<dictation::SessionState>()) {
    session->toggle_mode.exchange(record->toggle_enabled);
  }
  // Not awaited: the page polls get_engine_health while a server starts or stops.
  auto sync = app.runtime().spawn_blocking(
      "Local engine sync", [&app, record] { engines::apply_local_engine_settings(app, *record); });
  (void)sync;

  emit_quietly(app, "settings-changed", nullptr);
  return Answer::null();
}

CommandResult set_provider_key(CommandCall& call) {
  const std::string& provider = call.args().text("provider");
  const util::SecretString& key = call.args().secret("key");
  auto stored = call.run_worker("API key storage", [&]() -> util::Status {
    return settings::store_provider_key(provider, key.view());
  });
  if (!stored) return util::fail(stored.error());
  return Answer::null();
}

CommandResult set_ui_language(CommandCall& call) {
  const std::string& code = call.args().text("uiLanguage");
  auto stored = call.run_worker("Interface language storage", [&]() -> util::Status {
    return settings::store_ui_language(code);
  });
  if (!stored) return util::fail(stored.error());
  emit_quietly(call.app(), "settings-changed", nullptr);
  return Answer::null();
}

}  // namespace

void register_settings_commands(CommandTable& table) {
  table.bind("get_settings", get_settings);
  table.bind("set_settings", set_settings);
  table.bind("set_provider_key", set_provider_key);
  table.bind("set_ui_language", set_ui_language);
}

}  // namespace kelo::commands
