// The dispatcher behind the permission check: argument decoding by the declarations, where bodies
// run, answers (once, in declaration order), worker failures under their declared names.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "command_harness.h"
#include "commands/argument_decoding.h"
#include "core/app_handle.h"

using namespace kelo;
using namespace kelo::commands;
using kelo::testing::Answered;
using kelo::testing::CommandHarness;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Bodies that answer what they decoded.
void bind_echo_bodies(CommandTable& table) {
  table.bind("copy_to_clipboard", [](CommandCall& call) {
    return CommandResult(Answer::of({{"text", call.args().text("text")}}));
  });
  // The session pointer is null when the page gave no value, and the body turns that into a JSON
  // null. An empty session is still a value and comes back as "", so the cases can tell the two
  // apart.
  table.bind("log_frontend_event", [](CommandCall& call) {
    const CallArgs& args = call.args();
    const std::string* session = args.optional_text("session");
    return CommandResult(Answer::of({{"level", args.text("level")},
                                     {"tag", args.text("tag")},
                                     {"session", session ? ordered_json(*session) : nullptr},
                                     {"message", args.text("message")}}));
  });
  table.bind("download_gpu_binaries", [](CommandCall& call) {
    return CommandResult(Answer::of({{"provider", call.args().text("provider")},
                                     {"accepted", call.args().flag("acceptedNvidiaTerms")}}));
  });
  // One field is enough to show that the page's object became a Settings value, without tying the
  // test to the other fields.
  table.bind("set_settings", [](CommandCall& call) {
    settings::Settings settings = call.args().take_settings("settings");
    return CommandResult(Answer::of({{"hotkey", settings.hotkey}}));
  });
  // Only the length of the key is answered: "abc" gives 3.
  table.bind("set_provider_key", [](CommandCall& call) {
    return CommandResult(Answer::of({{"provider", call.args().text("provider")},
                                     {"length", call.args().secret("key").size()}}));
  });
  // The call is left unnamed because this command declares no page arguments, so its answer is the
  // same whatever the page sends.
  table.bind("get_engine_health", [](CommandCall&) {
    return CommandResult(Answer::of(
        {{"engine", "whisper"}, {"running", false}, {"provider", nullptr}, {"port", nullptr}}));
  });
}

// Puts together the full refusal text that the page receives. The cases compare it whole, so a
// change of wording in the decoder shows up here.
std::string invalid(const std::string& arg, const std::string& command, const std::string& why) {
  return "invalid args `" + arg + "` for command `" + command + "`: " + why;
}
// The names appear twice, once from the wrapper and once from the reason: "invalid args `text` for
// command `copy_to_clipboard`: command copy_to_clipboard missing required key text".
std::string missing(const std::string& arg, const std::string& command) {
  return invalid(arg, command, "command " + command + " missing required key " + arg);
}
// For a call whose payload is raw bytes. The cases expect it for the first declared argument, even
// when usable JSON arguments come along.
std::string bytes(const std::string& arg, const std::string& command) {
  return invalid(arg, command,
                 "command " + command + " expected a value for key " + arg +
                     " but the IPC call used a bytes payload");
}

// A latch that a test opens once.
struct Latch {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  // The flag is set under the mutex, so a waiter cannot check it, miss the change and then sleep
  // through the notification. Notifying after the unlock lets the woken thread take the mutex at
  // once.
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  // Returns false when the limit passes, so a broken test fails instead of hanging. The predicate
  // makes it return at once if the latch was opened earlier, and ignores spurious wakeups.
  bool wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return open; });
  }
};

}  // namespace

