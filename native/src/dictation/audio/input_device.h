// Choosing the microphone: the setting `audio_input_device` names a device by the name the
// platform shows ("default" or nothing: the system's default), and the settings window lists the
// names it can offer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_capture.h"
#include "util/result.h"

namespace kelo::dictation {

// Exactly "default" or an empty text: no name (the default device); anything else unchanged.
std::optional<std::string> device_name_from_setting(std::string_view setting);

// The device whose name equals the given one after trimming (case-sensitive); a name that matches
// none logs a warning and falls back to the default device, as do no name, "default" and blanks.
// Fails with "No default audio input device found" when there is no default device.
util::Result<std::unique_ptr<platform::InputDevice>> open_input_device(
    platform::AudioHost& host, const std::optional<std::string>& name);

// The names to offer, in the platform's order: names that cannot be read, blank names and exact
// repeats are left out; a failed listing gives an empty list. Never fails.
std::vector<std::string> list_input_device_names(platform::AudioHost& host);

}  // namespace kelo::dictation
