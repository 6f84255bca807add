/*
 * Resolves a microphone setting to a device and lists the names that can be chosen. A lookup that
 * yields nothing ends at the default device, so opening fails only when that one cannot be had.
 */
#include "dictation/audio/input_device.h"

#include <algorithm>

#include "diagnostics/logger.h"
#include "util/text_util.h"

namespace kelo::dictation {

std::optional<std::string> device_name_from_setting(std::string_view setting) {
  if (setting.empty() || setting == "default") return std::nullopt;
  return std::string(setting);
}

util::Result<std::unique_ptr<platform::InputDevice>> open_input_device(
    platform::AudioHost& host, const std::optional<std::string>& name) {
  if (name) {
    // Needed although device_name_from_setting has run: it passes " default " on unchanged, and
    // only the trimmed text is recognised as the default device, without a warning.
    const std::string wanted(util::trim_white_space(*name));
    if (!wanted.empty() && wanted != "default") {
      auto devices = host.input_devices();
      // A failed listing is not returned as an error; it takes the same warning and fallback as an
      // unknown name.
      if (devices) {
        for (auto& device : *devices) {
          auto device_name = device->name();
          // The first match wins, so a second device of the same name cannot be reached by name.
          if (device_name && *device_name == wanted) return std::move(device);
        }
      }
      diagnostics::log_warn("Audio", "Specified audio input device '" + wanted +
                                         "' not found; falling back to default device");
    }
  }
  auto device = host.default_input_device();
  if (!device) return util::fail("No default audio input device found: " + device.error());
  // A successful call can still carry a null pointer, hence the second check.
  if (!*device) return util::fail("No default audio input device found");
  return std::move(*device);
}

std::vector<std::string> list_input_device_names(platform::AudioHost& host) {
  std::vector<std::string> names;
  auto devices = host.input_devices();
  if (!devices) return names;
  for (const auto& device : *devices) {
    auto name = device->name();
    if (!name || util::is_blank(*name)) continue;
    if (std::find(names.begin(), names.end(), *name) != names.end()) continue;
    names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace kelo::dictation