// Sends each payload through the harness to the echo bodies and compares the whole answer: the
// decoded values on success, the refusal text otherwise.
TEST(Dispatcher, DecodingTable) {
  CommandHarness harness;
  bind_echo_bodies(harness.table);
  struct Case {
    std::string command;
    json args;
    bool bytes_payload;
    bool ok;
    // The JSON text of the answer when ok is true, the error text when it is false.
    std::string text;
  };
  const std::string cc = "copy_to_clipboard", log = "log_frontend_event",
                    gpu = "download_gpu_binaries", set = "set_settings", key = "set_provider_key";
  // Brace lists of pairs become JSON objects here, so arrays are spelled with json::array. Keys
  // match by exact case: "Text" beside "text" is ignored like any extra key, and "TEXT" alone
  // leaves "text" missing. A payload that is null, an array or a bare string has no keys, so it
  // too reports a missing key and not a wrong type.
  const Case cases[] = {
      {cc, {{"text", "hi"}}, false, true, R"({"text":"hi"})"},
      {cc, {{"text", "hi"}, {"extra", 1}, {"Text", 2}}, false, true, R"({"text":"hi"})"},
      {cc, json::object(), false, false, missing("text", cc)},
      {cc, {{"TEXT", "hi"}}, false, false, missing("text", cc)},
      {cc,
       {{"text", nullptr}},
       false,
       false,
       invalid("text", cc, "invalid type: null, expected a string")},
      {cc,
       {{"text", 5}},
       false,
       false,
       invalid("text", cc, "invalid type: integer, expected a string")},
      {cc,
       {{"text", 2.5}},
       false,
       false,
       invalid("text", cc, "invalid type: floating point, expected a string")},
      {cc,
       {{"text", true}},
       false,
       false,
       invalid("text", cc, "invalid type: boolean, expected a string")},
      {cc,
       {{"text", json::array({"hi"})}},
       false,
       false,
       invalid("text", cc, "invalid type: sequence, expected a string")},
      {cc,
       {{"text", {{"a", "hi"}}}},
       false,
       false,
       invalid("text", cc, "invalid type: map, expected a string")},
      {cc, json(nullptr), false, false, missing("text", cc)},
      {cc, json::array({"hi"}), false, false, missing("text", cc)},
      {cc, json("hi"), false, false, missing("text", cc)},
      {cc, json::object(), true, false, bytes("text", cc)},
      {cc, {{"text", "hi"}}, true, false, bytes("text", cc)},
      // The optional session: absent or null give no value; anything else must be text.
      {log,
       {{"level", "warn"}, {"tag", "UI"}, {"message", "m"}},
       false,
       true,
       R"({"level":"warn","tag":"UI","session":null,"message":"m"})"},
      {log,
       {{"level", "warn"}, {"tag", "UI"}, {"session", nullptr}, {"message", "m"}},
       false,
       true,
       R"({"level":"warn","tag":"UI","session":null,"message":"m"})"},
      {log,
       {{"level", "warn"}, {"tag", "UI"}, {"session", ""}, {"message", "m"}},
       false,
       true,
       R"({"level":"warn","tag":"UI","session":"","message":"m"})"},
      {log,
       {{"level", "warn"}, {"tag", "UI"}, {"session", 7}, {"message", "m"}},
       false,
       false,
       invalid("session", log, "invalid type: integer, expected a string")},
      // The first failing argument in signature order decides.
      {log,
       {{"message", 1}, {"tag", nullptr}, {"level", false}},
       false,
       false,
       invalid("level", log, "invalid type: boolean, expected a string")},
      {log, {{"level", "x"}, {"message", 1}}, false, false, missing("tag", log)},
      {log,
       {{"level", "x"}, {"tag", "t"}, {"session", 1}},
       false,
       false,
       invalid("session", log, "invalid type: integer, expected a string")},
      {log,
       {{"level", "x"}, {"tag", "t"}, {"session", "s"}},
       false,
       false,
       missing("message", log)},
      {log, json::object(), true, false, bytes("level", log)},
      {gpu,
       {{"provider", "cuda"}, {"acceptedNvidiaTerms", true}},
       false,
       true,
       R"({"provider":"cuda","accepted":true})"},
      {gpu, {{"provider", "cuda"}}, false, false, missing("acceptedNvidiaTerms", gpu)},
      {gpu,
       {{"provider", "cuda"}, {"acceptedNvidiaTerms", "yes"}},
       false,
       false,
       invalid("acceptedNvidiaTerms", gpu, "invalid type: string, expected a boolean")},
      {gpu,
       {{"provider", "cuda"}, {"acceptedNvidiaTerms", nullptr}},
       false,
       false,
       invalid("acceptedNvidiaTerms", gpu, "invalid type: null, expected a boolean")},
      {gpu,
       {{"provider", 1}, {"acceptedNvidiaTerms", 1}},
       false,
       false,
       invalid("provider", gpu, "invalid type: integer, expected a string")},
      {set, {{"settings", {{"hotkey", "Ctrl+K"}}}}, false, true, R"({"hotkey":"Ctrl+K"})"},
      {set, json::object(), false, false, missing("settings", set)},
      {set,
       {{"settings", 5}},
       false,
       false,
       invalid("settings", set, "invalid type: integer, expected struct Settings")},
      {set,
       {{"settings", {{"autostart", 1}}}},
       false,
       false,
       invalid("settings", set, "invalid type: integer, expected a boolean")},
      {key,
       {{"provider", "groq"}, {"key", "abc"}},
       false,
       true,
       R"({"provider":"groq","length":3})"},
      {key, json::object(), true, false, bytes("provider", key)},
      // No page arguments: members and even raw bytes are ignored.
      {"get_engine_health",
       {{"x", 1}},
       false,
       true,
       R"({"engine":"whisper","running":false,"provider":null,"port":null})"},
      {"get_engine_health", json::object(), true, true,
       R"({"engine":"whisper","running":false,"provider":null,"port":null})"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all of them share the checks below.
    SCOPED_TRACE(c.command + " " + c.args.dump() + (c.bytes_payload ? " bytes" : ""));
    auto answered = harness.dispatch(c.command, c.args, c.bytes_payload);
    // No value would mean that the dispatcher did not take the command, and the lines below read
    // the answer.
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->ok, c.ok);
    EXPECT_EQ(answered->text, c.text);
    // Refusals made while decoding must also answer exactly once.
    EXPECT_EQ(answered->answers, 1);
  }
}

