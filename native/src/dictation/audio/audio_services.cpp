#include "dictation/audio/audio_services.h"

namespace kelo::dictation {

AudioServices audio_services(const core::AppHandle& app) {
  if (auto registered = app.try_state<AudioServices>()) {
    AudioServices services = *registered;
    if (!services.host) services.host = platform::default_audio_host();
    return services;
  }
  AudioServices services;
  services.host = platform::default_audio_host();
  return services;
}

}  // namespace kelo::dictation
