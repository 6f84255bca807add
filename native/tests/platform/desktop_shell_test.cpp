// The real GTK/WebKitGTK shell under the test X server: pages served from a page table under the
// policy, commands through each window's own handler, events from a worker thread.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "manifest/app_context.h"
#include "manifest/embedded_assets.h"
#include "manifest/page_bridge.h"
#include "platform/shell.h"
#include "support/brotli_pack.h"
#include "support/threads.h"

using namespace kelo;
using nlohmann::json;

namespace {

// The inline script must be blocked; had it run, it would leave an `inline-ran` report for the
// test to find. The probe's address starts with a slash so that it also loads when this page is
// served under a deeper path such as /no/such/page.
const char* kIndex = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<script>window.kelo.invoke('report', {what: 'inline-ran'});</script>
<script src="/probe.js"></script></body></html>)";

// Each step is awaited, so `listening` goes out only after `listen` has resolved, and a tick sent
// after it finds a listener. Calls expected to be rejected have their own `try`, because an
// uncaught rejection would end the script and the run would last until the timeout.
const char* kProbe = R"JS((async () => {
  const report = (what, value) => window.kelo.invoke('report', {what, value, path: location.pathname});
  const answer = await window.kelo.invoke('copy_to_clipboard', {text: '41'});
  await report('echo', answer);
  try { await window.kelo.invoke('no_such_command', {}); } catch (e) { await report('unknown', e); }
  try { await window.kelo.invoke('copy_to_clipboard', {}); } catch (e) { await report('bad-args', e); }
  try {
    localStorage.setItem('kelo_ui_lang', 'en');
    await report('storage', localStorage.getItem('kelo_ui_lang'));
  } catch (e) { await report('storage', String(e)); }
  await window.kelo.listen('tick', (event) => report('tick', event.payload));
  await report('listening', null);
})();)JS";

// One `report` call from a page. `window` comes from the shell's invocation, not from the page's
// arguments, so it shows which window's handler was used.
struct Report {
  std::string window, what, path;
  json value;
};

}  // namespace