// Calls the decoder directly, because the test has to look at the argument object after decoding.
TEST(Dispatcher, SecretArgumentsLeaveNoCopyInTheArguments) {
  const CommandSpec* spec = find_declared_command("set_provider_key");
  ASSERT_NE(spec, nullptr);
  // The object is not const, as decoding takes the key out of it. The key is longer than the few
  // characters a std::string usually keeps inside itself, so its text has storage of its own.
  json args = {{"provider", "openai"}, {"key", "sk-a-fairly-long-key-beyond-any-short-buffer"}};
  auto decoded = decode_call_args(*spec, args, false);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->secret("key").str(), "sk-a-fairly-long-key-beyond-any-short-buffer");
  // The member is still there but its text is gone; the decoded secret checked above has it.
  EXPECT_EQ(args["key"], "");
  // A secret cannot be read as ordinary text, so a body cannot pick it up as a plain string by
  // mistake. A name the command does not declare is refused the same way.
  EXPECT_THROW((void)decoded->text("key"), std::logic_error);
  EXPECT_THROW((void)decoded->text("nothing"), std::logic_error);
}

TEST(Dispatcher, UnboundAndUndeclaredNamesAreNotHandled) {
  CommandHarness harness;
  bind_echo_bodies(harness.table);
  // The first two names are declared but have no body here, the next three are not declared, and
  // the last two differ from a bound name by a trailing blank or a capital. In each case dispatch
  // reports that it did not take the call and gives no error answer.
  for (const std::string name : {"get_settings", "relaunch_app", "check_for_update", "echo", "",
                                 "copy_to_clipboard ", "Copy_to_clipboard"}) {
    EXPECT_FALSE(harness.dispatch(name, json::object()).has_value()) << name;
  }
  // The text has its own function because dispatch does not answer such calls itself; the checked
  // path below ends in the same words.
  EXPECT_EQ(command_not_found_text("get_settings"), "Command get_settings not found");
  // Granted but without a body: the checked path answers "not found".
  Answered answered = harness.checked("get_settings", json::object());
  EXPECT_FALSE(answered.ok);
  EXPECT_EQ(answered.text, "Command get_settings not found");
}

