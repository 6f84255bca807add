// The real shell's window requests under the test X server, with the pointer driven through XTest:
// a move begun while button 1 is down follows the pointer, a released click begins none; a window
// minimizes; a closed window goes while the loop runs on and is made again from its spec.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/shell.h"
// Last: Xlib defines None and Status as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "support/x11_query.h"

using namespace kelo;

namespace {

using Clock = std::chrono::steady_clock;

// Runs fn on the UI thread and waits for its result.
template <typename F>
auto on_ui(platform::DesktopShell& shell, F fn) {
  using R = decltype(fn());
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  shell.post_to_ui([promise, fn]() mutable { promise->set_value(fn()); });
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    throw std::runtime_error("the UI thread did not answer");
  }
  return future.get();
}

template <typename P>
bool wait_until(P predicate, std::chrono::seconds limit = std::chrono::seconds(15)) {
  const auto deadline = Clock::now() + limit;
  while (!predicate()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Pointer {
  Display* display = XOpenDisplay(nullptr);
  ~Pointer() {
    if (display != nullptr) XCloseDisplay(display);
  }
  void move(int x, int y) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
  }
  void button(bool down) {
    XTestFakeButtonEvent(display, 1, down ? True : False, CurrentTime);
    XSync(display, False);
  }
};

struct Origin {
  int x = 0, y = 0;
};

// The real shell serving `pages`; every command is refused.
util::Result<std::unique_ptr<platform::DesktopShell>> make_shell(
    std::function<platform::PageResponse(std::string_view)> pages) {
  platform::ShellOptions options;
  options.pages = std::move(pages);
  options.invoke = [](platform::PageInvocation, platform::InvokeReply reply) {
    reply(false, "no commands here");
  };
  int argc = 1;
  char name[] = "shell_window_test";
  char* args[] = {name, nullptr};
  char** argv = args;
  return platform::create_desktop_shell(platform::RawArgs{&argc, &argv}, std::move(options));
}

TEST(ShellWindows, DragMinimizeCloseAndMakeAgain) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";
  auto created = make_shell([](std::string_view) {
    return platform::PageResponse{
        "<!doctype html><html><body>window</body></html>", "text/html", {}};
  });
  ASSERT_TRUE(created.ok()) << created.error();
  platform::DesktopShell& shell = **created;
  platform::WindowSpec spec;
  spec.label = "main";
  spec.page = "index.html";
  spec.decorations = false;  // frameless, as Kelo's windows are
  spec.width = 300;
  spec.height = 200;
  ASSERT_TRUE(shell.create_window(spec).ok());

  std::string failure;
  std::thread driver([&] {
    auto fail = [&](const std::string& why) {
      failure = why;
      shell.request_exit(1);
    };
    try {
      kelo::testing::XQuery x;
      Pointer pointer;
      if (!x.ok() || pointer.display == nullptr) return fail("no X connection");
      std::optional<Window> window;
      if (!wait_until([&] {
            window = x.find_window(::getpid(), "main");
            return window && x.viewable(*window);
          })) {
        return fail("main never became viewable");
      }
      auto origin = [&] {
        Origin o;
        int ix = 0, iy = 0;
        unsigned w = 0, h = 0;
        if (x.root_geometry(*window, ix, iy, w, h)) o = {ix, iy};
        return o;
      };
      const Origin start = origin();

      // A released button: no move begins, and the pointer's travel leaves the window where it is.
      pointer.move(start.x + 40, start.y + 40);
      if (on_ui(shell, [&] { return shell.begin_window_drag("main"); })) {
        return fail("a drag began with the button up");
      }
      pointer.move(start.x + 140, start.y + 100);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (origin().x != start.x || origin().y != start.y) return fail("moved without a drag");

      // Pressed over the window: the move follows the pointer until the release.
      pointer.move(start.x + 40, start.y + 40);
      pointer.button(true);
      // As a page's mousedown handler does, the request comes after the window has seen the press.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      if (!on_ui(shell, [&] { return shell.begin_window_drag("main"); })) {
        pointer.button(false);
        return fail("no drag began with the button down");
      }
      for (int step = 1; step <= 10; ++step) {
        pointer.move(start.x + 40 + 12 * step, start.y + 40 + 8 * step);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // The window manager takes over the move asynchronously: keep the pointer travelling.
      int jiggle = 0;
      const bool moved = wait_until([&] {
        pointer.move(start.x + 160 + (++jiggle % 2), start.y + 120);
        return origin().x >= start.x + 60;
      });
      pointer.button(false);
      if (!moved) return fail("the window did not follow the pointer");
      // Released: further travel no longer moves it.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const Origin dropped = origin();
      pointer.move(dropped.x + 200, dropped.y + 150);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (origin().x != dropped.x || origin().y != dropped.y) return fail("stuck to the pointer");

      on_ui(shell, [&] {
        shell.minimize_window("main");
        return true;
      });
      if (!wait_until([&] { return !x.viewable(*window); })) return fail("not minimized");

      // Closed: gone on a later turn, while the loop runs on; made again, hidden, then shown.
      on_ui(shell, [&] {
        shell.close_window("main");
        return shell.has_window("main");
      });
      if (!wait_until([&] { return !on_ui(shell, [&] { return shell.has_window("main"); }); })) {
        return fail("close_window left the window");
      }
      const bool remade = on_ui(shell, [&] {
        if (!shell.recreate_window("main").ok()) return false;
        shell.show_window("main");
        return shell.has_window("main");
      });
      if (!remade) return fail("main was not made again");
      if (!wait_until([&] {
            auto again = x.find_window(::getpid(), "main");
            return again && *again != *window && x.viewable(*again);
          })) {
        return fail("the new main never became viewable");
      }
      shell.request_exit(0);
    } catch (const std::exception& e) {
      fail(e.what());
    }
  });
  const int code = shell.run([] {});
  driver.join();
  EXPECT_EQ(code, 0) << failure;
  EXPECT_EQ(failure, "");
}

