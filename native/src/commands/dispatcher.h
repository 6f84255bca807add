// dispatch_invoke: the one handler of the pages' named commands. It finds the command by its exact
// name, decodes the page's arguments and runs the body on the event loop or as a runtime task; the
// answer is the compact JSON of the result or a plain error text.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/app_handle.h"
#include "util/result.h"

namespace kelo::commands {

// Answers a page's promise exactly once; later answers are ignored.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string text)>;
  explicit Responder(Sink sink);
  void resolve(const nlohmann::json& value) const;
  void reject(std::string text) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  nlohmann::json args;  // the page's argument object
  std::string window;   // label of the calling window
  Responder responder;
};

enum class RunsOn { EventLoop, Runtime };

// What a body receives besides the page's arguments.
struct CommandContext {
  core::AppHandle& app;
  const std::string& window;
};

using CommandBody =
    std::function<util::Result<nlohmann::json>(const CommandContext&, const nlohmann::json& args)>;

class CommandTable {
 public:
  void add(std::string name, RunsOn runs_on, CommandBody body);
  struct Entry {
    RunsOn runs_on;
    CommandBody body;
  };
  const Entry* find(const std::string& name) const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// True when a registered command took the invocation; false lets the shell answer
// "Command {name} not found".
bool dispatch_invoke(const CommandTable& table, core::AppHandle& app, Invocation invocation);

std::string command_not_found_text(const std::string& name);

// Page argument decoding with the dispatcher's texts.
util::Result<std::string> text_argument(const nlohmann::json& args, const std::string& command,
                                        const std::string& name);
util::Result<bool> bool_argument(const nlohmann::json& args, const std::string& command,
                                 const std::string& name);
util::Result<std::optional<std::string>> optional_text_argument(const nlohmann::json& args,
                                                                const std::string& command,
                                                                const std::string& name);

}  // namespace kelo::commands
