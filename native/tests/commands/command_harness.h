// Runs commands through the dispatcher or the whole checked path and waits for their one answer.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "commands/checked_invoke.h"
#include "commands/dispatcher.h"
#include "manifest/permissions.h"

namespace kelo::testing {

struct Answered {
  bool ok = false;
  std::string text;
  int answers = 0;  // how many times the sink was called
};

// Holds a whole app for one test: the table, the app handle on its own runtime, and the built
// permission model. Fill `table` before sending a command, since both paths look commands up in
// it.
class CommandHarness {
 public:
  explicit CommandHarness(util::RuntimeOptions runtime = {})
      : runtime_(std::make_shared<util::Runtime>(std::move(runtime))),
        app_(runtime_),
        permissions_(manifest::build_permission_model()) {}

  commands::CommandTable table;

  core::AppHandle& app() { return app_; }
  const manifest::PermissionModel& permissions() const { return permissions_; }

  // Through the dispatcher alone; nothing when no bound command took the call.
  std::optional<Answered> dispatch(const std::string& command, nlohmann::json args,
                                   bool bytes_payload = false, const std::string& window = "main") {
    auto sink = make_sink();
    commands::Invocation invocation{command, std::move(args), bytes_payload, window,
                                    commands::Responder(sink.reply)};
    // Nothing will answer an unbound command, so this returns at once instead of sitting out the
    // 20 s wait.
    if (!commands::dispatch_invoke(table, app_, std::move(invocation))) return std::nullopt;
    return sink.wait();
  }

  // Through the permission check, then the dispatcher, as a page's call goes.
  Answered checked(const std::string& command, nlohmann::json args,
                   const std::string& window = "main",
                   const std::string& origin = std::string(manifest::kAppOrigin),
                   bool bytes_payload = false) {
    auto sink = make_sink();
    platform::PageInvocation invocation{window, origin, command, std::move(args), bytes_payload};
    commands::checked_invoke(permissions_, table, app_, std::move(invocation), sink.reply);
    return sink.wait();
  }

 private:
  // The promise and the counter are shared with the reply closure, so an answer that arrives after
  // `wait` has given up still lands in live memory.
  struct Sink {
    std::shared_ptr<std::promise<Answered>> promise;
    std::shared_ptr<std::atomic<int>> answers;
    platform::InvokeReply reply;
    // Call it once per sink: a promise hands out its future a single time and throws on the second
    // request.
    Answered wait() {
      auto future = promise->get_future();
      if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        return Answered{false, "no answer within 20 s", 0};
      }
      Answered answered = future.get();
      // Read again here because the stored value always says 1. A second answer that came in
      // before this point shows as 2; a later one goes unnoticed.
      answered.answers = answers->load();
      return answered;
    }
  };
  Sink make_sink() {
    Sink sink;
    sink.promise = std::make_shared<std::promise<Answered>>();
    sink.answers = std::make_shared<std::atomic<int>>(0);
    sink.reply = [promise = sink.promise, answers = sink.answers](bool ok, std::string text) {
      // Setting a promise twice throws, so only the first call fills it and later ones just raise
      // the count.
      if (++*answers == 1) promise->set_value(Answered{ok, std::move(text), 1});
    };
    return sink;
  }

  // Stays above `app_`, which is built from it: members are initialised in the order of
  // declaration.
  std::shared_ptr<util::Runtime> runtime_;
  core::AppHandle app_;
  manifest::PermissionModel permissions_;
};

}  // namespace kelo::testing
