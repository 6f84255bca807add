// Decoding a page's argument object by a command's declaration, with the dispatcher's texts. The
// texts name arguments and JSON types only: a value the page sent never appears in them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/command_call.h"
#include "commands/command_specs.h"
#include "util/result.h"

namespace kelo::commands {

// Decodes the declared page arguments in order; the first one that fails decides the text.
// Members that no argument names are ignored. A secret argument is moved out of `args` and its
// text there wiped. `bytes_payload`: the page sent raw bytes instead of an argument object.
util::Result<CallArgs> decode_call_args(const CommandSpec& spec, nlohmann::json& args,
                                        bool bytes_payload);

// "invalid args `{argument}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view command, std::string_view argument,
                              std::string_view reason);

}  // namespace kelo::commands
