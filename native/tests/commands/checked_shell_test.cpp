// The checked path in the real GTK/WebKitGTK shell under the test X server: test pages in `main`
// and `overlay` call commands through the bridge, the grants of the real context decide, bodies
// bound for the test answer; the views refuse to leave the program's origin.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include "commands/checked_invoke.h"
#include "manifest/app_context.h"
#include "manifest/embedded_assets.h"
#include "manifest/page_bridge.h"
#include "platform/shell.h"
#include "support/brotli_pack.h"
#include "support/stub_http_server.h"

using namespace kelo;
using namespace kelo::commands;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The probe is a separate script fetched by path, so loading it also goes through the page table
// set up in the test.
const char* kMainHtml = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<script src="/main-probe.js"></script></body></html>)";
const char* kOverlayHtml = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<script src="/overlay-probe.js"></script></body></html>)";

// Calls named "__test_*" go to the test itself, outside the product's path.
const char* kCommon = R"JS(
const k = window.kelo;
const report = (what, value) => k.invoke('__test_report', {what, value});
const attempt = async (name, args) => {
  try { return {ok: await k.invoke(name, args)}; } catch (e) { return {err: e}; }
};
)JS";

// The steps run strictly one after another, since each report is awaited. The refusals are counted
// in the same order: location change 1, link click 2, window.open 3, blank-target link 4. Each
// wait asks for the running total, so a step starts only after the native side has seen the one
// before. The last report, "after-navigation", marks this page as done.
const char* kMainProbe = R"JS((async () => {
  const granted = await attempt('get_settings');
  await report('granted', {answer: granted, keys: granted.ok ? Object.keys(granted.ok) : null});
  await report('overlay-only', await attempt('hide_overlay_window'));
  await report('no-body', await attempt('clear_history'));
  await report('manifest-only', await attempt('check_for_update'));
  await report('case-variant', await attempt('Get_settings'));
  await report('emit', await attempt('plugin:event|emit', {event: 'settings-changed'}));
  await report('bytes', await attempt('set_provider_key', new Uint8Array([1, 2, 3])));
  await report('buffer', await attempt('set_provider_key', new ArrayBuffer(4)));

  // A runtime command held in its body does not hold up an event-loop command.
  const held = attempt('get_history');
  await k.invoke('__test_wait_held');
  await report('event-loop-while-held', await attempt('get_engine_health'));
  await k.invoke('__test_release_held');
  await report('held', await held);

  // Every way out of the program's origin is refused; the page stays and keeps running.
  const target = await k.invoke('__test_stub_url');
  let refused = 0;
  const expectRefusal = () => k.invoke('__test_wait_refusals', {count: ++refused});
  location.href = target + '/navigate';
  await expectRefusal();
  const link = document.createElement('a');
  link.href = target + '/link';
  document.body.appendChild(link);
  link.click();
  await expectRefusal();
  // New windows need a user gesture; the native side's script delivering an event carries one.
  const blank = document.createElement('a');
  blank.href = target + '/new-window-link';
  blank.target = '_blank';
  document.body.appendChild(blank);
  let popup;
  await k.listen('test-open-window', () => { popup = window.open(target + '/popup'); });
  await k.listen('test-open-blank', () => blank.click());
  await k.invoke('__test_emit', {event: 'test-open-window'});
  await expectRefusal();
  await k.invoke('__test_emit', {event: 'test-open-blank'});
  await expectRefusal();
  await report('after-navigation', {href: location.href, popup: popup === null});
})();)JS";

// The mirror image of the main page: here the settings are refused and the hide is allowed.
// "overlay-hide" must stay the last report, because the test takes it as the sign that this page
// is done.
const char* kOverlayProbe = R"JS((async () => {
  await report('overlay-get-settings', await attempt('get_settings'));
  await report('overlay-hide', await attempt('hide_overlay_window'));
})();)JS";

// Opens once; waits are bounded so a broken run fails instead of hanging.
struct Latch {
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by the mutex and never set back, so a wait that begins after the release returns at
  // once.
  bool open = false;
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  // Returns false when 30 seconds pass without a release. The predicate covers both an early
  // release and spurious wake-ups.
  bool wait() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
  }
};

}  // namespace

