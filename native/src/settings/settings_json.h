// The JSON forms of the settings records: the pretty settings.json (25 stored keys, no API key),
// the compact SettingsView answer of get_settings, the compact ProviderSecrets text inside the key
// store, and the decoders for text (settings.json, the key store) and for JSON values (the
// set_settings argument). Every decoder gives a complete record or an error text, never a partial
// record.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "settings/secure_file.h"
#include "settings/settings.h"
#include "util/result.h"

namespace kelo::settings {

inline constexpr std::size_t kSettingsFieldCount = 31;

// The field number 1..31 of a key, matched byte for byte; nothing for any other text.
std::optional<int> settings_field_from_name(std::string_view key);
// The key of field 1..31.
std::string_view settings_field_name(int field);
// True for the 25 fields written to settings.json and to the view (all but 4..9).
bool is_stored_settings_field(int field);
// Whether two records hold the same value in field 1..31.
bool settings_field_equal(const Settings& a, const Settings& b, int field);
// Copies field 1..31 of `from` into `to`.
void copy_settings_field(Settings& to, const Settings& from, int field);

// --- writers
// ------------------------------------------------------------------------------------------ The
// 27-line settings.json text: "{", one "  \"key\": value" line per stored field, "}" (no final LF).
std::string settings_file_text(const Settings& settings);
// Writes settings_file_text through write_secure_file; its error comes back unchanged.
util::Status write_settings_file(const std::filesystem::path& path, const Settings& settings,
                                 const SecureFileOptions& options = {});
// Compact JSON of the 25 stored fields and the five has_api_key_* flags.
std::string serialize_settings_view(const SettingsView& view);
// Compact JSON of the five keys, all always present. The caller wipes the text when done.
std::string encode_provider_secrets(const ProviderSecrets& secrets);

// Value forms shared by the writers.
void append_json_string(std::string& out, std::string_view text);
// Shortest text that reads back as the same 32-bit float, always with a decimal point ("1.0"); null
// when not finite.
std::string format_json_f32(float value);

// --- decoders
// -----------------------------------------------------------------------------------------
// settings.json: an object or array after optional white space, nothing but white space after it.
// Errors carry " at line L column C".
util::Result<Settings> decode_settings_text(std::string_view text);
// The set_settings argument: an object or an array; errors carry no position.
util::Result<Settings> decode_settings_value(const nlohmann::json& value);
util::Result<Settings> visit_settings_value_map(const nlohmann::json& object);
util::Result<Settings> visit_settings_value_seq(const nlohmann::json& array);
// The JSON type of a value as every decoding text names it ("string", "integer", "map", ...), and
// "invalid type: <type>, expected <expected>"; the command argument decoder words its refusals alike.
std::string_view json_type_name(const nlohmann::json& value);
std::string invalid_json_type_text(const nlohmann::json& value, std::string_view expected);
// The decrypted key store text.
util::Result<ProviderSecrets> decode_provider_secrets_text(std::string_view text);

}  // namespace kelo::settings
