// Start at login: registers Kelo for the user's session with its launch arguments, or removes that
// registration. Error texts are the system's ("... (os error N)").
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace kelo::platform {

class AutostartFacility {
 public:
  virtual ~AutostartFacility() = default;
  virtual util::Status enable() = 0;
  // Removing a registration that does not exist fails with the system's not-found text.
  virtual util::Status disable() = 0;
};

// An XDG autostart entry "com.kelo.app.desktop" in `folder` that starts `program` with `args`.
std::unique_ptr<AutostartFacility> create_xdg_autostart(std::filesystem::path folder,
                                                        std::filesystem::path program,
                                                        std::vector<std::string> args);
// The entry for the running program in the user's autostart folder; when that folder or the
// program's own path cannot be found, a facility whose every request fails with that reason (so the
// failure is reported, never skipped).
std::unique_ptr<AutostartFacility> create_user_autostart(std::vector<std::string> args);
// $XDG_CONFIG_HOME/autostart (or ~/.config/autostart).
std::optional<std::filesystem::path> xdg_autostart_dir();
// The desktop entry text for the program and arguments, with Exec quoted and escaped as entries
// require.
std::string autostart_entry_text(const std::filesystem::path& program,
                                 const std::vector<std::string>& args);

}  // namespace kelo::platform