// The handlers are set up first, then the pages drive everything while the shell's loop runs, and
// the collected reports are checked after the loop has ended.
TEST(CheckedShell, GrantsBodiesAndNavigation) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";

  // A real server stands behind the refused addresses, so a navigation that got through would show
  // up in its request count.
  kelo::testing::StubHttpServer stub(
      [](const kelo::testing::RecordedRequest&, httplib::Response& res) {
        res.set_content("<p>elsewhere</p>", "text/html");
      });

  const std::string bridge(manifest::kPageBridgeScript);
  // The order matches the indexes used below: main page, overlay page, main probe, overlay probe.
  // The common part is put in front of both probes, because they use its k, report and attempt.
  std::vector<std::string> storage = {
      kelo::testing::brotli_pack(kMainHtml), kelo::testing::brotli_pack(kOverlayHtml),
      kelo::testing::brotli_pack(std::string(kCommon) + kMainProbe),
      kelo::testing::brotli_pack(std::string(kCommon) + kOverlayProbe)};
  // The context is built with an empty page table, and then just its page files and script hashes
  // are replaced; windows, permissions and the content security policy stay as built.
  manifest::AppContext context = manifest::build_app_context(manifest::PageTable{});
  context.pages.files = {{"/index.html", storage[0]},
                         {"/overlay.html", storage[1]},
                         {"/main-probe.js", storage[2]},
                         {"/overlay-probe.js", storage[3]}};
  // Hashed from the same string that is passed as the page script below; a hash of any other text
  // would not match the injected bridge.
  context.pages.global_script_hashes = {manifest::script_hash_source(bridge)};

  // Declared before the runtime, whose end waits for the jobs that use them.
  Latch held_started, held_release;
  std::atomic<int> hide_calls{0};
  std::string hide_window;
  auto runtime = std::make_shared<util::Runtime>();
  core::AppHandle app(runtime);
  // The handlers are built before the shell exists, so they capture this variable by reference; it
  // is filled in before the loop starts.
  platform::DesktopShell* shell_ptr = nullptr;

  // Test bodies bound to declared names; clear_history stays without a body.
  CommandTable table;
  // The keys are deliberately not in alphabetical order, so that the page can tell declaration
  // order from sorted order.
  table.bind("get_settings", [](CommandCall&) {
    return CommandResult(Answer::of({{"zeta", 1}, {"alpha", 2}, {"mid", 3}}));
  });
  table.bind("hide_overlay_window", [&](CommandCall& call) {
    hide_window = call.window();
    ++hide_calls;
    return CommandResult(Answer::null());
  });
  // Signals that the body is running, then blocks until the page asks for the release. The page
  // calls the engine health command in between.
  table.bind("get_history", [&](CommandCall&) {
    held_started.release();
    held_release.wait();
    return CommandResult(Answer::of(ordered_json::array({"entry"})));
  });
  table.bind("get_engine_health", [](CommandCall&) {
    return CommandResult(Answer::of(
        {{"engine", "whisper"}, {"running", false}, {"provider", nullptr}, {"port", nullptr}}));
  });
  // This body ignores its arguments and answers null, so the error expected for a bytes payload
  // has to arise before the body is reached.
  table.bind("set_provider_key", [](CommandCall&) { return CommandResult(Answer::null()); });

  // What the pages report, by window; the UI thread is the only one touching these.
  std::map<std::string, std::map<std::string, json>> reports;
  int refusals = 0;
  std::vector<std::pair<int, platform::InvokeReply>> waiting_for_refusals;
  // The two pages finish in no fixed order, so both last reports must be in before the loop may
  // end.
  auto finished = [&] {
    return reports["main"].count("after-navigation") == 1 &&
           reports["overlay"].count("overlay-hide") == 1;
  };

  auto checked = checked_invoke_handler(context.permissions, table, app);
  platform::ShellOptions options;
  options.page_scripts = {bridge};
  options.pages = [&context](std::string_view path) {
    return manifest::serve_page(context.pages, context.content_security_policy, path);
  };
  // Answers the waiters whose count has been reached and leaves the others: at the second refusal
  // a wait for 2 is answered, a wait for 3 stays. The iterator is taken from erase, since the old
  // one is invalid after it.
  options.on_navigation_refused = [&](const std::string&) {
    ++refusals;
    for (auto it = waiting_for_refusals.begin(); it != waiting_for_refusals.end();) {
      if (refusals >= it->first) {
        it->second(true, "null");
        it = waiting_for_refusals.erase(it);
      } else {
        ++it;
      }
    }
  };
  options.invoke = [&](platform::PageInvocation invocation, platform::InvokeReply reply) {
    const std::string& command = invocation.command;
    if (command.rfind("__test_", 0) != 0) {
      // The name above refers into the invocation, so it must not be read once the invocation has
      // been moved; the return follows directly.
      checked(std::move(invocation), std::move(reply));
      return;
    }
    if (command == "__test_report") {
      reports[invocation.window][invocation.args.value("what", "")] =
          invocation.args.value("value", json());
      reply(true, "null");
      // This is the one place that ends the loop with code 0; the timer ends it with 99.
      if (finished()) shell_ptr->request_exit(0);
    } else if (command == "__test_wait_held") {
      // Answered from a runtime thread once the held body runs.
      auto job = runtime->spawn("wait-held", [&held_started, reply] {
        // When the wait runs out no reply is sent, so the page stops at this step and the overall
        // timer fails the run.
        if (held_started.wait()) reply(true, "null");
      });
      (void)job;
    } else if (command == "__test_release_held") {
      held_release.release();
      reply(true, "null");
    } else if (command == "__test_emit") {
      shell_ptr->emit_to_pages(invocation.args.value("event", ""), "null");
      reply(true, "null");
    } else if (command == "__test_stub_url") {
      reply(true, json(stub.base_url()).dump());
    } else if (command == "__test_wait_refusals") {
      const int count = invocation.args.value("count", 0);
      // The refusal and the page's question can arrive in either order. If the count is already
      // reached the reply goes out at once, otherwise it is parked for the refusal handler.
      if (refusals >= count) {
        reply(true, "null");
      } else {
        waiting_for_refusals.emplace_back(count, std::move(reply));
      }
    } else {
      reply(false, "unknown test call");
    }
  };

  // Laid out like the arguments of main, with writable text and a closing null pointer, because
  // the shell receives pointers to both argc and argv.
  int argc = 1;
  char name[] = "checked_shell_test";
  char* args[] = {name, nullptr};
  char** argv = args;
  auto shell = platform::create_desktop_shell(platform::RawArgs{&argc, &argv}, std::move(options));
  ASSERT_TRUE(shell.ok()) << shell.error();
  shell_ptr = shell->get();
  for (const auto& window : context.windows) ASSERT_TRUE((*shell)->create_window(window).ok());

  // Two cold web views and some twenty round trips, beside other tests on a loaded machine.
  auto timeout = runtime->schedule_after(std::chrono::seconds(180),
                                         [shell_ptr] { shell_ptr->request_exit(99); });
  const int code = (*shell)->run([] {});
  // The timer's job holds a plain pointer to the shell, which is destroyed before the runtime, so
  // the timer must not outlast the loop.
  timeout.cancel();
  // Both latches are opened before the first assertion that can leave the test, so a job still
  // waiting ends at once and does not use up its 30 seconds.
  held_release.release();
  held_started.release();
  // A run that timed out must stop here: the lookups with at() below throw for a report that never
  // came.
  ASSERT_EQ(code, 0) << "timed out; main reported " << json(reports["main"]).dump()
                     << ", overlay reported " << json(reports["overlay"]).dump();

  const auto& main = reports["main"];
  const auto& overlay = reports["overlay"];
  const json refused_overlay = {{"err", "Command hide_overlay_window not allowed by ACL"}};
  // This comparison ignores member order, because json sorts its keys; the order is checked
  // separately through the key list the page took.
  EXPECT_EQ(main.at("granted").at("answer"),
            json({{"ok", {{"alpha", 2}, {"mid", 3}, {"zeta", 1}}}}));
  EXPECT_EQ(main.at("granted").at("keys"), json({"zeta", "alpha", "mid"}))
      << "members arrive in declaration order";
  EXPECT_EQ(main.at("overlay-only"), refused_overlay);
  // The command passes the grants and then finds no body, which gives a different text from a
  // command the grants refuse.
  EXPECT_EQ(main.at("no-body"), json({{"err", "Command clear_history not found"}}));
  EXPECT_EQ(main.at("manifest-only"),
            json({{"err", "Command check_for_update not allowed by ACL"}}));
  EXPECT_EQ(main.at("case-variant"), json({{"err", "Command Get_settings not allowed by ACL"}}));
  EXPECT_EQ(main.at("emit"), json({{"err", "Command plugin:event|emit not allowed by ACL"}}));
  // A typed array and a plain ArrayBuffer must give the same text, which names the first argument
  // the command needs.
  const std::string bytes_text =
      "invalid args `provider` for command `set_provider_key`: command set_provider_key expected "
      "a value for key provider but the IPC call used a bytes payload";
  EXPECT_EQ(main.at("bytes"), json({{"err", bytes_text}}));
  EXPECT_EQ(main.at("buffer"), json({{"err", bytes_text}}));
  EXPECT_EQ(main.at("event-loop-while-held"), json({{"ok",
                                                     {{"engine", "whisper"},
                                                      {"running", false},
                                                      {"provider", nullptr},
                                                      {"port", nullptr}}}}));
  EXPECT_EQ(main.at("held"), json({{"ok", {"entry"}}}));
  EXPECT_EQ(main.at("after-navigation").at("href"), "kelo://localhost/index.html");
  EXPECT_EQ(main.at("after-navigation").at("popup"), true) << "window.open gave no window";
  EXPECT_EQ(refusals, 4);
  EXPECT_EQ(stub.request_count(), 0u) << "the stub saw a request";

  EXPECT_EQ(overlay.at("overlay-get-settings"),
            json({{"err", "Command get_settings not allowed by ACL"}}));
  EXPECT_EQ(overlay.at("overlay-hide"), json({{"ok", nullptr}}));
  // One call in all, from the overlay: the main window's refused attempt never reached the body.
  EXPECT_EQ(hide_calls.load(), 1);
  EXPECT_EQ(hide_window, "overlay");
}
