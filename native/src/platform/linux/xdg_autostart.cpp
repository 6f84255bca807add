#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "platform/autostart.h"
#include "platform/paths.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace kelo::platform {
namespace fs = std::filesystem;
namespace {

constexpr char kEntryName[] = "com.kelo.app.desktop";

// One argument of an Exec line. Two escapes apply, in this order: the Exec quoting (an argument
// with a reserved character is put in double quotes, with `"`, backquote, `$` and backslash
// preceded by a backslash; a literal `%` is written twice), then the escapes of every desktop-entry
// string (backslash, line feed, tab, carriage return), because a reader undoes the string escapes
// first.
std::string exec_argument(const std::string& arg) {
  bool plain = !arg.empty();
  for (char c : arg) {
    if (std::string_view(" \t\n\r\"'\\><~|&;$*?#()`=%").find(c) != std::string_view::npos) {
      plain = false;
    }
  }
  std::string quoted;
  if (plain) {
    quoted = arg;
  } else {
    quoted += '"';
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '%':
        out += "%%";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

util::Status write_atomically(const fs::path& target, const std::string& text) {
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal prepended to a
  // temporary string.
  std::string name = ".";
  name += target.filename().string();
  name += ".tmp-";
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const fs::path temp = target.parent_path() / name;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return util::fail(util::last_os_error_text());
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto error = util::last_os_error_text();
      ::close(fd);
      ::unlink(temp.c_str());
      return util::fail(error);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto error = util::last_os_error_text();
    ::unlink(temp.c_str());
    return util::fail(error);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    auto error = util::last_os_error_text();
    ::unlink(temp.c_str());
    return util::fail(error);
  }
  return {};
}

class XdgAutostart final : public AutostartFacility {
 public:
  XdgAutostart(fs::path folder, fs::path program, std::vector<std::string> args)
      : folder_(std::move(folder)), program_(std::move(program)), args_(std::move(args)) {}

  util::Status enable() override {
    // A desktop entry holds UTF-8 only: a program path that is not would make an entry that never
    // starts anything.
    if (!util::is_valid_utf8(program_.native())) {
      return util::fail("The program path is not valid UTF-8 and cannot be written into " +
                        std::string(kEntryName));
    }
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) return util::fail(util::os_error_text(ec.value()));
    return write_atomically(folder_ / kEntryName, autostart_entry_text(program_, args_));
  }

  util::Status disable() override {
    if (::unlink((folder_ / kEntryName).c_str()) != 0)
      return util::fail(util::last_os_error_text());
    return {};
  }

 private:
  fs::path folder_;
  fs::path program_;
  std::vector<std::string> args_;
};

}  // namespace

std::string autostart_entry_text(const fs::path& program, const std::vector<std::string>& args) {
  std::string exec = exec_argument(program.string());
  for (const auto& arg : args) {
    exec += ' ';
    exec += exec_argument(arg);
  }
  std::string entry = "[Desktop Entry]\nType=Application\nName=Kelo\nExec=";
  entry += exec;
  entry += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return entry;
}

std::unique_ptr<AutostartFacility> create_xdg_autostart(fs::path folder, fs::path program,
                                                        std::vector<std::string> args) {
  return std::make_unique<XdgAutostart>(std::move(folder), std::move(program), std::move(args));
}

namespace {
// Start at login where it cannot be arranged: every request fails with the reason.
class UnavailableAutostart final : public AutostartFacility {
 public:
  explicit UnavailableAutostart(std::string reason) : reason_(std::move(reason)) {}
  util::Status enable() override { return util::fail(reason_); }
  util::Status disable() override { return util::fail(reason_); }

 private:
  std::string reason_;
};
}  // namespace

std::unique_ptr<AutostartFacility> create_user_autostart(std::vector<std::string> args) {
  auto folder = xdg_autostart_dir();
  if (!folder) {
    return std::make_unique<UnavailableAutostart>(
        "The autostart folder is unknown: neither XDG_CONFIG_HOME nor HOME names a folder");
  }
  auto program = executable_path();
  if (!program) {
    return std::make_unique<UnavailableAutostart>(
        "The program's own path is unknown: /proc/self/exe cannot be read");
  }
  return create_xdg_autostart(std::move(*folder), std::move(*program), std::move(args));
}

std::optional<fs::path> xdg_autostart_dir() {
  auto config = user_config_dir();
  if (!config) return std::nullopt;
  return *config / "autostart";
}

}  // namespace kelo::platform
