// The real GTK/WebKitGTK shell under the test X server: the web process its pages share, while
// WebKit's network process is slow to answer and when the web process dies.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "manifest/app_context.h"
#include "platform/shell.h"
#include "support/brotli_pack.h"
#include "support/threads.h"
#include "util/runtime.h"

using namespace kelo;

namespace {

// A child WebKit started for this program, by the start of its name; 0 when there is none.
pid_t webkit_child(const std::string& name_start) {
  const auto ids = kelo::testing::child_ids_named_from(name_start);
  return ids.empty() ? 0 : static_cast<pid_t>(ids.front());
}
pid_t network_process() { return webkit_child("WebKitNetworkPr"); }
pid_t web_process() { return webkit_child("WebKitWebProces"); }

// The label of the window holding the view an emission is for.
std::string window_of(const GValue* instance) {
  GtkWidget* view = GTK_WIDGET(g_value_get_object(instance));
  return gtk_widget_get_name(gtk_widget_get_toplevel(view));
}

// A shell whose windows show one small page that asks about cookies as it loads (a question the
// network process checks against the origins it allowed the web process), with what happened to
// the pages noted as "<window> <what>": "loaded", "failed", "ended <cause>" or "left blank".
class ShellRun {
 public:
  ShellRun() {
    page_ = kelo::testing::brotli_pack(
        R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<script src="/probe.js"></script></body></html>)");
    probe_ = kelo::testing::brotli_pack("document.title = String(navigator.cookieEnabled);");
    table_.files.emplace("/index.html", page_);
    table_.files.emplace("/probe.js", probe_);
  }

  util::Status start(const std::vector<std::string>& windows) {
    platform::ShellOptions options;
    options.pages = [this](std::string_view path) {
      return manifest::serve_page(table_, manifest::kContentSecurityPolicy, path);
    };
    options.on_page_loaded = [this](const std::string& label, bool ok, const std::string&) {
      note(label + (ok ? " loaded" : " failed"));
    };
    options.on_web_process_ended = [this](const std::string& label, const std::string& cause,
                                          bool reloading) {
      note(label + (reloading ? " ended " + cause : " left blank"));
    };
    int argc = 1;
    char name[] = "shared_web_process_test";
    char* args[] = {name, nullptr};
    char** argv = args;
    auto shell =
        platform::create_desktop_shell(platform::RawArgs{&argc, &argv}, std::move(options));
    if (!shell) return util::fail(shell.error());
    shell_ = std::move(*shell);
    for (const auto& label : windows) {
      platform::WindowSpec spec;
      spec.label = label;
      spec.page = "index.html";
      spec.visible = false;
      if (auto made = shell_->create_window(spec); !made) return made;
    }
    return {};
  }

  // Runs the loop until `on_note` asks to stop (true) or 30 s have passed (false).
  bool run(std::function<bool(const std::string& noted)> on_note) {
    on_note_ = std::move(on_note);
    platform::DesktopShell* shell = shell_.get();
    auto timeout =
        runtime_->schedule_after(std::chrono::seconds(30), [shell] { shell->request_exit(99); });
    const int code = shell_->run([] {});
    timeout.cancel();
    return code == 0;
  }

  void note(const std::string& what) {
    notes.push_back(what);
    if (on_note_ && on_note_(what)) shell_->request_exit(0);
  }
  int count(const std::string& what) const {
    return static_cast<int>(std::count(notes.begin(), notes.end(), what));
  }
  std::string seen() const {
    std::string text;
    for (const auto& noted : notes) text += noted + "; ";
    return text;
  }

  std::vector<std::string> notes;

 private:
  std::string page_, probe_;
  manifest::PageTable table_;
  std::shared_ptr<util::Runtime> runtime_ = std::make_shared<util::Runtime>();
  std::unique_ptr<platform::DesktopShell> shell_;
  std::function<bool(const std::string&)> on_note_;
};

// Calls `fn` with the window label and the event of every view's load-changed while it lives.
class LoadWatch {
 public:
  explicit LoadWatch(std::function<void(const std::string&, WebKitLoadEvent)> fn)
      : fn_(std::move(fn)),
        signal_(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW)),
        hook_(g_signal_add_emission_hook(signal_, 0, &LoadWatch::on_emission, this, nullptr)) {}
  ~LoadWatch() { g_signal_remove_emission_hook(signal_, hook_); }
  LoadWatch(const LoadWatch&) = delete;
  LoadWatch& operator=(const LoadWatch&) = delete;

 private:
  static gboolean on_emission(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    static_cast<LoadWatch*>(data)->fn_(window_of(&values[0]),
                                       static_cast<WebKitLoadEvent>(g_value_get_enum(&values[1])));
    return TRUE;
  }
  std::function<void(const std::string&, WebKitLoadEvent)> fn_;
  guint signal_;
  gulong hook_;
};

