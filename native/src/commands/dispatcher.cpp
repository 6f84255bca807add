/*
 * Turns a page's named call into one answer: the name is looked up among the bound bodies, the
 * arguments are decoded by the declaration, the body runs, and its result or error text goes to
 * the responder. CommandTable keeps its bodies in the order of the declared table, so a
 * declaration's index also finds its body. Bodies read their arguments through CallArgs, whose
 * accessors throw std::logic_error when body and declaration disagree; run_command turns that into
 * a rejection. Runtime tasks point into the table and refer to the app, so both must outlive them.
 */
#include "commands/dispatcher.h"

#include <atomic>
#include <optional>
#include <stdexcept>

#include "commands/argument_decoding.h"

namespace kelo::commands {

// --- Answer, CallArgs, CommandCall
// ------------------------------------------------------------------

Answer Answer::null() { return Answer("null"); }
Answer Answer::of(const nlohmann::ordered_json& value) { return Answer(value.dump()); }
// Going through the JSON library adds the quotes and escapes: a"b becomes "a\"b". Text that is not
// valid UTF-8 makes dump throw.
Answer Answer::string(std::string_view text) { return Answer(nlohmann::json(text).dump()); }
Answer Answer::boolean(bool value) { return Answer(value ? "true" : "false"); }
// The text is passed on without a parse, so the caller must hand over complete JSON, as
// get_history does with its encoded list.
Answer Answer::written(std::string json_text) { return Answer(std::move(json_text)); }
Answer Answer::unanswered() { return Answer(std::string(), false); }

// Only the address of the declaration is kept, so it must outlive the call. The values must stand
// in the order of spec.args, because index_of's position is used for both.
CallArgs::CallArgs(const CommandSpec& spec, std::vector<Value> values)
    : spec_(&spec), values_(std::move(values)) {}

std::size_t CallArgs::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < spec_->args.size(); ++i) {
    if (spec_->args[i].name == name) return i;
  }
  throw std::logic_error("command " + std::string(spec_->name) + " declares no argument " +
                         std::string(name));
}

const CallArgs::Value& CallArgs::at(std::string_view name) const {
  return values_.at(index_of(name));
}

const std::string& CallArgs::text(std::string_view name) const {
  const auto* text = std::get_if<std::string>(&at(name));
  if (text == nullptr) throw std::logic_error("argument " + std::string(name) + " is not a text");
  return *text;
}

// Null means the page gave no value; a value of another type still throws through text(). The
// pointer leads into the held values and is good only as long as they are.
const std::string* CallArgs::optional_text(std::string_view name) const {
  const Value& value = at(name);
  if (std::holds_alternative<std::monostate>(value)) return nullptr;
  return &text(name);
}

bool CallArgs::flag(std::string_view name) const {
  const auto* flag = std::get_if<bool>(&at(name));
  if (flag == nullptr) throw std::logic_error("argument " + std::string(name) + " is not a flag");
  return *flag;
}

const util::SecretString& CallArgs::secret(std::string_view name) const {
  const auto* secret = std::get_if<util::SecretString>(&at(name));
  if (secret == nullptr) throw std::logic_error("argument " + std::string(name) + " is no secret");
  return *secret;
}

// Works once per argument: the record is moved out and a second call throws instead of handing
// over an emptied record. The holder itself stays, so settings_member_given and has_settings still
// answer afterwards.
settings::Settings CallArgs::take_settings(std::string_view name) {
  auto* held = std::get_if<std::unique_ptr<SettingsArgument>>(&values_.at(index_of(name)));
  if (held == nullptr || *held == nullptr || (*held)->taken) {
    throw std::logic_error("argument " + std::string(name) + " holds no settings");
  }
  settings::Settings out = std::move((*held)->record);
  (*held)->taken = true;
  return out;
}

bool CallArgs::settings_member_given(std::string_view name, int field) const {
  const auto* held = std::get_if<std::unique_ptr<SettingsArgument>>(&at(name));
  if (held == nullptr || *held == nullptr) {
    throw std::logic_error("argument " + std::string(name) + " holds no settings");
  }
  // Numbers outside 1 to 31 answer false before the bit set is asked; a negative one would
  // otherwise turn into a huge index in the cast.
  return field >= 1 && field < 32 && (*held)->given.test(static_cast<std::size_t>(field));
}

bool CallArgs::has_settings(std::string_view name) const {
  const auto* held = std::get_if<std::unique_ptr<SettingsArgument>>(&at(name));
  return held != nullptr && *held != nullptr;
}

