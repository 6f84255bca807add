// What the diagnostic report says about the machine: the distribution's name and the session type.
#include "platform/system_info.h"

#include <gtest/gtest.h>

using kelo::platform::describe_desktop_session;
using kelo::platform::os_release_name;

TEST(SystemInfo, DistributionNameFromOsRelease) {
  // PRETTY_NAME wins over NAME and VERSION when it is there, and its quotes are dropped.
  EXPECT_EQ(os_release_name("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
                            "(bookworm)\"\nVERSION=\"12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  // Bare and single-quoted values are read too, and the comment line is skipped.
  EXPECT_EQ(os_release_name("# comment\nNAME=Fedora\nVERSION='40 (Workstation)'\n"),
            "Fedora 40 (Workstation)")
      << "without PRETTY_NAME: NAME and VERSION";
  // The file text is NAME="Arch \"Linux\"": the escaped quotes stay as plain ones, and without
  // VERSION the name stands alone.
  EXPECT_EQ(os_release_name("NAME=\"Arch \\\"Linux\\\"\"\n"), "Arch \"Linux\"");
  // An ID alone is not taken as a name.
  EXPECT_EQ(os_release_name("ID=alpine\n"), std::nullopt);
  EXPECT_EQ(os_release_name(""), std::nullopt);
}

TEST(SystemInfo, SessionTypeTable) {
  using O = std::optional<std::string>;
  struct Case {
    O type, wayland, display;
    std::string expected;
  };
  // A type of x11 or wayland decides; "tty" says nothing about graphics, so the display does. A
  // display beside Wayland adds the XWayland note, an unknown type such as "mir" is passed on as
  // it is, and nothing at all gives "None".
  const Case cases[] = {
      {"x11", {}, ":0", "X11"},
      {"X11", {}, {}, "X11"},
      {"wayland", "wayland-0", {}, "Wayland"},
      {"wayland", "wayland-0", ":0", "Wayland (X11 programs through XWayland)"},
      {"tty", {}, ":1", "X11"},  // startx from a console
      {{}, "wayland-1", {}, "Wayland"},
      {{}, {}, ":99", "X11"},
      {"mir", {}, {}, "mir"},
      {{}, {}, {}, "None"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_desktop_session(c.type, c.wayland, c.display), c.expected)
        << c.type.value_or("-") << " " << c.wayland.value_or("-") << " " << c.display.value_or("-");
  }
  // These depend on the machine running the test, so only their being non-empty can be checked.
  EXPECT_FALSE(kelo::platform::operating_system_description().empty());
  EXPECT_FALSE(kelo::platform::machine_architecture().empty());
}