// Holds one runtime command in the middle of its body and shows that an event-loop command is
// still answered meanwhile.
TEST(Dispatcher, WhereBodiesRun) {
  CommandHarness harness;
  // The test's own thread calls dispatch and so plays the event loop.
  const auto caller = std::this_thread::get_id();
  // The bodies write these from the threads they run on. The runtime one is read only after the
  // future has delivered the answer, which orders the write before the read.
  std::thread::id event_loop_thread, runtime_thread;
  // One latch for each direction: started tells the test that the body is running, held keeps the
  // body from finishing.
  Latch held, started;
  harness.table.bind("stop_mic_meter", [&](CommandCall&) {
    event_loop_thread = std::this_thread::get_id();
    return CommandResult(Answer::null());
  });
  harness.table.bind("get_history", [&](CommandCall&) {
    runtime_thread = std::this_thread::get_id();
    // Signals before waiting; the other way round, test and body would wait for each other until
    // the limit.
    started.release();
    // The result is not used: after the limit the body goes on and answers, so the runtime thread
    // is not blocked for good.
    held.wait();
    return CommandResult(Answer::of(ordered_json::array()));
  });

  // An event-loop command has answered before dispatch returns, on the calling thread.
  auto inline_answer = std::make_shared<Answered>();
  // Built by hand, not through the harness, so that the answer can be examined the moment
  // dispatch_invoke returns.
  Invocation stop{"stop_mic_meter", json::object(), false, "main",
                  Responder([inline_answer](bool ok, std::string text) {
                    *inline_answer = Answered{ok, std::move(text), 1};
                  })};
  EXPECT_TRUE(dispatch_invoke(harness.table, harness.app(), std::move(stop)));
  // The responder writes this 1, so it has already run by now.
  EXPECT_EQ(inline_answer->answers, 1);
  EXPECT_EQ(inline_answer->text, "null");
  EXPECT_EQ(event_loop_thread, caller);

  // A runtime command is taken at once and answers later from a runtime thread, while event-loop
  // commands go on being answered.
  std::promise<std::string> history;
  // The promise is captured by reference and must outlive the call. A second answer would make
  // set_value throw, as a promise takes one value.
  Invocation get{"get_history", json::object(), false, "main",
                 Responder([&](bool, std::string text) { history.set_value(std::move(text)); })};
  // True means that the call was taken, not that it was answered: the body cannot finish before
  // held is released.
  EXPECT_TRUE(dispatch_invoke(harness.table, harness.app(), std::move(get)));
  // Without this wait the next command might be answered before get_history had begun, and the
  // test would prove nothing about the two overlapping.
  ASSERT_TRUE(started.wait());
  auto again = harness.dispatch("stop_mic_meter", json::object());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->text, "null");
  // Must come after the second stop_mic_meter answer, or get_history might be over by then.
  held.release();
  auto future = history.get_future();
  // Waits with a limit first, because get alone would block for ever if no answer came.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(future.get(), "[]");
  EXPECT_NE(runtime_thread, caller);
}

// Separates the kinds of failure by their text: a worker that throws is named by its worker name,
// a worker that returns an error passes it on unchanged, and an exception that leaves the body is
// named by the command.
TEST(Dispatcher, FailuresOfBodiesAndWorkers) {
  CommandHarness harness;
  // The return type is written out because the two returns have different types. The worker's
  // exception does not unwind the body: run_worker hands it back as an error, which the body
  // passes on.
  harness.table.bind("get_history", [](CommandCall& call) -> CommandResult {
    auto entries = call.run_worker("History load", []() -> util::Result<std::string> {
      throw std::runtime_error("history file vanished");
    });
    if (!entries) return util::fail(entries.error());
    // The worker's string is already JSON, so it is passed on as written and not quoted again.
    return Answer::written(*entries);
  });
  // The worker reports its own error without throwing, so the page gets "disk full" with no
  // prefix.
  harness.table.bind("clear_history", [](CommandCall& call) -> CommandResult {
    auto done =
        call.run_worker("History clear", [] { return util::Status(util::fail("disk full")); });
    if (!done) return util::fail(done.error());
    return Answer::null();
  });
  // A worker may return a plain value; run_worker still gives something to test for failure, and 7
  // comes out as the JSON text "7".
  harness.table.bind("get_settings", [](CommandCall& call) -> CommandResult {
    auto value = call.run_worker("Settings load", [] { return 7; });
    if (!value) return util::fail(value.error());
    return Answer::of(*value);
  });
  // A worker under a name the command does not declare, an injected argument it is not given, an
  // exception out of the body after an answer: programming errors, answered once.
  harness.table.bind("get_diagnostic_report", [](CommandCall& call) -> CommandResult {
    // The declared worker of this command is "Diagnostic report". The wrong name makes run_worker
    // throw, so the unchecked use of the result on the next line is not reached.
    auto report = call.run_worker("Report", [] { return std::string("r"); });
    return Answer::string(*report);
  });
  // This command is declared with nothing injected, so asking for the app throws.
  harness.table.bind("copy_to_clipboard", [](CommandCall& call) -> CommandResult {
    (void)call.app();
    return Answer::null();
  });
  // The counterpart that succeeds: close_window is declared with the window, and gets "main", the
  // window the harness uses when none is named.
  harness.table.bind("close_window", [](CommandCall& call) -> CommandResult {
    return Answer::string(call.window());
  });
  harness.table.bind("cancel_gpu_download", [](CommandCall&) -> CommandResult {
    throw std::runtime_error("registry gone");
  });
  // An int is not a std::exception and has no message, so the answer says "unknown exception".
  harness.table.bind("get_downloaded_models", [](CommandCall&) -> CommandResult { throw 42; });

  struct Case {
    std::string command;
    json args;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"get_history", json::object(), false, "History load worker failed: history file vanished"},
      {"clear_history", json::object(), false, "disk full"},
      {"get_settings", json::object(), true, "7"},
      {"get_diagnostic_report", json::object(), false,
       "get_diagnostic_report worker failed: worker Report is not declared for command "
       "get_diagnostic_report"},
      {"copy_to_clipboard",
       {{"text", "x"}},
       false,
       "copy_to_clipboard worker failed: command copy_to_clipboard is not given appHandle"},
      {"close_window", json::object(), true, R"("main")"},
      {"cancel_gpu_download",
       {{"provider", "cuda"}},
       false,
       "cancel_gpu_download worker failed: registry gone"},
      {"get_downloaded_models", json::object(), false,
       "get_downloaded_models worker failed: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto answered = harness.dispatch(c.command, c.args);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->ok, c.ok);
    EXPECT_EQ(answered->text, c.text);
    // A failure must neither leave the page without an answer nor give it two.
    EXPECT_EQ(answered->answers, 1);
  }
}