// Holds WebKit's network process stopped from the first navigation of "main" on, so the answer
// that allows the origin for the web process is held back, until resumed.
struct HeldNetworkProcess {
  pid_t pid = 0;
  guint resume_timer = 0;
  bool done = false;

  static gboolean on_decide_policy(GSignalInvocationHint*, guint, const GValue* values,
                                   gpointer data) {
    auto* held = static_cast<HeldNetworkProcess*>(data);
    const auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
    if (held->done || type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
        window_of(&values[0]) != "main") {
      return TRUE;
    }
    held->done = true;
    if (const pid_t network = network_process(); network != 0 && ::kill(network, SIGSTOP) == 0) {
      held->pid = network;
    }
    // When no other page starts meanwhile, the wait ends after a while all the same.
    held->resume_timer = g_timeout_add(
        2000,
        [](gpointer data) -> gboolean {
          auto* held = static_cast<HeldNetworkProcess*>(data);
          held->resume_timer = 0;
          held->resume();
          return G_SOURCE_REMOVE;
        },
        held);
    return TRUE;
  }
  void resume() {
    if (pid != 0) ::kill(pid, SIGCONT);
    pid = 0;
  }
  ~HeldNetworkProcess() {
    if (resume_timer != 0) g_source_remove(resume_timer);
    resume();
  }
};

}  // namespace

// Before a web process loads a page of an origin, WebKit asks its network process to allow the
// origin for that process; only the first navigation waits for the answer. A second page let go
// meanwhile asks the network process about cookies before it knows the origin, which has the shared
// web process killed without a signal: both pages stay blank. So the second page starts only once
// the first has.
TEST(SharedWebProcess, SecondPageWaitsUntilTheOriginIsAllowed) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";
  ShellRun run;
  ASSERT_TRUE(run.start({"main", "second"}).ok());

  // Nothing of a page is decided before the loop runs.
  HeldNetworkProcess held;
  const guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  const gulong hook =
      g_signal_add_emission_hook(decide, 0, &HeldNetworkProcess::on_decide_policy, &held, nullptr);
  LoadWatch starts([&](const std::string& window, WebKitLoadEvent event) {
    if (event != WEBKIT_LOAD_STARTED) return;
    run.note(window + " started");
    held.resume();
  });
  const bool ended = run.run([&](const std::string&) {
    return run.count("main loaded") == 1 && run.count("second loaded") == 1;
  });
  g_signal_remove_emission_hook(decide, hook);

  ASSERT_TRUE(held.done) << "the first navigation was never decided";
  ASSERT_TRUE(ended) << "both pages must load; seen: " << run.seen();
  EXPECT_EQ(run.notes.front(), "main started")
      << "the second page started before the origin was allowed; seen: " << run.seen();
  EXPECT_EQ(run.count("main failed") + run.count("second failed"), 0) << run.seen();
}

// WebKit leaves the pages of a crashed web process blank: each loads again, in a new process.
TEST(SharedWebProcess, PagesLoadAgainAfterTheirWebProcessCrashed) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";
  ShellRun run;
  ASSERT_TRUE(run.start({"main", "second"}).ok());
  pid_t killed = 0;
  const bool ended = run.run([&](const std::string&) {
    if (killed == 0 && run.count("main loaded") == 1 && run.count("second loaded") == 1) {
      killed = web_process();
      if (killed != 0) ::kill(killed, SIGKILL);
    }
    return run.count("main loaded") == 2 && run.count("second loaded") == 2;
  });
  ASSERT_NE(killed, 0) << run.seen();
  ASSERT_TRUE(ended) << "both pages must load again; seen: " << run.seen();
  EXPECT_EQ(run.count("main ended crashed"), 1) << run.seen();
  EXPECT_EQ(run.count("second ended crashed"), 1) << run.seen();
  EXPECT_NE(web_process(), killed);
}

// A page whose web process dies every time it starts loading is loaded again three times, then
// left blank (no endless crash loop).
TEST(SharedWebProcess, PageThatKeepsCrashingItsWebProcessIsLeftBlank) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";
  ShellRun run;
  ASSERT_TRUE(run.start({"main"}).ok());
  // Killed while the process waits for the page itself, which the shell serves on this thread
  // after this: the page can never finish first.
  LoadWatch starts([](const std::string&, WebKitLoadEvent event) {
    if (event != WEBKIT_LOAD_STARTED) return;
    if (const pid_t pid = web_process(); pid != 0) ::kill(pid, SIGKILL);
  });
  const bool ended = run.run([](const std::string& noted) { return noted == "main left blank"; });
  ASSERT_TRUE(ended) << run.seen();
  EXPECT_EQ(run.count("main ended crashed"), 3) << run.seen();
  EXPECT_EQ(run.count("main loaded"), 0) << run.seen();
}
