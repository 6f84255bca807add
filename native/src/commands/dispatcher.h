// dispatch_invoke: the one handler of the pages' named commands, reached only through the checked
// path (checked_invoke.h). It finds the command by its exact name among the bound bodies, decodes
// the page's arguments by the declaration and runs the body on the event loop or as a runtime task;
// the answer is the compact JSON of the result or a plain error text.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_call.h"
#include "commands/command_specs.h"
#include "core/app_handle.h"

namespace kelo::commands {

// Answers a page's promise exactly once, from any thread; later answers are ignored.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string text)>;
  explicit Responder(Sink sink);
  void resolve(const Answer& answer) const;
  void reject(std::string text) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  nlohmann::json args;         // the page's argument object
  bool bytes_payload = false;  // the page sent raw bytes instead of an object
  std::string window;          // label of the calling window
  Responder responder;
};

using CommandBody = std::function<CommandResult(CommandCall&)>;

// The bodies bound to declared commands. A declared command without a body is not registered: a
// call of it answers "Command {name} not found".
class CommandTable {
 public:
  // Binding a name outside the declared table, or a second body for one name, is a programming
  // error (std::logic_error).
  void bind(std::string_view name, CommandBody body);

  // The declaration and body of a bound command; null when the name is not bound.
  struct Bound {
    const CommandSpec* spec;
    const CommandBody* body;
  };
  std::optional<Bound> find(std::string_view name) const;
  std::vector<std::string_view> bound_names() const;

 private:
  std::array<CommandBody, kDeclaredCommandCount> bodies_;
};

// True when a bound command took the invocation (it answers through the responder, at once or
// later); false leaves the answer to the caller ("Command {name} not found").
bool dispatch_invoke(const CommandTable& table, core::AppHandle& app, Invocation invocation);

std::string command_not_found_text(std::string_view name);

}  // namespace kelo::commands
