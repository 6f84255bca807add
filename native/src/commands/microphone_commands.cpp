// The settings window's microphone choice and its microphone test.
#include <nlohmann/json.hpp>

#include "commands/command_table.h"
#include "dictation/audio/audio_services.h"
#include "dictation/audio/input_device.h"
#include "dictation/audio/mic_meter.h"
#include "settings/settings_store.h"

namespace kelo::commands {
namespace {

// Enumerated on the runtime worker: short, and it takes no lock a recording or a meter holds.
CommandResult get_audio_input_devices(CommandCall& call) {
  const auto services = dictation::audio_services(call.handle());
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  if (services.host) {
    for (auto& name : dictation::list_input_device_names(*services.host)) {
      names.push_back(std::move(name));
    }
  }
  return Answer::of(names);
}

// Settings that cannot be had give the defaults: the test then measures the default microphone.
CommandResult start_mic_meter(CommandCall& call) {
  auto loaded = call.run_worker("Settings load", [] { return settings::load_settings(); });
  const std::string device =
      loaded ? loaded->audio_input_device : settings::default_settings().audio_input_device;
  auto started =
      dictation::spawn_mic_meter_thread(call.app(), dictation::device_name_from_setting(device));
  if (!started) return util::fail(started.error());
  return Answer::null();
}

CommandResult stop_mic_meter(CommandCall& call) {
  dictation::stop_mic_meter_thread(call.handle());
  return Answer::null();
}

}  // namespace

void register_microphone_commands(CommandTable& table) {
  table.bind("get_audio_input_devices", get_audio_input_devices);
  table.bind("start_mic_meter", start_mic_meter);
  table.bind("stop_mic_meter", stop_mic_meter);
}

}  // namespace kelo::commands