// Two windows run the same probe, and the run ends with code 0 only after two ticks have come back
// from the pages.
TEST(DesktopShell, PagesCommandsEventsAndPolicy) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";

  // Declared ahead of the table and the shell, so the packed bytes are destroyed after both.
  std::vector<std::string> storage = {kelo::testing::brotli_pack(kIndex),
                                      kelo::testing::brotli_pack(kProbe)};
  manifest::PageTable table;
  table.files.emplace("/index.html", storage[0]);
  table.files.emplace("/probe.js", storage[1]);
  // The hash is taken from the same string that goes into `page_scripts` below; if the two texts
  // differed by one byte, the hash would no longer match the script.
  const std::string bridge(manifest::kPageBridgeScript);
  table.global_script_hashes = {manifest::script_hash_source(bridge)};

  auto runtime = std::make_shared<util::Runtime>();
  kelo::core::AppHandle app(runtime);
  // The handlers below hold these by reference, so they are declared before the shell and outlive
  // it.
  std::vector<Report> reports;
  platform::DesktopShell* shell_ptr = nullptr;
  int listening = 0, ticks = 0;

  // A declared runtime command stands in for an echo; reports go straight to the test.
  commands::CommandTable commands;
  // The added mark shows that the answer came from this handler: `41` goes in and `41!` comes
  // back. A call without `text` must fail at the lookup, which gives the `bad-args` report.
  commands.bind("copy_to_clipboard", [](commands::CommandCall& call) {
    return commands::CommandResult(
        commands::Answer::of({{"value", call.args().text("text") + "!"}}));
  });
  // Keys that a page left out become an empty string or JSON null instead of throwing.
  auto record = [&](const platform::PageInvocation& invocation) {
    const json& args = invocation.args;
    reports.push_back({invocation.window, args.value("what", ""), args.value("path", ""),
                       args.value("value", json())});
    const std::string what = args.value("what", "");
    // The emit waits for the second `listening`, since a window that is not yet listening could
    // miss the event and never report its tick. The thread needs no join here: exit is requested
    // only after both ticks, which follow this emit.
    if (what == "listening" && ++listening == 2) {
      // Events may come from any thread.
      std::thread([shell_ptr] { shell_ptr->emit_to_pages("tick", R"({"n":7})"); }).detach();
    }
    if (what == "tick" && ++ticks == 2) shell_ptr->request_exit(0);
  };

  platform::ShellOptions options;
  options.page_scripts = {bridge};
  options.pages = [&table](std::string_view path) {
    return manifest::serve_page(table, manifest::kContentSecurityPolicy, path);
  };
  // `report` is answered here because it is not in the command table. It needs a reply too, as the
  // probe awaits each report and would stop at the first one left unanswered.
  options.invoke = [&](platform::PageInvocation invocation, platform::InvokeReply reply) {
    if (invocation.command == "report") {
      record(invocation);
      reply(true, "null");
      return;
    }
    // A copy of the name, still needed for the error text after `call` has been moved into the
    // dispatcher.
    const std::string command = invocation.command;
    commands::Invocation call{command, std::move(invocation.args), invocation.bytes_payload,
                              invocation.window, commands::Responder(reply)};
    // False means that no such command is bound, so this handler must answer itself. `reply` was
    // passed to the responder as a copy source, not moved, and can still be called.
    if (!commands::dispatch_invoke(commands, app, std::move(call))) {
      reply(false, commands::command_not_found_text(command));
    }
  };
  // Built like the arguments of `main`: a writable name and a closing null pointer. The shell
  // receives the addresses of `argc` and `argv`, so both have to be variables.
  int argc = 1;
  char name[] = "desktop_shell_test";
  char* args[] = {name, nullptr};
  char** argv = args;
  auto shell = platform::create_desktop_shell(platform::RawArgs{&argc, &argv}, std::move(options));
  ASSERT_TRUE(shell.ok()) << shell.error();
  // The handlers captured the pointer by reference while it was still null; it must be set before
  // the loop runs and pages start calling.
  shell_ptr = shell->get();

  platform::WindowSpec first;
  first.label = "main";
  first.page = "index.html";
  first.visible = false;
  platform::WindowSpec second = first;
  second.label = "second";
  second.page = "no/such/page";  // unknown paths serve index.html
  ASSERT_TRUE((*shell)->create_window(first).ok());
  ASSERT_TRUE((*shell)->create_window(second).ok());
  EXPECT_FALSE((*shell)->window_visible("main"));

  // Ends a run that never completes; cancelled before the shell goes away.
  auto timeout = runtime->schedule_after(std::chrono::seconds(30),
                                         [shell_ptr] { shell_ptr->request_exit(99); });
  // Blocks until `request_exit`, whose argument becomes the result: 0 from the second tick, 99
  // from the timer.
  int code = (*shell)->run([] {});
  timeout.cancel();
  std::string seen_text;
  for (const auto& r : reports) seen_text += r.window + ":" + r.what + "=" + r.value.dump() + " ";
  ASSERT_EQ(code, 0) << "timed out; reports so far: " << seen_text;

  // A repeated report overwrites the earlier one of the same window and name. Two entries in the
  // outer map mean that both windows reported, each under its own label.
  std::map<std::string, std::map<std::string, Report>> by_window;
  for (const auto& report : reports) by_window[report.window][report.what] = report;
  ASSERT_EQ(by_window.size(), 2u);
  for (const auto& [window, seen] : by_window) {
    SCOPED_TRACE(window);
    EXPECT_EQ(seen.count("inline-ran"), 0u) << "the policy must refuse inline scripts";
    ASSERT_EQ(seen.count("echo"), 1u);
    EXPECT_EQ(seen.at("echo").value, json({{"value", "41!"}}));
    EXPECT_EQ(seen.at("unknown").value, "Command no_such_command not found");
    EXPECT_EQ(seen.at("bad-args").value,
              "invalid args `text` for command `copy_to_clipboard`: command copy_to_clipboard "
              "missing required key text");
    EXPECT_EQ(seen.at("storage").value, "en");
    EXPECT_EQ(seen.at("tick").value, json({{"n", 7}}));
  }
  EXPECT_EQ(by_window["main"]["echo"].path, "/index.html");
  // The fallback page keeps the address that was asked for; a redirect to index.html would show
  // here as another path.
  EXPECT_EQ(by_window["second"]["echo"].path, "/no/such/page");

  // Once the loop has ended, work posted from any thread never runs: not on the poster's thread,
  // not later on this one.
  std::atomic<int> ran_after_loop{0};
  // The join makes sure the post has happened before the loop's context is drained below.
  std::thread([&] { shell_ptr->post_to_ui([&] { ran_after_loop += 1; }); }).join();
  shell_ptr->post_to_ui([&] { ran_after_loop += 1; });
  shell_ptr->emit_to_pages("tick", R"({"n":8})");
  // Handles whatever is ready without blocking, so a job wrongly left in the queue would run now
  // and raise the counter.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(ran_after_loop.load(), 0);
}

