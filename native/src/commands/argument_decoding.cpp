/*
 * Turns the JSON of a page's call into typed values by walking the command's declared arguments.
 * decode_call_args runs decode_one for each declaration and stops at the first refusal, whose text
 * is built by invalid_args_text. Text is moved or wiped out of the JSON on the way, so the same
 * object cannot be decoded twice.
 */
#include "commands/argument_decoding.h"

#include <algorithm>

#include "settings/settings_json.h"

namespace kelo::commands {
namespace {

util::Result<CallArgs::Value> decode_one(const CommandSpec& spec, const ArgSpec& arg,
                                         nlohmann::json& args, bool bytes_payload) {
  auto refuse = [&](std::string_view reason) {
    return util::fail(invalid_args_text(spec.name, arg.name, reason));
  };
  const std::string command(spec.name);
  const std::string name(arg.name);
  if (bytes_payload) {
    // Comes before the optional test, so a bytes payload is refused even for an optional argument.
    return refuse("command " + command + " expected a value for key " + name +
                  " but the IPC call used a bytes payload");
  }
  // Any payload that is not an object has no members: every argument is missing.
  auto member = args.is_object() ? args.find(name) : args.end();
  const bool absent = !args.is_object() || member == args.end();
  // Null counts as absent only for optional arguments; a required text or boolean that is null
  // fails its type check below.
  if (arg.optional && (absent || member->is_null())) return CallArgs::Value{};
  if (absent) return refuse("command " + command + " missing required key " + name);

  nlohmann::json& value = *member;
  switch (arg.type) {
    case ArgType::Text: {
      if (!value.is_string()) return refuse(settings::invalid_json_type_text(value, "a string"));
      auto& text = value.get_ref<std::string&>();
      if (!arg.secret) return CallArgs::Value(std::move(text));
      // Not moved: moving a short string can leave its characters in the source, so the text is
      // handed over first and then wiped in place.
      util::SecretString secret(text);
      util::wipe_secret(text);
      return CallArgs::Value(std::move(secret));
    }
    case ArgType::Bool:
      if (!value.is_boolean()) return refuse(settings::invalid_json_type_text(value, "a boolean"));
      return CallArgs::Value(value.get<bool>());
    case ArgType::Settings: {
      auto decoded = settings::decode_settings_value(value);
      if (!decoded) return refuse(decoded.error());
      auto argument = std::make_unique<CallArgs::SettingsArgument>();
      argument->record = std::move(decoded).value();
      // The record alone cannot show which members the page sent, so their field numbers are noted
      // separately; unknown names set no bit.
      if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
          if (auto field = settings::settings_field_from_name(key)) argument->given.set(*field);
        }
      } else {
        // The sequence form gives the fields in order, as far as it goes.
        const std::size_t count = std::min(value.size(), settings::kSettingsFieldCount);
        // Field numbers start at 1 and bit 0 stays clear: an array of three values sets bits 1, 2
        // and 3.
        for (std::size_t field = 1; field <= count; ++field) argument->given.set(field);
      }
      return CallArgs::Value(std::move(argument));
    }
  }
  return refuse("unsupported argument type");
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view argument,
                              std::string_view reason) {
  return "invalid args `" + std::string(argument) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

util::Result<CallArgs> decode_call_args(const CommandSpec& spec, nlohmann::json& args,
                                        bool bytes_payload) {
  std::vector<CallArgs::Value> values;
  values.reserve(spec.args.size());
  for (const ArgSpec& arg : spec.args) {
    auto value = decode_one(spec, arg, args, bytes_payload);
    if (!value) return util::fail(value.error());
    // Values keep the declaration order, so each position matches its entry in spec.args.
    values.push_back(std::move(value).value());
  }
  return CallArgs(spec, std::move(values));
}

}  // namespace kelo::commands
