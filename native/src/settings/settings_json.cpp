/*
 * Writes settings and key records as JSON text and turns parsed JSON values back into settings
 * records. The field table drives both directions: callers use field numbers 1 to 31, the table
 * uses indexes 0 to 30, and the accessors convert by subtracting one. The settings writers walk
 * the table in order, leave out the key fields and share append_json_string with the separate
 * writer for provider keys. Decoding begins with the defaults, overwrites the members it is given
 * and gives up the whole record at the first value of the wrong type.
 */
#include "settings/settings_json.h"

#include <charconv>
#include <cmath>

#include "settings/settings_fields.h"
#include "util/json_text_reader.h"
#include "util/utf8.h"
#include "util/utf8_lossy.h"

namespace kelo::settings {

using detail::kSettingsFields;
using detail::SettingsMember;

std::optional<int> settings_field_from_name(std::string_view key) {
  for (std::size_t i = 0; i < kSettingsFields.size(); ++i) {
    // The table index becomes a field number by adding one: "hotkey" sits at index 12 and is field
    // 13.
    if (kSettingsFields[i].key == key) return static_cast<int>(i + 1);
  }
  return std::nullopt;
}

std::string_view settings_field_name(int field) {
  // A field outside 1 to 31 makes at() throw std::out_of_range; 0 wraps to a huge index and is
  // caught too.
  return kSettingsFields.at(static_cast<std::size_t>(field - 1)).key;
}

bool is_stored_settings_field(int field) {
  // The range test must come first: field 0 would wrap to a huge index that is not a key index,
  // and so would pass as stored.
  return field >= 1 && field <= 31 &&
         !detail::is_key_field_index(static_cast<std::size_t>(field - 1));
}

bool settings_field_equal(const Settings& a, const Settings& b, int field) {
  // The visitor is compiled once per member type, and the same member pointer is applied to both
  // records, so the types agree. Floats compare with ==, so a NaN volume is unequal even to
  // itself.
  return std::visit([&](auto member) { return a.*member == b.*member; },
                    kSettingsFields.at(static_cast<std::size_t>(field - 1)).member);
}

void copy_settings_field(Settings& to, const Settings& from, int field) {
  // Key fields are copied as well; nothing here filters them.
  std::visit([&](auto member) { to.*member = from.*member; },
             kSettingsFields.at(static_cast<std::size_t>(field - 1)).member);
}

// --- value forms
// --------------------------------------------------------------------------------------

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // The loop header has no increment because a step can be longer than one byte.
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      // Text that is not valid UTF-8 (stray bytes, encoded surrogates, code points above U+10FFFF,
      // overlong forms) can only come from native callers; U+FFFD for each such byte keeps the file
      // readable instead of making the next load quarantine it.
      const std::size_t length = util::valid_utf8_sequence_length(text, i);
      if (length == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        // A valid sequence is copied whole and unescaped: "é" stays the two bytes C3 A9.
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
    // Advancing before the switch matters, since each "continue" in it goes straight to the next
    // round of the loop.
    ++i;
    switch (byte) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += '"';
}

std::string format_json_f32(float value) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  // Without a format argument to_chars gives the shortest text that reads back the same,
  // independent of the locale: 0.8F gives "0.8", not the digits of its double value.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // 1.0F comes out as "1" and becomes "1.0". Text with an exponent, such as "1e+10", is left
  // alone, because a suffix there would break the number.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

namespace {

// Each "if constexpr" branch is compiled only for its own type, and the last one is left for
// float. A new member type in the variant needs a branch of its own.
void append_value(std::string& out, const Settings& settings, const SettingsMember& member) {
  std::visit(
      [&](auto pointer) {
        const auto& value = settings.*pointer;
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, value);
        } else if constexpr (std::is_same_v<T, util::SecretString>) {
          append_json_string(out, value.view());
        } else if constexpr (std::is_same_v<T, bool>) {
          out += value ? "true" : "false";
        } else {
          out += format_json_f32(value);
        }
      },
      member);
}

void append_stored_members(std::string& out, const Settings& settings, bool pretty) {
  bool first = true;
  for (std::size_t i = 0; i < kSettingsFields.size(); ++i) {
    // Leaving the key fields out here covers both callers, the settings file and the view, so
    // neither text depends on the keys having been cleared.
    if (detail::is_key_field_index(i)) continue;
    if (!first) out += ',';
    first = false;
    // In the pretty form the line break comes before each member, so the last one has no trailing
    // comma and the caller adds the final break.
    if (pretty) out += "\n  ";
    append_json_string(out, kSettingsFields[i].key);
    out += pretty ? ": " : ":";
    append_value(out, settings, kSettingsFields[i].member);
  }
}

}  // namespace

std::string settings_file_text(const Settings& settings) {
  std::string out = "{";
  append_stored_members(out, settings, true);
  out += "\n}";
  return out;
}

util::Status write_settings_file(const std::filesystem::path& path, const Settings& settings,
                                 const SecureFileOptions& options) {
  return write_secure_file(path, settings_file_text(settings), options);
}

