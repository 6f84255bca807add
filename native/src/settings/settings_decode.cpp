// Decoders of the settings texts: settings.json and the decrypted key store.
#include <bitset>

#include "settings/settings_fields.h"
#include "settings/settings_json.h"
#include "util/json_text_reader.h"

namespace kelo::settings {

using detail::kSettingsFields;
using detail::SettingsMember;

namespace {

// Decodes one value of the field's type at the reader's place.
util::Status decode_text_field(util::JsonTextReader& reader, Settings& settings,
                               std::size_t index) {
  // The table's member type decides what is accepted, and the first byte of the value is checked
  // against it before anything is consumed. A wrong type is therefore reported as such, at the
  // place where the value starts. The index must be below 31, as the table access is unchecked.
  reader.skip_whitespace();
  const SettingsMember& member = kSettingsFields[index].member;
  const int c = reader.peek();
  if (std::holds_alternative<bool Settings::*>(member)) {
    if (c != 't' && c != 'f') return util::fail(reader.invalid_type("a boolean"));
    // The first letter only selects the literal to expect; the member is set after the whole word
    // has been read, so "tru" changes nothing.
    if (auto st = reader.read_literal(c == 't' ? "true" : "false"); !st) return st;
    settings.*std::get<bool Settings::*>(member) = c == 't';
    return {};
  }
  if (std::holds_alternative<float Settings::*>(member)) {
    if (c != '-' && !(c >= '0' && c <= '9')) return util::fail(reader.invalid_type("f32"));
    double value;
    bool is_integer;
    std::string integer_text;
    if (auto st = reader.read_number(value, is_integer, integer_text); !st) return st;
    settings.*std::get<float Settings::*>(member) = util::to_f32(value);
    return {};
  }
  // Both remaining member types, plain text and key, are JSON strings; assign_text tells them
  // apart.
  if (c != '"') return util::fail(reader.invalid_type("a string"));
  std::string text;
  if (auto st = reader.read_string(text); !st) return st;
  detail::assign_text(settings, member, text);
  return {};
}

// The reader stands just after the opening brace.
util::Result<Settings> visit_settings_map(util::JsonTextReader& reader) {
  // Starting from the defaults lets a text omit keys: "{}" decodes to the default record.
  Settings settings = default_settings();
  std::bitset<kSettingsFieldCount> seen;
  auto st = reader.read_members(
      [&](const std::string& key, std::size_t key_start, std::size_t) -> util::Status {
        const auto field = settings_field_from_name(key);
        // The value of an unknown key must still be consumed, or the reader would not stand at the
        // next member.
        if (!field) return reader.skip_value(1);
        const auto index = static_cast<std::size_t>(*field - 1);
        // One bit per field, at field number minus one: "language" is field 16, bit 15. A repeated
        // key is refused even with an equal value, and the error points at the second key.
        if (seen.test(index)) {
          return util::fail(reader.error_at("duplicate field `" + key + "`", key_start));
        }
        seen.set(index);
        return decode_text_field(reader, settings, index);
      });
  // The partly filled record is local and is dropped here, so the caller gets only the error.
  if (!st) return util::fail(st.error());
  return settings;
}

// The reader stands just after the opening bracket.
util::Result<Settings> visit_settings_seq(util::JsonTextReader& reader) {
  // In an array the position stands in for the key: element 0 is ui_language, element 30
  // audio_input_device. A shorter array leaves the remaining fields at their defaults.
  Settings settings = default_settings();
  auto st = reader.read_elements([&](std::size_t index) -> util::Status {
    // Index 31 is the first surplus element; stopping here also keeps decode_text_field inside the
    // table.
    if (index == kSettingsFieldCount) return util::fail(reader.error_here("trailing characters"));
    return decode_text_field(reader, settings, index);
  });
  if (!st) return util::fail(st.error());
  return settings;
}

// The top level shared by both texts: white space, an object or an array, white space.
template <typename T, typename MapFn, typename SeqFn>
util::Result<T> decode_top_level(std::string_view text, std::string_view expected, MapFn&& map,
                                 SeqFn&& seq) {
  util::JsonTextReader reader(text);
  reader.skip_whitespace();
  if (reader.at_end()) return util::fail(reader.error_here("EOF while parsing a value"));
  const int c = reader.peek();
  // A placeholder failure: the branches below either replace it or return.
  util::Result<T> result = util::fail("");
  if (c == '{' || c == '[') {
    // Both visitors expect the opening character to be consumed already.
    reader.advance();
    result = c == '{' ? map(reader) : seq(reader);
    if (!result) return result;
  } else {
    return util::fail(reader.invalid_type(expected));
  }
  reader.skip_whitespace();
  // A complete value followed by more text, such as "{} x", is refused and its record discarded.
  if (!reader.at_end()) return util::fail(reader.error_here("trailing characters"));
  return result;
}

// --- ProviderSecrets
// ---------------------------------------------------------------------------------

constexpr std::string_view kSecretKeys[] = {"gemini", "openai", "groq", "huggingface", "custom"};

// The order must match kSecretKeys, because one index selects both the name and the member. The
// index must be below 5.
util::SecretString& secret_at(ProviderSecrets& secrets, std::size_t index) {
  util::SecretString* members[] = {&secrets.gemini, &secrets.openai, &secrets.groq,
                                   &secrets.huggingface, &secrets.custom};
  return *members[index];
}

util::Status decode_secret(util::JsonTextReader& reader, ProviderSecrets& secrets,
                           std::size_t index) {
  reader.skip_whitespace();
  if (reader.peek() != '"') return util::fail(reader.invalid_type("a string"));
  std::string text;
  if (auto st = reader.read_string(text); !st) return st;
  secret_at(secrets, index) = util::SecretString(text);
  // The decoded key also sits in this plain string, so it is wiped once the secret has been
  // stored.
  util::wipe_secret(text);
  return {};
}

util::Result<ProviderSecrets> visit_secrets_map(util::JsonTextReader& reader) {
  ProviderSecrets secrets;
  std::bitset<5> seen;
  auto st = reader.read_members(
      [&](const std::string& key, std::size_t key_start, std::size_t) -> util::Status {
        std::size_t index = 0;
        while (index < 5 && kSecretKeys[index] != key) ++index;
        // The search stops at 5 when no name matches, and the unknown member is skipped.
        if (index == 5) return reader.skip_value(1);
        if (seen.test(index)) {
          return util::fail(reader.error_at("duplicate field `" + key + "`", key_start));
        }
        seen.set(index);
        return decode_secret(reader, secrets, index);
      });
  if (!st) return util::fail(st.error());
  // Only the first three names, gemini, openai and groq, are required; huggingface and custom stay
  // empty when absent. Presence is what counts, so an empty string satisfies the check.
  for (std::size_t index = 0; index < 3; ++index) {
    if (!seen.test(index)) {
      return util::fail(
          reader.error_here("missing field `" + std::string(kSecretKeys[index]) + "`"));
    }
  }
  return secrets;
}

util::Result<ProviderSecrets> visit_secrets_seq(util::JsonTextReader& reader) {
  ProviderSecrets secrets;
  std::size_t count = 0;
  auto st = reader.read_elements([&](std::size_t index) -> util::Status {
    if (index == 5) return util::fail(reader.error_here("trailing characters"));
    if (auto decoded = decode_secret(reader, secrets, index); !decoded) return decoded;
    // Counts the elements decoded so far. An array of two keys ends with 2 and fails below as
    // "invalid length 2"; three are enough, matching the three required names of the object form.
    count = index + 1;
    return {};
  });
  if (!st) return util::fail(st.error());
  if (count < 3) {
    return util::fail(reader.error_here("invalid length " + std::to_string(count) +
                                        ", expected struct ProviderSecrets with 5 elements"));
  }
  return secrets;
}

}  // namespace

// The second argument is used only when the top level is neither an object nor an array, to word
// the type error.
util::Result<Settings> decode_settings_text(std::string_view text) {
  return decode_top_level<Settings>(text, "struct Settings", visit_settings_map,
                                    visit_settings_seq);
}

util::Result<ProviderSecrets> decode_provider_secrets_text(std::string_view text) {
  return decode_top_level<ProviderSecrets>(text, "struct ProviderSecrets", visit_secrets_map,
                                           visit_secrets_seq);
}

}  // namespace kelo::settings
