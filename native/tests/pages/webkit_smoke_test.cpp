// The settings page as Kelo ships it: the pages built into the program, served under the policy in
// Kelo's own WebKitGTK view, answered by the real command table. The page loads, its first bridge
// calls are answered, and a screenshot of the window is kept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/checked_invoke.h"
#include "commands/command_table.h"
#include "manifest/app_context.h"
#include "manifest/embedded_assets.h"
#include "manifest/page_bridge.h"
#include "pages/kelo_view_shell.h"
#include "platform/shell.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/x11_query.h"

using namespace kelo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Answer {
  std::string command;
  bool ok;
  std::string text;
};

// Width, height and number of colours of a PNG file, by ImageMagick.
bool describe_image(const fs::path& image, const fs::path& scratch, int& width, int& height,
                    int& colours) {
  kelo::testing::ChildProcess identify({"identify", "-format", "%w %h %k", image.string()},
                                       kelo::testing::ChildOptions{{}, scratch.string(), false});
  if (identify.wait_for(30s) != 0) return false;
  const std::string text = kelo::testing::read_file(scratch);
  return std::sscanf(text.c_str(), "%d %d %d", &width, &height, &colours) == 3;
}

// Captures the window as the screen shows it: the window has an alpha channel and no compositor
// runs, so its own contents read back empty.
std::string capture_window(kelo::testing::XQuery& x, Window window, const fs::path& file) {
  int x_at = 0, y_at = 0;
  unsigned width = 0, height = 0;
  if (!x.root_geometry(window, x_at, y_at, width, height)) return "the window has no geometry";
  const std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" +
                           std::to_string(x_at) + "+" + std::to_string(y_at);
  kelo::testing::ChildProcess import(
      {"import", "-window", "root", "-crop", crop, "+repage", file.string()},
      kelo::testing::ChildOptions{{}, {}, true});
  auto code = import.wait_for(30s);
  if (!code || *code != 0) return "import failed: " + import.stderr_text();
  return {};
}

std::string served_text(const manifest::AppContext& context, const std::string& path) {
  return manifest::serve_page(context.pages, context.content_security_policy, path).body;
}

}  // namespace

TEST(EmbeddedPages, CarryTheBuildVersion) {
  const auto context = manifest::build_app_context(
      manifest::embedded_assets({std::string(manifest::kPageBridgeScript)}));
  const std::string version = KELO_VERSION;
  EXPECT_NE(served_text(context, "/index.html").find("style.css?v=" + version + "\""),
            std::string::npos);
  for (const char* code : {"ru", "en", "de", "es", "fr", "it", "zh", "pt", "tr"}) {
    EXPECT_NE(served_text(context, std::string("/i18n/") + code + ".js").find("'v" + version + "'"),
              std::string::npos)
        << code;
  }
  for (const auto& [key, stream] : context.pages.files) {
    auto plain = manifest::brotli_decompress(stream);
    ASSERT_TRUE(plain.ok()) << key;
    EXPECT_EQ(plain->find("__KELO_VERSION__"), std::string::npos) << key;
  }
}

TEST(SettingsPageInKeloView, LoadsAnswersItsFirstCallsAndIsCaptured) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";
  kelo::testing::TempDir dir;
  for (const char* sub : {"config", "data", "runtime"}) fs::create_directories(dir / sub);
  fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);

  auto context = kelo::testing::kelo_app_context();
  auto runtime = std::make_shared<util::Runtime>();
  core::AppHandle app(runtime);
  const commands::CommandTable table = commands::build_command_table();

  std::mutex mutex;
  std::vector<std::string> called;
  std::vector<Answer> answers;
  bool loaded = false;
  std::string load_detail;

  platform::ShellOptions options;
  kelo::testing::serve_embedded_pages(options, context);
  options.on_page_loaded = [&](const std::string& label, bool ok, const std::string& detail) {
    if (label != "main") return;
    std::lock_guard lock(mutex);
    load_detail = detail;
    loaded = ok;
  };
  options.invoke = [&](platform::PageInvocation invocation, platform::InvokeReply reply) {
    const std::string command = invocation.command;
    {
      std::lock_guard lock(mutex);
      called.push_back(command);
    }
    auto recorded = [&mutex, &answers, command, reply](bool ok, std::string text) {
      {
        std::lock_guard lock(mutex);
        answers.push_back({command, ok, text});
      }
      reply(ok, std::move(text));
    };
    commands::checked_invoke(context->permissions, table, app, std::move(invocation), recorded);
  };

  auto shell = kelo::testing::create_test_shell("webkit_smoke_test", std::move(options));
  ASSERT_TRUE(shell.ok()) << shell.error();
  platform::WindowSpec main_window = context->windows.at(0);
  ASSERT_EQ(main_window.label, "main");
  main_window.visible = true;
  ASSERT_TRUE((*shell)->create_window(main_window).ok());
  platform::DesktopShell* shell_ptr = shell->get();

  const fs::path artifacts = KELO_PAGE_ARTIFACTS;
  const fs::path screenshot = artifacts / "webkit-smoke-main.png";
  fs::create_directories(artifacts);
  fs::remove(screenshot);

  // Watches from a side thread while the event loop runs: once the page has loaded and its first
  // call has its answer, captures the window until WebKit has painted the page, then ends the loop.
  std::string capture_error;
  std::jthread watcher([&](std::stop_token stop) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    auto first_call_answered = [&] {
      std::lock_guard lock(mutex);
      return loaded && !answers.empty();
    };
    while (!first_call_answered()) {
      if (stop.stop_requested() || std::chrono::steady_clock::now() > deadline) {
        shell_ptr->request_exit(99);
        return;
      }
      std::this_thread::sleep_for(25ms);
    }
    kelo::testing::XQuery x;
    auto window = x.ok() ? x.find_window(getpid(), "main") : std::nullopt;
    if (!window) capture_error = "the main window was not found";
    while (window && capture_error.empty() && !stop.stop_requested()) {
      capture_error = capture_window(x, *window, screenshot);
      int w = 0, h = 0, colours = 0;
      if (describe_image(screenshot, dir / "identify.txt", w, h, colours) && colours > 64) break;
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(250ms);
    }
    shell_ptr->request_exit(0);
  });

  const int code = (*shell)->run([] {});
  watcher.request_stop();
  watcher.join();

  std::lock_guard lock(mutex);
  std::string seen;
  for (const auto& answer : answers) {
    seen += answer.command + (answer.ok ? " answered: " : " refused: ") + answer.text + "\n";
  }
  ASSERT_EQ(code, 0) << "the page never loaded or never called (load: " << load_detail << ")\n"
                     << seen;
  ASSERT_FALSE(called.empty());
  EXPECT_EQ(called.front(), "get_settings") << "the start-up asks for the settings first";
  for (const auto& answer : answers) {
    // Commands whose bodies are not built yet answer "not found"; any other refusal (a command
    // the settings window holds no grant for included) is a fault.
    EXPECT_TRUE(answer.ok || answer.text == commands::command_not_found_text(answer.command))
        << seen;
  }
  RecordProperty("answers", seen);
  std::cout << seen;

  ASSERT_TRUE(capture_error.empty()) << capture_error;
  int width = 0, height = 0, colours = 0;
  ASSERT_TRUE(describe_image(screenshot, dir / "identify.txt", width, height, colours));
  EXPECT_EQ(width, 760);
  EXPECT_EQ(height, 550);
  EXPECT_GT(colours, 64) << "the window shows the page, not a blank surface";
}