// A titled window takes the title its page gives itself, and each later one; a window without a
// title of its own keeps none, whatever its page is called.
TEST(ShellWindows, ATitledWindowIsNamedByItsPage) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";
  auto created = make_shell([](std::string_view path) {
    const std::string renamed = path == "/titled.html" ? "Kelo-Einstellungen" : "Anders";
    return platform::PageResponse{
        "<!doctype html><html><head><meta charset=utf-8><title>Настройки Kelo</title></head>"
        "<body><script>setTimeout(() => { document.title = '" +
            renamed + "'; }, 300);</script></body></html>",
        "text/html",
        {}};
  });
  ASSERT_TRUE(created.ok()) << created.error();
  platform::DesktopShell& shell = **created;
  platform::WindowSpec titled;
  titled.label = "main";
  titled.page = "titled.html";
  titled.title = "Kelo";
  titled.width = 300;
  titled.height = 200;
  platform::WindowSpec untitled = titled;
  untitled.label = "overlay";
  untitled.page = "untitled.html";
  untitled.title.reset();
  ASSERT_TRUE(shell.create_window(titled).ok());
  ASSERT_TRUE(shell.create_window(untitled).ok());

  std::string failure;
  std::thread driver([&] {
    kelo::testing::XQuery x;
    std::optional<Window> main_window, overlay;
    const bool found = wait_until([&] {
      main_window = x.find_window(::getpid(), "main");
      overlay = x.find_window(::getpid(), "overlay");
      return main_window && overlay;
    });
    if (!found) {
      failure = "the windows were not found";
    } else if (!wait_until([&] { return x.title(*main_window) == "Kelo-Einstellungen"; })) {
      failure = "the titled window is called \"" + x.title(*main_window) + "\"";
    } else if (const std::string other = x.title(*overlay);
               other == "Anders" || other == "Настройки Kelo") {
      failure = "the untitled window took its page's title";
    }
    shell.request_exit(0);
  });
  const int code = shell.run([] {});
  driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(failure, "");
}

}  // namespace
