// The desktop's opener on X11 desktops: xdg-open, which asks the desktop (or the user's
// mimeapps.list) for the browser.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/process.h"
#include "platform/web_url.h"

namespace kelo::platform {
namespace {

namespace fs = std::filesystem;

// The first executable "xdg-open" in an absolute PATH entry; the working folder never counts.
std::optional<fs::path> find_opener() {
  const char* path = std::getenv("PATH");
  std::string_view entries = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!entries.empty()) {
    const auto colon = entries.find(':');
    const std::string_view entry = entries.substr(0, colon);
    entries = colon == std::string_view::npos ? std::string_view() : entries.substr(colon + 1);
    if (entry.empty() || entry.front() != '/') continue;
    fs::path candidate = fs::path(entry) / "xdg-open";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

util::Status open_in_browser(const std::string& url) {
  auto opener = find_opener();
  if (!opener) return util::fail("Failed to open URL: xdg-open was not found on PATH");
  ProcessSpec spec;
  spec.program = *opener;
  spec.args = {url};
  spec.stdin_mode = StdioMode::Null;
  spec.stdout_mode = StdioMode::Null;
  spec.stderr_mode = StdioMode::Null;
  if (auto started = spawn_detached(spec); !started) {
    return util::fail("Failed to open URL: " + started.error());
  }
  return {};
}

}  // namespace kelo::platform
