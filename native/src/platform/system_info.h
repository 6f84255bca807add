// What the diagnostic report says about the machine: operating system and version, architecture
// and the kind of desktop session. Read from the system each time; never fails.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace kelo::platform {

// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64": the distribution's name from os-release
// and the kernel's release.
std::string operating_system_description();
// The machine as the kernel names it: "x86_64", "aarch64".
std::string machine_architecture();
// "Wayland" (with " (X11 programs through XWayland)" when DISPLAY is set too), "X11", the session
// type as given when neither display is there, or "None".
std::string desktop_session_type();

// Pure parts, for tests: the PRETTY_NAME (else NAME and VERSION) of an os-release text, and the
// session type from the three environment values.
std::optional<std::string> os_release_name(const std::string& os_release_text);
std::string describe_desktop_session(const std::optional<std::string>& xdg_session_type,
                                     const std::optional<std::string>& wayland_display,
                                     const std::optional<std::string>& display);

}  // namespace kelo::platform