// The windows share one web process and the origin's storage, kept in the folder Kelo names: a
// value one window stores, a window opened afterwards reads.
TEST(DesktopShell, WindowsShareOneWebProcessAndTheirStorage) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";

  const char* writer = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<script src="/writer.js"></script></body></html>)";
  // The value is stored before the report, so the second window cannot open ahead of it.
  const char* writer_js = R"JS(localStorage.setItem('kelo_shared_probe', 'from-main');
window.kelo.invoke('report', {what: 'wrote'});)JS";
  const char* reader = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<script src="/reader.js"></script></body></html>)";
  const char* reader_js =
      R"JS(window.kelo.invoke('report', {what: localStorage.getItem('kelo_shared_probe')});)JS";
  std::vector<std::string> storage = {
      kelo::testing::brotli_pack(writer), kelo::testing::brotli_pack(writer_js),
      kelo::testing::brotli_pack(reader), kelo::testing::brotli_pack(reader_js)};
  manifest::PageTable table;
  table.files.emplace("/index.html", storage[0]);
  table.files.emplace("/writer.js", storage[1]);
  table.files.emplace("/reader.html", storage[2]);
  table.files.emplace("/reader.js", storage[3]);
  const std::string bridge(manifest::kPageBridgeScript);
  table.global_script_hashes = {manifest::script_hash_source(bridge)};

  // `mkdtemp` replaces the X's in place, which is why this is an array and not a pointer to a
  // literal.
  char folder_template[] = "/tmp/kelo-webdata-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  // Only the parent folder exists at this point, so finding this one after the run shows that it
  // was created during it.
  const std::filesystem::path data_dir = std::filesystem::path(folder_template) / "webdata";

  auto runtime = std::make_shared<util::Runtime>();
  platform::DesktopShell* shell_ptr = nullptr;
  std::string read_back;
  // Minus one stands for "not counted yet" and cannot be mistaken for a real count.
  int web_processes = -1;

  platform::ShellOptions options;
  options.page_scripts = {bridge};
  options.web_data_dir = data_dir;
  options.pages = [&table](std::string_view path) {
    return manifest::serve_page(table, manifest::kContentSecurityPolicy, path);
  };
  options.invoke = [&](platform::PageInvocation invocation, platform::InvokeReply reply) {
    reply(true, "null");
    const std::string what = invocation.args.value("what", "");
    if (invocation.window == "main" && what == "wrote") {
      platform::WindowSpec second;
      second.label = "second";
      second.page = "reader.html";
      second.visible = false;
      // The window is created from a posted job, after this handler's scope may have ended, so
      // `second` is captured by value.
      shell_ptr->post_to_ui([&, second] { (void)shell_ptr->create_window(second); });
    } else if (invocation.window == "second") {
      read_back = what;
      // Linux keeps only 15 characters of a process name, so the 16 of WebKitWebProcess lose their
      // last `s`. The count is taken before exit is requested, while both windows are still open.
      web_processes =
          static_cast<int>(kelo::testing::child_ids_named_from("WebKitWebProces").size());
      shell_ptr->request_exit(0);
    }
  };
  int argc = 1;
  char name[] = "desktop_shell_test";
  char* args[] = {name, nullptr};
  char** argv = args;
  auto shell = platform::create_desktop_shell(platform::RawArgs{&argc, &argv}, std::move(options));
  ASSERT_TRUE(shell.ok()) << shell.error();
  shell_ptr = shell->get();
  platform::WindowSpec first;
  first.label = "main";
  first.page = "index.html";
  first.visible = false;
  ASSERT_TRUE((*shell)->create_window(first).ok());

  auto timeout = runtime->schedule_after(std::chrono::seconds(60),
                                         [shell_ptr] { shell_ptr->request_exit(99); });
  int code = (*shell)->run([] {});
  timeout.cancel();
  ASSERT_EQ(code, 0) << "timed out";
  EXPECT_EQ(read_back, "from-main");
  EXPECT_EQ(web_processes, 1) << "both windows in one web process";
  EXPECT_TRUE(std::filesystem::is_directory(data_dir)) << "website data lives in Kelo's folder";
  std::error_code ignored;
  // The overload with an error code does not throw, so a failed cleanup leaves the test's result
  // alone.
  std::filesystem::remove_all(folder_template, ignored);
}
