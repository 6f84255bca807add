/*
 * Builds short texts about the machine: distribution plus kernel, hardware architecture and kind
 * of desktop session. The distribution name is parsed from os-release text and joined with what
 * uname reports; the session is derived from three environment variables. The parser and the
 * session decision work only on their arguments, while thin callers do the reading of files and
 * environment.
 */
#include "platform/system_info.h"

#include <sys/utsname.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kelo::platform {
namespace {

// An empty variable counts as unset, so has_value() on the result also means non-empty.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// A value of os-release: quoted ("..." or '...') with backslash escapes, or bare.
std::string os_release_value(std::string raw) {
  // The size check keeps a lone quote character from being taken as both opening and closing
  // quote.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    raw = raw.substr(1, raw.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Skips the backslash and keeps the next character, so a\"b gives a"b; a backslash at the very
    // end stays.
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    out += raw[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> os_release_name(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    // Splits at the first '=', so a value may contain more of them; a repeated key keeps its last
    // value.
    values[line.substr(0, equals)] = os_release_value(line.substr(equals + 1));
  }
  if (auto it = values.find("PRETTY_NAME"); it != values.end() && !it->second.empty()) {
    return it->second;
  }
  auto name = values.find("NAME");
  if (name == values.end() || name->second.empty()) return std::nullopt;
  auto version = values.find("VERSION");
  if (version == values.end() || version->second.empty()) return name->second;
  return name->second + " " + version->second;
}

std::string operating_system_description() {
  std::optional<std::string> name;
  // A file that opens but yields no name does not end the search.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    name = os_release_name(text.str());
    if (name) break;
  }
  utsname uts{};
  const bool have_uts = ::uname(&uts) == 0;
  std::string kernel = have_uts ? std::string(uts.sysname) + " " + uts.release : "Linux";
  return name ? *name + ", " + kernel : kernel;
}

std::string machine_architecture() {
  utsname uts{};
  if (::uname(&uts) != 0) return "unknown";
  return uts.machine;
}

// An explicit "x11" outranks a set Wayland display; "tty" with only an X display gives "X11".
std::string describe_desktop_session(const std::optional<std::string>& xdg_session_type,
                                     const std::optional<std::string>& wayland_display,
                                     const std::optional<std::string>& display) {
  std::string type = xdg_session_type.value_or("");
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A session started from a console ("tty") that runs an X server still is an X11 session.
  const bool wayland = type == "wayland" || (type != "x11" && wayland_display.has_value());
  if (wayland) {
    return display ? "Wayland (X11 programs through XWayland)" : "Wayland";
  }
  if (type == "x11" || display) return "X11";
  // Gives back the caller's spelling, not the lowercased copy; non-empty type implies the optional
  // holds a value.
  if (!type.empty()) return *xdg_session_type;
  return "None";
}

std::string desktop_session_type() {
  return describe_desktop_session(env("XDG_SESSION_TYPE"), env("WAYLAND_DISPLAY"), env("DISPLAY"));
}

}  // namespace kelo::platform
