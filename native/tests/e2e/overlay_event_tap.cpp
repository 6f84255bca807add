// Kelo itself (the same entry as main.cpp), plus a native listener that appends every overlay
// event the session emits ("recording-state", "hide-overlay-requested", "overlay-preferences") to
// the file named by $KELO_TEST_EVENT_LOG, one line each: the event name, a space, the payload's
// JSON. The desktop dictation tests read it to see the overlay's states and notices, which
// otherwise only reach the web page.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/run.h"

namespace {

// One write per line on an O_APPEND descriptor, so lines from concurrent emitters never mix.
void append_line(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  kelo::app::EntryHooks hooks;
  hooks.after_setup = [](kelo::core::AppHandle& app, kelo::platform::DesktopShell&,
                         const kelo::commands::CommandTable&) {
    const char* path = std::getenv("KELO_TEST_EVENT_LOG");
    if (path == nullptr) return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    for (const char* event : {"recording-state", "hide-overlay-requested", "overlay-preferences"}) {
      app.events().listen(event, [fd, name = std::string(event)](const nlohmann::json& payload) {
        append_line(fd, name + " " + payload.dump() + "\n");
      });
    }
  };
  return kelo::app::runtime_entry(argc, argv, hooks);
}
