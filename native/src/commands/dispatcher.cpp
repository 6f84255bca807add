#include "commands/dispatcher.h"

#include <atomic>

namespace kelo::commands {

struct Responder::State {
  Sink sink;
  std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void Responder::resolve(const nlohmann::json& value) const {
  if (state_->answered.exchange(true)) return;
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    state_->sink(false, e.what());
    return;
  }
  state_->sink(true, std::move(text));
}

void Responder::reject(std::string text) const {
  if (state_->answered.exchange(true)) return;
  state_->sink(false, std::move(text));
}

void CommandTable::add(std::string name, RunsOn runs_on, CommandBody body) {
  entries_.insert_or_assign(std::move(name), Entry{runs_on, std::move(body)});
}

const CommandTable::Entry* CommandTable::find(const std::string& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::string command_not_found_text(const std::string& name) {
  return "Command " + name + " not found";
}

namespace {
void run_body(const CommandTable::Entry& entry, core::AppHandle& app,
              const Invocation& invocation) {
  CommandContext context{app, invocation.window};
  try {
    auto result = entry.body(context, invocation.args);
    if (result) {
      invocation.responder.resolve(result.value());
    } else {
      invocation.responder.reject(result.error());
    }
  } catch (const std::exception& e) {
    invocation.responder.reject(invocation.command + " worker failed: " + e.what());
  }
}
}  // namespace

bool dispatch_invoke(const CommandTable& table, core::AppHandle& app, Invocation invocation) {
  const CommandTable::Entry* entry = table.find(invocation.command);
  if (entry == nullptr) return false;
  if (entry->runs_on == RunsOn::EventLoop) {
    run_body(*entry, app, invocation);
    return true;
  }
  // The task owns the invocation; nobody waits for it here.
  auto job = app.runtime().spawn(
      invocation.command,
      [entry, &app, invocation = std::move(invocation)] { run_body(*entry, app, invocation); });
  (void)job;
  return true;
}

namespace {
util::Error invalid_args(const std::string& command, const std::string& name,
                         const std::string& reason) {
  return util::fail("invalid args `" + name + "` for command `" + command + "`: " + reason);
}

std::string type_mismatch(const nlohmann::json& value, const char* expected) {
  return std::string("invalid type: ") + value.type_name() + ", expected " + expected;
}
}  // namespace

util::Result<std::string> text_argument(const nlohmann::json& args, const std::string& command,
                                        const std::string& name) {
  if (!args.is_object() || !args.contains(name)) {
    return invalid_args(command, name, "command " + command + " missing required key " + name);
  }
  const auto& value = args.at(name);
  if (!value.is_string()) return invalid_args(command, name, type_mismatch(value, "a string"));
  return value.get<std::string>();
}

util::Result<bool> bool_argument(const nlohmann::json& args, const std::string& command,
                                 const std::string& name) {
  if (!args.is_object() || !args.contains(name)) {
    return invalid_args(command, name, "command " + command + " missing required key " + name);
  }
  const auto& value = args.at(name);
  if (!value.is_boolean()) return invalid_args(command, name, type_mismatch(value, "a boolean"));
  return value.get<bool>();
}

util::Result<std::optional<std::string>> optional_text_argument(const nlohmann::json& args,
                                                                const std::string& command,
                                                                const std::string& name) {
  if (!args.is_object() || !args.contains(name) || args.at(name).is_null()) {
    return std::optional<std::string>{};
  }
  const auto& value = args.at(name);
  if (!value.is_string()) return invalid_args(command, name, type_mismatch(value, "a string"));
  return std::optional<std::string>(value.get<std::string>());
}

}  // namespace kelo::commands