// The first answer wins. The later reject and resolve are dropped without an error, so the counter
// stays at 1.
TEST(Dispatcher, OneAnswerPerCall) {
  std::atomic<int> answers{0};
  Responder responder([&](bool, std::string) { ++answers; });
  responder.resolve(Answer::null());
  responder.reject("again");
  responder.resolve(Answer::boolean(true));
  EXPECT_EQ(answers.load(), 1);
}

TEST(Dispatcher, AnswersAndEventsKeepDeclarationOrder) {
  EXPECT_EQ(Answer::null().json_text(), "null");
  EXPECT_EQ(Answer::boolean(false).json_text(), "false");
  // Text is escaped as JSON: the inner quotes and the line break come out as backslash sequences.
  EXPECT_EQ(Answer::string("a \"b\"\n").json_text(), R"("a \"b\"\n")");
  // Text that is already JSON keeps its key order, z before a.
  EXPECT_EQ(Answer::written(R"({"z":1,"a":2})").json_text(), R"({"z":1,"a":2})");
  EXPECT_EQ(Answer::of({{"current_version", "1.0.10"}, {"version", "1.2.0"}}).json_text(),
            R"({"current_version":"1.0.10","version":"1.2.0"})");
  // Order must hold at each level. A plain nlohmann::json sorts its keys and would put alpha
  // before zeta and b before y.
  EXPECT_EQ(Answer::of({{"zeta", 1}, {"alpha", {{"y", 1}, {"b", 2}}}}).json_text(),
            R"({"zeta":1,"alpha":{"y":1,"b":2}})");

  // One emit reaches both a native listener and the window emitter, and the shared list records
  // who came first.
  core::EventBus bus;
  std::vector<std::string> seen;
  // The listener gets a plain json, which has lost the order of the keys, so it looks a member up
  // by name.
  bus.listen("model-download-progress",
             [&](const json& payload) { seen.push_back("native " + payload["model"].dump()); });
  // The emitter gets the ordered form, so dumping it shows the order in which the fields were
  // written.
  bus.set_window_emitter([&](const std::string& event, const ordered_json& payload) {
    seen.push_back(event + " " + payload.dump());
  });
  bus.emit("model-download-progress", ordered_json{{"model", "base"},
                                                   {"downloaded", 10},
                                                   {"total", 100},
                                                   {"percentage", 10.0},
                                                   {"done", false},
                                                   {"status", nullptr}});
  // The native listener runs before the window. The percentage keeps its ".0" because it is a
  // floating-point value, while downloaded stays 10.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(native "base")",
                      R"(model-download-progress {"model":"base","downloaded":10,"total":100,)"
                      R"("percentage":10.0,"done":false,"status":null})"}));
}
