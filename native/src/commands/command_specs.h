// The declared table of the pages' named commands: for each of the 32 names, its page arguments
// (in signature order), what the shell injects, where it runs and the names of the blocking workers
// it awaits. Bodies bind to these declarations by name; the table itself never changes at run time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace kelo::commands {

enum class RunsOn { EventLoop, Runtime };

enum class ArgType {
  Text,      // a JSON string
  Bool,      // JSON true or false
  Settings,  // the settings object of set_settings
};

struct ArgSpec {
  std::string_view name;  // camelCase member of the page's argument object
  ArgType type;
  bool optional = false;  // absent or null: no value
  bool secret = false;    // held wiped on release (an API key)
};

enum class Injected { None, Window, AppHandle };

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  Injected injected;
  RunsOn runs_on;
  // "History load" for "History load worker failed: {reason}".
  std::span<const std::string_view> workers;

  bool declares_worker(std::string_view worker) const;
  const ArgSpec* find_arg(std::string_view arg) const;
};

inline constexpr std::size_t kDeclaredCommandCount = 32;

// All 32, in the order of the dispatcher's table.
std::span<const CommandSpec> declared_commands();

// Byte-for-byte lookup: no case folding, no trimming. The names are 8 to 28 bytes long; the lookup
// branches on the length first, then compares the few names of that length.
const CommandSpec* find_declared_command(std::string_view name);

// Position of a declared command in declared_commands().
std::size_t declared_index(const CommandSpec& spec);

}  // namespace kelo::commands
