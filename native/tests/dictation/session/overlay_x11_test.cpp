// The overlay window on a private X server (Xvfb with openbox): placed bottom-centre of the primary
// output when a session shows it, kept above, never the active window, hidden after a cancel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/app_handle.h"
#include "dictation/session/overlay_control.h"
#include "dictation/session/session_services.h"
#include "dictation/session/session_state.h"
#include "platform/shell.h"
#include "support/eventually.h"
#include "support/private_x_server.h"
#include "support/scoped_env.h"
#include "support/x11_query.h"

namespace kelo::testing {
namespace {

using namespace std::chrono_literals;

// Takes the overlay through one session on a real window manager: shown without taking the focus,
// then hidden after a cancel. The shell's event loop holds the main thread, so a second thread
// drives the session and looks at the windows through its own X queries. The main window gets the
// focus first, which gives the overlay something to steal. The driver collects its findings as
// text and ends by asking the shell to exit. The main thread then joins it and reports them.
TEST(OverlayOnX11, ShownBottomCentreAboveWithoutFocusAndHiddenAfterCancel) {
  for (const char* program : {"Xvfb", "openbox"}) {
    if (!program_on_path(program)) GTEST_SKIP() << program << " is missing";
  }
  // A display of its own: on the shared one another test's window may take the focus.
  PrivateXServer server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not come up";
  ScopedEnv env;
  // Set before the X queries and the shell are created, as neither is handed a display and both
  // have to find this one through the environment.
  env.set("DISPLAY", server.display()).set("GDK_BACKEND", "x11");
  XQuery x;
  ASSERT_TRUE(x.ok()) << "no test display";
  platform::ShellOptions options;
  options.pages = [](std::string_view) {
    return platform::PageResponse{"<html><body>kelo</body></html>", "text/html", {}};
  };
  int argc = 1;
  // A writable array and a list ending in null, the shape of a real argv. The shell is given the
  // addresses of these locals, so they stay in scope for the whole test.
  char name[] = "overlay_x11_test";
  char* raw[] = {name, nullptr};
  char** argv = raw;
  auto created =
      platform::create_desktop_shell(platform::RawArgs{&argc, &argv}, std::move(options));
  ASSERT_TRUE(created.ok()) << created.error();
  std::shared_ptr<platform::DesktopShell> shell(std::move(*created));

  platform::WindowSpec target;
  target.label = "main";
  target.page = "index.html";
  target.width = 400;
  target.height = 300;
  ASSERT_TRUE(shell->create_window(target).ok());
  platform::WindowSpec overlay;
  overlay.label = "overlay";
  overlay.page = "overlay.html";
  overlay.width = 160;
  overlay.height = 80;
  overlay.transparent = true;
  overlay.decorations = false;
  // Starts hidden, so that a visible overlay later can be credited to show_overlay_for_session.
  overlay.visible = false;
  overlay.always_on_top = true;
  overlay.focus = false;
  overlay.focusable = false;
  overlay.shadow = false;
  ASSERT_TRUE(shell->create_window(overlay).ok());

  core::AppHandle app(std::make_shared<util::Runtime>());
  auto state = std::make_shared<dictation::SessionState>(false);
  app.manage<dictation::SessionState>(state);
  app.manage<platform::DesktopShell>(shell);
  auto services = std::make_shared<dictation::SessionServices>();
  // The stub page has no script and cannot react to the cancel itself; the backstop is cut to 100
  // ms for this run.
  services->timings.hide_backstop = 100ms;
  app.manage<dictation::SessionServices>(services);

  // Written by the driver and read by the main thread after the join, so it needs no lock.
  std::vector<std::string> problems;
  std::jthread driver([&](std::stop_token) {
    auto fail = [&](const std::string& what) { problems.push_back(what); };
    const long pid = ::getpid();
    std::optional<Window> main_window, overlay_window;
    // The request is posted to the UI thread, because the driver runs outside it.
    shell->post_to_ui([&] { shell->focus_window("main"); });
    if (!eventually([&] {
          main_window = x.find_window(pid, "main");
          auto active = x.active_window();
          return main_window && active && x.same_or_ancestor(*active, *main_window);
        })) {
      fail("the target window never became active");
    }
    // The same number is passed with the hide request below, so that request belongs to the
    // current session.
    state->session_generation = 1;
    state->is_recording = true;
    dictation::show_overlay_for_session(app, {});
    if (!eventually([&] {
          overlay_window = x.find_window(pid, "overlay");
          return overlay_window && x.viewable(*overlay_window);
        })) {
      fail("the overlay was not shown");
    } else {
      int left = 0, top = 0;
      unsigned width = 0, height = 0;
      const int want_left = (x.screen_width() - 160) / 2;
      // The overlay is 80 high and sits 95 above the bottom edge. On a screen of 1280 by 800 the
      // wanted corner would be 560, 625.
      const int want_top = x.screen_height() - 80 - 95;
      // Polled, since the window can be visible before it has reached its place. The last values
      // read stay in left and top for the message.
      if (!eventually([&] {
            return x.root_geometry(*overlay_window, left, top, width, height) &&
                   left == want_left && top == want_top;
          })) {
        fail("overlay at " + std::to_string(left) + "," + std::to_string(top) + ", wanted " +
             std::to_string(want_left) + "," + std::to_string(want_top));
      }
      if (!eventually([&] { return x.has_wm_state(*overlay_window, "_NET_WM_STATE_ABOVE"); })) {
        fail("the overlay is not kept above");
      }
      // That something does not happen cannot be polled for, so the focus gets a fixed time to
      // move before it is checked.
      std::this_thread::sleep_for(300ms);  // time for a window manager to hand the focus over
      auto active = x.active_window();
      if (active && x.same_or_ancestor(*active, *overlay_window)) {
        fail("the overlay became the active window");
      }
      // Also catches the case with no active window, which the check above lets pass. main_window
      // is tested because the first wait may have timed out without finding it.
      if (!active || !main_window || !x.same_or_ancestor(*active, *main_window)) {
        fail("the target window lost the focus");
      }
      // The recording is marked as over before the hide is requested, so the session no longer has
      // a reason to show the overlay.
      state->is_recording = false;  // cancelled
      dictation::request_overlay_hide(app, "cancel", 1);
      if (!eventually([&] { return !x.viewable(*overlay_window); })) {
        fail("the overlay stayed visible after the cancel");
      }
    }
    // Has to be reached on every path, or run() below would not return. That is why a failed step
    // adds a problem and goes on instead of leaving the driver.
    shell->request_exit(0);
  });
  EXPECT_EQ(shell->run([] {}), 0);
  // After this the driver can no longer touch the app, the shell or the problems, so the shutdown
  // and the report may follow.
  driver.join();
  (void)app.runtime().shut_down(2s);
  for (const auto& problem : problems) ADD_FAILURE() << problem;
}

}  // namespace
}  // namespace kelo::testing
