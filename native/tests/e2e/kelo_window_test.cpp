// The real Kelo under the test X server with a tray: the settings window closed by its own button
// (close_window, sent through the command table as the page sends it) is destroyed while Kelo runs
// on; a second launch, and then the tray menu's "Open settings", each bring a new `main`. The
// frameless `main` is resized by its edges, and a second launch brings it from another virtual
// desktop to the user's.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/kelo_env.h"
#include "support/temp_dir.h"
#include "support/x11_query.h"
// Last: Xlib's macros.
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

using namespace std::chrono_literals;
using kelo::testing::ChildOptions;
using kelo::testing::ChildProcess;
using kelo::testing::eventually;
using kelo::testing::TempDir;
using kelo::testing::XQuery;
namespace fs = std::filesystem;

namespace {

// The pointer and keyboard, driven through XTest.
struct Input {
  Display* display = XOpenDisplay(nullptr);
  ~Input() {
    if (display != nullptr) XCloseDisplay(display);
  }
  void click(int x, int y) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
  }
  // The name of the cursor the pointer shows.
  std::string cursor() {
    XFixesCursorImage* image = XFixesGetCursorImage(display);
    std::string name = image != nullptr && image->name != nullptr ? image->name : "";
    if (image != nullptr) XFree(image);
    return name;
  }
  // Moves to one point, and once the pointer shows `cursor` there presses the primary button,
  // moves to another point in steps and lets go there. False when the cursor never showed.
  bool drag(int x0, int y0, int x1, int y1, const std::string& cursor_there) {
    XTestFakeMotionEvent(display, -1, x0, y0, CurrentTime);
    XSync(display, False);
    if (!eventually([&] { return cursor() == cursor_there; }, 10s)) return false;
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XSync(display, False);
    constexpr int kSteps = 12;
    for (int i = 1; i <= kSteps; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      XTestFakeMotionEvent(display, -1, x0 + (x1 - x0) * i / kSteps, y0 + (y1 - y0) * i / kSteps,
                           CurrentTime);
      XSync(display, False);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    return true;
  }
  void tap(KeySym symbol) {
    const KeyCode code = XKeysymToKeycode(display, symbol);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
  }
};

class KeloWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";
    ASSERT_TRUE(x_.ok());
    ASSERT_NE(input_.display, nullptr);
    env_ = kelo::testing::private_kelo_env(dir_.path());
    fs::create_directories(dir_ / "record");
    env_["KELO_TEST_RECORD_DIR"] = (dir_ / "record").string();
  }

  std::string log() { return kelo::testing::read_file(kelo::testing::kelo_log_file(dir_.path())); }

  // A shown `main` of the process, other than `old`.
  std::optional<Window> wait_for_new_main(long pid, std::optional<Window> old) {
    std::optional<Window> found;
    const bool shown = eventually(
        [&] {
          found = x_.find_window(pid, "main");
          return found && found != old && x_.viewable(*found);
        },
        20s);
    return shown ? found : std::nullopt;
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  XQuery x_;
  Input input_;
};

TEST_F(KeloWindows, AClosedMainComesBackThroughASecondLaunchAndTheTray) {
  // trayer is an XEmbed tray; the indicator falls back to a status icon embedded in it, whose
  // click pops the menu up.
  ChildProcess trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                       "--width", "120", "--height", "32", "--transparent", "false"});
  ChildProcess kelo({KELO_WINDOW_PROBE}, ChildOptions{env_});
  const fs::path record = dir_ / "record";
  std::optional<Window> main_window = wait_for_new_main(kelo.pid(), std::nullopt);
  ASSERT_TRUE(main_window) << "main is shown at start";
  ASSERT_TRUE(eventually([&] { return fs::exists(record / "ready"); }, 30s)) << log();
  ASSERT_TRUE(eventually(
      [&] { return log().find("Page loaded in window main") != std::string::npos; }, 30s));
  const std::optional<Window> overlay = x_.find_window(kelo.pid(), "overlay");
  ASSERT_TRUE(overlay);

  // Closed by its button: answered null, the window destroyed, Kelo and its overlay still there.
  auto close_main = [&](int nth) {
    ASSERT_EQ(::kill(kelo.pid(), SIGUSR1), 0);
    std::string answers;
    for (int i = 0; i < nth; ++i) answers += "null\n";
    EXPECT_TRUE(eventually(
        [&] { return kelo::testing::read_file(record / "close-answers") == answers; }, 20s))
        << kelo::testing::read_file(record / "close-answers");
    EXPECT_TRUE(eventually([&] { return !x_.find_window(kelo.pid(), "main"); }, 20s))
        << "main is destroyed, not hidden";
    EXPECT_FALSE(kelo.wait_for(0ms).has_value()) << "Kelo runs on";
    EXPECT_EQ(x_.find_window(kelo.pid(), "overlay"), overlay);
  };
  close_main(1);

  // A second launch hands over and ends; the running Kelo makes a new main and shows it.
  {
    ChildProcess second({KELO_BINARY}, ChildOptions{env_});
    auto code = second.wait_for(20s);
    ASSERT_TRUE(code.has_value()) << "the second launch ends";
    EXPECT_EQ(*code, 0);
  }
  std::optional<Window> remade = wait_for_new_main(kelo.pid(), main_window);
  ASSERT_TRUE(remade) << "a second launch brings a new main";

  close_main(2);

  // The tray: a click on the icon pops the menu up; its first entry is "Open settings".
  std::optional<Window> icon;
  ASSERT_TRUE(eventually(
      [&] {
        icon = x_.embedded_window(kelo.pid(), trayer.pid());
        return icon && x_.viewable(*icon);
      },
      20s))
      << "Kelo's icon is embedded in the tray";
  int ix = 0, iy = 0;
  unsigned width = 0, height = 0;
  ASSERT_TRUE(x_.root_geometry(*icon, ix, iy, width, height));
  input_.click(ix + static_cast<int>(width / 2), iy + static_cast<int>(height / 2));
  ASSERT_TRUE(eventually([&] { return x_.shown_popup_menu(kelo.pid()).has_value(); }, 20s))
      << "the tray menu pops up";
  input_.tap(XK_Down);
  input_.tap(XK_Return);
  EXPECT_TRUE(eventually([&] { return !x_.shown_popup_menu(kelo.pid()).has_value(); }, 20s));
  EXPECT_TRUE(wait_for_new_main(kelo.pid(), remade)) << "the tray's show brings a new main";

  ::kill(kelo.pid(), SIGTERM);
  auto code = kelo.wait_for(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

// A window manager with two virtual desktops for one test, one again afterwards.
struct TwoDesktops {
  TwoDesktops() { set(2); }
  ~TwoDesktops() { set(1); }
  static void set(int count) {
    ChildProcess xdotool({"xdotool", "set_num_desktops", std::to_string(count)});
    xdotool.wait_for(20s);
  }
};

void run_xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess xdotool(argv);
  xdotool.wait_for(20s);
}

