// What a command body works with: its decoded page arguments, what the shell injects for it, the
// blocking pool under the command's declared worker names, and the answer it hands back.
#pragma once

#include <bitset>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "commands/command_specs.h"
#include "core/app_handle.h"
#include "settings/settings.h"
#include "util/result.h"
#include "util/secret.h"

namespace kelo::commands {

// A successful answer: compact JSON text. Objects keep their members in the order the body wrote
// them (nlohmann's default object would sort them), so a body hands over ordered JSON or text.
class Answer {
 public:
  static Answer null();
  static Answer of(const nlohmann::ordered_json& value);
  static Answer string(std::string_view text);
  static Answer boolean(bool value);
  // JSON the body wrote itself (a record's own writer); sent as it is.
  static Answer written(std::string json_text);
  // No answer at all: the process is ending, and the page's promise stays open until it has.
  static Answer unanswered();

  const std::string& json_text() const { return text_; }
  bool answers() const { return answers_; }

 private:
  explicit Answer(std::string text, bool answers = true)
      : text_(std::move(text)), answers_(answers) {}
  std::string text_;
  bool answers_;
};

using CommandResult = util::Result<Answer>;

// The page arguments of one call, decoded by the declaration; looked up by their declared names.
class CallArgs {
 public:
  // The settings argument with the members the page's object named (by field number 1..31).
  struct SettingsArgument {
    settings::Settings record;
    std::bitset<32> given;
    bool taken = false;
  };
  using Value = std::variant<std::monostate, std::string, bool, util::SecretString,
                             std::unique_ptr<SettingsArgument>>;
  CallArgs(const CommandSpec& spec, std::vector<Value> values);

  const std::string& text(std::string_view name) const;
  // Null when the optional argument was absent or null.
  const std::string* optional_text(std::string_view name) const;
  bool flag(std::string_view name) const;
  const util::SecretString& secret(std::string_view name) const;
  // Moves the decoded settings record out; a second take fails.
  settings::Settings take_settings(std::string_view name);
  // Whether the page's settings object gave the member (by its field number); still answers after
  // the record was taken.
  bool settings_member_given(std::string_view name, int field) const;
  // Whether an optional settings argument was given (not absent, not null).
  bool has_settings(std::string_view name) const;

 private:
  std::size_t index_of(std::string_view name) const;
  const Value& at(std::string_view name) const;
  const CommandSpec* spec_;
  std::vector<Value> values_;
};

namespace detail {
template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<util::Result<T>> : std::true_type {};
}  // namespace detail

// One running command. Asking for an injected argument the command does not declare, or running
// a worker under a name it does not declare, is a programming error (std::logic_error), which the
// dispatcher answers as "{command} worker failed: ...".
class CommandCall {
 public:
  CommandCall(const CommandSpec& spec, core::AppHandle& app, const std::string& window,
              CallArgs& args)
      : spec_(spec), app_(app), window_(window), args_(args) {}

  const CommandSpec& spec() const { return spec_; }
  CallArgs& args() const { return args_; }
  // The injected `appHandle`.
  core::AppHandle& app() const;
  // The injected `window`: the label of the window that hosts the calling page.
  const std::string& window() const;
  // What start-up registered for the bodies (the shell services, the pipeline's clipboard and audio
  // services), whatever the command's injected argument is.
  core::AppHandle& handle() const { return app_; }

  // Hands one job to the blocking pool and awaits it. A job that returns a Result gives that
  // Result; a job that dies gives "{worker} worker failed: {reason}".
  template <typename F>
  auto run_worker(std::string_view worker, F&& job) const {
    using R = std::invoke_result_t<std::decay_t<F>>;
    if (!spec_.declares_worker(worker)) {
      throw std::logic_error("worker " + std::string(worker) + " is not declared for command " +
                             std::string(spec_.name));
    }
    auto outcome = app_.runtime().spawn_blocking(std::string(worker), std::forward<F>(job)).wait();
    if constexpr (detail::IsResult<R>::value) {
      if (!outcome) return R(util::fail(outcome.error()));
      return std::move(outcome).value();
    } else {
      return outcome;
    }
  }

 private:
  const CommandSpec& spec_;
  core::AppHandle& app_;
  const std::string& window_;
  CallArgs& args_;
};

}  // namespace kelo::commands