// A body gets the app only if its declaration says AppHandle, which keeps the declared table true
// to what bodies use.
core::AppHandle& CommandCall::app() const {
  if (spec_.injected != Injected::AppHandle) {
    throw std::logic_error("command " + std::string(spec_.name) + " is not given appHandle");
  }
  return app_;
}

const std::string& CommandCall::window() const {
  if (spec_.injected != Injected::Window) {
    throw std::logic_error("command " + std::string(spec_.name) + " is not given window");
  }
  return window_;
}

// --- Responder -----------------------------------------------------------------------------------

struct Responder::State {
  Sink sink;
  std::atomic<bool> answered{false};
};

// Copies of a responder share this state, so the first answer through any of them counts for all.
Responder::Responder(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void Responder::resolve(const Answer& answer) const {
  // The exchange reads and sets the flag in one step, so of two racing threads just one reaches
  // the sink. The flag is set first: if the sink throws, a later reject does not call it again.
  if (state_->answered.exchange(true)) return;
  state_->sink(true, answer.json_text());
}

void Responder::reject(std::string text) const {
  if (state_->answered.exchange(true)) return;
  state_->sink(false, std::move(text));
}

// --- CommandTable
// ----------------------------------------------------------------------------------

void CommandTable::bind(std::string_view name, CommandBody body) {
  const CommandSpec* spec = find_declared_command(name);
  if (spec == nullptr) {
    throw std::logic_error("no declared command is named " + std::string(name));
  }
  CommandBody& slot = bodies_[declared_index(*spec)];
  if (slot) throw std::logic_error("command " + std::string(name) + " has a body already");
  // An empty body would look the same as an unbound slot to find, so it is refused here.
  if (!body) throw std::logic_error("command " + std::string(name) + " bound to an empty body");
  slot = std::move(body);
}

// An unknown name and a declared name without a body give the same empty result. The body pointer
// leads into this table, which must stay in place while the result is used.
std::optional<CommandTable::Bound> CommandTable::find(std::string_view name) const {
  const CommandSpec* spec = find_declared_command(name);
  if (spec == nullptr) return std::nullopt;
  const CommandBody& body = bodies_[declared_index(*spec)];
  if (!body) return std::nullopt;
  return Bound{spec, &body};
}

std::vector<std::string_view> CommandTable::bound_names() const {
  std::vector<std::string_view> names;
  // Walks the declarations, so the names come in table order, whatever the order of binding.
  for (const auto& spec : declared_commands()) {
    if (bodies_[declared_index(spec)]) names.push_back(spec.name);
  }
  return names;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// --- dispatch ------------------------------------------------------------------------------------

namespace {

// Decodes, runs and answers; nothing escapes. The page's arguments are never logged or quoted.
void run_command(const CommandTable::Bound& bound, core::AppHandle& app, Invocation& invocation) {
  try {
    // A decoding error is answered here, before the body has run or changed anything.
    auto args = decode_call_args(*bound.spec, invocation.args, invocation.bytes_payload);
    if (!args) {
      invocation.responder.reject(args.error());
      return;
    }
    CommandCall call(*bound.spec, app, invocation.window, *args);
    auto result = (*bound.body)(call);
    if (result) {
      // The body chose to give no answer, so the responder is left untouched.
      if (!result->answers()) return;
      invocation.responder.resolve(*result);
    } else {
      invocation.responder.reject(result.error());
    }
  } catch (const std::exception& e) {
    // If get_history asked for an undeclared argument x, the page would get "get_history worker
    // failed: command get_history declares no argument x".
    invocation.responder.reject(invocation.command + " worker failed: " + e.what());
  } catch (...) {
    invocation.responder.reject(invocation.command + " worker failed: unknown exception");
  }
}

}  // namespace

bool dispatch_invoke(const CommandTable& table, core::AppHandle& app, Invocation invocation) {
  auto bound = table.find(invocation.command);
  if (!bound) return false;
  // Such a body finishes before dispatch_invoke returns, so blocking work in it would hold up the
  // event loop.
  if (bound->spec->runs_on == RunsOn::EventLoop) {
    run_command(*bound, app, invocation);
    return true;
  }
  // The task owns the invocation; nobody waits for it and nothing cancels it.
  std::string name(bound->spec->name);
  // The task copies the two pointers of bound but takes the invocation whole, because this
  // function's own variables are gone by the time it may run.
  auto job = app.runtime().spawn(
      std::move(name), [bound = *bound, &app, invocation = std::move(invocation)]() mutable {
        run_command(bound, app, invocation);
      });
  (void)job;
  return true;
}

}  // namespace kelo::commands
