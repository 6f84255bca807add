// Command answers in Kelo's own WebKitGTK view, in bursts and repeated, as picking an engine sends
// them (a save, the model list, the engine status polled every 700 ms with the same answer each
// time): every call must get its own answer, and the process must live through it. The answers
// come from the UI thread and from other threads, as the dispatcher gives them; large answers in
// between make the script engines collect their garbage many times over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "manifest/app_context.h"
#include "manifest/embedded_assets.h"
#include "manifest/page_bridge.h"
#include "pages/kelo_view_shell.h"
#include "pages/web_view_probe.h"
#include "platform/shell.h"
#include "support/temp_dir.h"

using namespace kelo;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr char kProbe[] = "stress_probe";

// The answer to call k: the same text every time for the same k, as a polled status is.
std::string repeated_answer(int k) {
  json answer = {{"k", k},           {"engine", k % 2 == 0 ? "parakeet" : "whisper"},
                 {"running", false}, {"provider", nullptr},
                 {"port", nullptr},  {"note", std::string(40 + k, static_cast<char>('a' + k))}};
  return answer.dump();
}

// A large answer whose text no other answer shares, so each one is new memory to collect.
std::string unique_large_answer(int k, long serial) {
  json answer = {{"k", k}, {"blob", std::to_string(serial) + std::string(192 * 1024, 'x')}};
  return answer.dump();
}

// One burst per round: `calls` invocations at once, awaited together; the page notes whether every
// answer was the one its call asked for.
std::string burst_script(int round, int calls) {
  return "window.__probe = {round: " + std::to_string(round) +
         ", done: false, ok: true, error: ''};"
         "(async () => {"
         "  try {"
         "    const calls = [];"
         "    for (let i = 0; i < " +
         std::to_string(calls) +
         "; i++) {"
         "      calls.push(window.kelo.invoke('" +
         kProbe +
         "', {k: i % 8, large: i % 16 === 0}));"
         "    }"
         "    const got = await Promise.all(calls);"
         "    got.forEach((a, i) => { if (!a || a.k !== i % 8) window.__probe.ok = false; });"
         "  } catch (e) { window.__probe.ok = false; window.__probe.error = String(e); }"
         "  window.__probe.done = true;"
         "})();"
         "true";
}

}  // namespace

TEST(PageAnswersInKeloView, BurstsOfRepeatedAnswersAllArriveAndTheProcessLives) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";
  kelo::testing::TempDir dir;
  kelo::testing::use_private_xdg_folders(dir);
  // KELO_ANSWER_ROUNDS raises the count for a long stress run.
  const int rounds = kelo::testing::count_from_env("KELO_ANSWER_ROUNDS", 80);
  constexpr int kCallsPerBurst = 48;

  auto context = std::make_shared<manifest::AppContext>(manifest::build_app_context(
      manifest::embedded_assets({std::string(manifest::kPageBridgeScript)})));

  std::mutex mutex;
  bool loaded = false;
  std::atomic<long> serial{0};
  std::atomic<long> answered{0};
  std::vector<std::jthread> answerers;

  platform::ShellOptions options;
  kelo::testing::serve_embedded_pages(options, context);
  options.on_page_loaded = [&](const std::string& label, bool ok, const std::string&) {
    std::lock_guard lock(mutex);
    if (label == "overlay" && ok) loaded = true;
  };
  options.invoke = [&](platform::PageInvocation invocation, platform::InvokeReply reply) {
    if (invocation.command != kProbe) {
      reply(false, "Command " + invocation.command + " not allowed by ACL");
      return;
    }
    const int k = invocation.args.value("k", 0);
    const bool large = invocation.args.value("large", false);
    std::string text = large ? unique_large_answer(k, serial++) : repeated_answer(k);
    ++answered;
    if (k % 2 == 0) {
      reply(true, std::move(text));  // on the UI thread, as the event-loop commands answer
      return;
    }
    // From another thread, as the runtime's commands answer.
    std::lock_guard lock(mutex);
    answerers.emplace_back([reply, text = std::move(text)] { reply(true, text); });
  };

  auto shell = kelo::testing::create_test_shell("webkit_answers_test", std::move(options));
  ASSERT_TRUE(shell.ok()) << shell.error();
  platform::WindowSpec overlay;
  for (const auto& window : context->windows) {
    if (window.label == "overlay") overlay = window;
  }
  ASSERT_EQ(overlay.label, "overlay");
  ASSERT_TRUE((*shell)->create_window(overlay).ok());
  platform::DesktopShell* shell_ptr = shell->get();

  std::string failure;
  int rounds_done = 0;
  std::jthread driver([&](std::stop_token) {
    const auto load_deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (loaded) break;
      }
      if (std::chrono::steady_clock::now() > load_deadline) {
        failure = "the page never loaded";
        shell_ptr->request_exit(1);
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    for (int round = 0; round < rounds && failure.empty(); ++round) {
      if (!kelo::testing::evaluate_in_page(*shell_ptr, "overlay",
                                           burst_script(round, kCallsPerBurst))) {
        failure = "round " + std::to_string(round) + ": the burst could not start";
        break;
      }
      std::string last;
      if (!kelo::testing::wait_for_page_value(*shell_ptr, "overlay",
                                              "[window.__probe.done, window.__probe.ok]",
                                              "[true,true]", last, 60s)) {
        failure = "round " + std::to_string(round) + ": " + last + " " +
                  kelo::testing::evaluate_in_page(*shell_ptr, "overlay", "window.__probe.error")
                      .value_or("");
        break;
      }
      rounds_done = round + 1;
      {
        std::lock_guard lock(mutex);
        answerers.clear();  // joins the finished ones
      }
    }
    shell_ptr->request_exit(0);
  });

  const int code = (*shell)->run([] {});
  driver.join();
  {
    std::lock_guard lock(mutex);
    answerers.clear();
  }
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(failure.empty()) << failure;
  EXPECT_EQ(rounds_done, rounds);
  EXPECT_EQ(answered.load(), static_cast<long>(rounds) * kCallsPerBurst);
  RecordProperty("rounds", rounds_done);
}