TEST_F(KeloWindows, MainResizesByItsEdgesAndComesToTheUsersDesktop) {
  ChildProcess kelo({KELO_BINARY}, ChildOptions{env_});
  std::optional<Window> main_window = wait_for_new_main(kelo.pid(), std::nullopt);
  ASSERT_TRUE(main_window) << "main is shown at start";
  ASSERT_TRUE(eventually(
      [&] { return log().find("Page loaded in window main") != std::string::npos; }, 30s));

  // Its edges: the right one, then the bottom-right corner, then inwards past the smallest size.
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
  auto geometry = [&] { return x_.root_geometry(*main_window, x, y, width, height); };
  ASSERT_TRUE(geometry());
  ASSERT_EQ(width, 760u);
  ASSERT_EQ(height, 550u);
  auto sized = [&](unsigned w, unsigned h) {
    return eventually([&] { return geometry() && width == w && height == h; }, 10s);
  };
  EXPECT_TRUE(input_.drag(x + 759, y + 275, x + 879, y + 275, "e-resize"))
      << "the right edge shows " << input_.cursor();
  EXPECT_TRUE(sized(880, 550)) << "the right edge: " << width << "x" << height;
  ASSERT_TRUE(geometry());
  EXPECT_TRUE(input_.drag(x + static_cast<int>(width) - 1, y + static_cast<int>(height) - 1,
                          x + static_cast<int>(width) + 39, y + static_cast<int>(height) + 29,
                          "se-resize"))
      << "the corner shows " << input_.cursor();
  EXPECT_TRUE(sized(920, 580)) << "the bottom-right corner: " << width << "x" << height;
  ASSERT_TRUE(geometry());
  EXPECT_TRUE(input_.drag(x + static_cast<int>(width) - 1, y + 300,
                          x + static_cast<int>(width) - 400, y + 300, "e-resize"));
  EXPECT_TRUE(sized(760, 580)) << "no smaller than 760 x 550: " << width << "x" << height;
  // Inside the page the page's own cursor rules.
  XTestFakeMotionEvent(input_.display, -1, x + 300, y + 300, CurrentTime);
  XSync(input_.display, False);
  EXPECT_TRUE(eventually([&] { return input_.cursor() != "e-resize"; }, 10s));

  // On the second of two desktops while the user is on the first: a second launch brings it to
  // the first, and the user stays there.
  TwoDesktops desktops;
  run_xdotool({"set_desktop", "0"});
  run_xdotool({"set_desktop_for_window", std::to_string(*main_window), "1"});
  ASSERT_TRUE(eventually(
      [&] { return x_.desktop_of(*main_window) == 1ul && !x_.viewable(*main_window); }, 20s))
      << "main moved to the other desktop";
  ASSERT_EQ(x_.current_desktop(), 0ul);
  {
    ChildProcess second({KELO_BINARY}, ChildOptions{env_});
    auto code = second.wait_for(20s);
    ASSERT_TRUE(code.has_value()) << "the second launch ends";
    EXPECT_EQ(*code, 0);
  }
  EXPECT_TRUE(eventually(
      [&] { return x_.desktop_of(*main_window) == 0ul && x_.viewable(*main_window); }, 20s))
      << "main came to the user's desktop";
  EXPECT_EQ(x_.current_desktop(), 0ul) << "the user stayed on the desktop they were on";
  EXPECT_EQ(x_.find_window(kelo.pid(), "main"), main_window) << "the same window, not a new one";

  ::kill(kelo.pid(), SIGTERM);
  auto code = kelo.wait_for(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

}  // namespace