std::string serialize_settings_view(const SettingsView& view) {
  std::string out = "{";
  append_stored_members(out, view.settings, false);
  const std::pair<const char*, bool> flags[] = {
      {"has_api_key_gemini", view.has_api_key_gemini},
      {"has_api_key_openai", view.has_api_key_openai},
      {"has_api_key_groq", view.has_api_key_groq},
      {"has_api_key_huggingface", view.has_api_key_huggingface},
      {"has_api_key_custom", view.has_api_key_custom},
  };
  for (const auto& [key, value] : flags) {
    // The comma needs no condition, as the stored members always come before the flags.
    out += ',';
    append_json_string(out, key);
    out += ':';
    out += value ? "true" : "false";
  }
  out += '}';
  return out;
}

std::string encode_provider_secrets(const ProviderSecrets& secrets) {
  const std::pair<const char*, const util::SecretString*> members[] = {
      {"gemini", &secrets.gemini},           {"openai", &secrets.openai}, {"groq", &secrets.groq},
      {"huggingface", &secrets.huggingface}, {"custom", &secrets.custom},
  };
  // Room for the worst case (every byte escaped as \u00XX) so the buffer never moves while it
  // grows: a moved buffer would leave a copy of the keys behind.
  std::size_t capacity = 128;
  // Six bytes per key byte covers the longest escape. A 40-byte key adds 6 * 40 + 12 = 252. The
  // names and punctuation of all five members take 64 bytes, which the initial 128 already covers.
  for (const auto& member : members) capacity += 6 * member.second->size() + 3 * 4;
  std::string out;
  out.reserve(capacity);
  out += '{';
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ':';
    // The key goes from its view straight into the reserved buffer, with no temporary string in
    // between.
    append_json_string(out, value->view());
  }
  out += '}';
  // Returning the local string elides or moves it, so the heap buffer changes hands without being
  // duplicated.
  return out;
}

// --- decoding JSON values (the set_settings argument)
// ------------------------------------------------

std::string_view json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    // The library keeps signed and unsigned integers apart, but both are named "integer" in error
    // texts.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer";
    case nlohmann::json::value_t::number_float:
      return "floating point";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    // Takes the library's remaining kinds, binary and discarded values.
    default:
      return "unknown value";
  }
}

std::string invalid_json_type_text(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + std::string(json_type_name(value)) + ", expected " +
         std::string(expected);
}

namespace {

// The counterpart of decode_text_field for parsed values, with the same type names in its errors.
// The index must be below 31.
util::Status decode_json_field(Settings& settings, std::size_t index, const nlohmann::json& value) {
  const SettingsMember& member = kSettingsFields[index].member;
  if (std::holds_alternative<bool Settings::*>(member)) {
    if (!value.is_boolean()) return util::fail(invalid_json_type_text(value, "a boolean"));
    settings.*std::get<bool Settings::*>(member) = value.get<bool>();
  } else if (std::holds_alternative<float Settings::*>(member)) {
    // Integers count as numbers, so 1 is accepted as a volume; true is not a number and is
    // refused.
    if (!value.is_number()) return util::fail(invalid_json_type_text(value, "f32"));
    settings.*std::get<float Settings::*>(member) = util::to_f32(value.get<double>());
  } else {
    if (!value.is_string()) return util::fail(invalid_json_type_text(value, "a string"));
    std::string text = value.get<std::string>();
    detail::assign_text(settings, member, text);
  }
  return {};
}

}  // namespace

// Absent keys keep their defaults: an object with only "hotkey" changes field 13 and nothing else.
// No duplicate check is needed, since a parsed object holds each key once. Members are visited in
// key order, so with two bad values the alphabetically first key is the one reported.
util::Result<Settings> visit_settings_value_map(const nlohmann::json& object) {
  Settings settings = default_settings();
  for (const auto& [key, value] : object.items()) {
    const auto field = settings_field_from_name(key);
    if (!field) continue;  // unknown keys, the view's has_api_key_* flags included
    if (auto st = decode_json_field(settings, static_cast<std::size_t>(*field - 1), value); !st) {
      return util::fail(st.error());
    }
  }
  return settings;
}

util::Result<Settings> visit_settings_value_seq(const nlohmann::json& array) {
  Settings settings = default_settings();
  const std::size_t count = array.size();
  // Elements are matched by position, and a short array leaves the later fields at their defaults.
  // The second bound keeps a long array inside the field table.
  for (std::size_t i = 0; i < count && i < kSettingsFieldCount; ++i) {
    if (auto st = decode_json_field(settings, i, array[i]); !st) return util::fail(st.error());
  }
  // The length is checked after the first 31 elements are decoded, so a wrong type among them is
  // reported ahead of the length. An array of 32 good values fails with "invalid length 32".
  if (count > kSettingsFieldCount) {
    return util::fail("invalid length " + std::to_string(count) +
                      ", expected fewer elements in array");
  }
  return settings;
}

util::Result<Settings> decode_settings_value(const nlohmann::json& value) {
  if (value.is_object()) return visit_settings_value_map(value);
  if (value.is_array()) return visit_settings_value_seq(value);
  // Null and plain values end here: null gives "invalid type: null, expected struct Settings".
  return util::fail(invalid_json_type_text(value, "struct Settings"));
}

}  // namespace kelo::settings
