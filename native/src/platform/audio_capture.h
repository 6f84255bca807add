// Microphone capture without OS types: the audio host lists input devices and names the default
// one; a device reports its own configuration (channels, rate, sample format) and builds an input
// stream in it. The stream calls its data callback with interleaved samples on the platform's own
// capture thread, and its error callback once when capture fails for good. Destroying the stream
// stops capture and releases both callbacks before it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace kelo::platform {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...
constexpr std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  return "unknown";
}

struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;  // Hz
  SampleFormat format = SampleFormat::F32;
};

// One captured buffer in the stream's format. Streams are built only for these three formats.
using InputSamples = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>,
                                  std::span<const float>>;
using InputDataCallback = std::function<void(const InputSamples& samples)>;
using InputErrorCallback = std::function<void(const std::string& error)>;

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Capture begins; the callbacks may run from now on.
  virtual util::Status start() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  // The name a user picks the device by; an error when the platform cannot tell it.
  virtual util::Result<std::string> name() const = 0;
  virtual util::Result<InputConfig> default_input_config() const = 0;
  // The stream captures at the given channel count and rate, in the given format (I16, U16 or
  // F32); nothing is resampled by the platform. The buffer size is the platform's default.
  virtual util::Result<std::unique_ptr<InputStream>> build_input_stream(
      const InputConfig& config, InputDataCallback on_data, InputErrorCallback on_error) const = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Devices that offer at least one input configuration, in the platform's order.
  virtual util::Result<std::vector<std::unique_ptr<InputDevice>>> input_devices() = 0;
  // The system's default input device; null when there is none.
  virtual util::Result<std::unique_ptr<InputDevice>> default_input_device() = 0;
};

struct AudioHostOptions {
  // The longest wait for one answer of the sound server: a server that hangs ends the call with
  // an error instead of holding its thread for good.
  std::chrono::milliseconds reply_limit{5000};
};

// The system's audio host (PulseAudio on Linux, which PipeWire also serves).
std::shared_ptr<AudioHost> default_audio_host(AudioHostOptions options = {});

// The sound server's name and version as it reports them ("pulseaudio 16.1", "PulseAudio (on
// PipeWire 1.0.5) 15.0.0"), or why none answered.
util::Result<std::string> describe_audio_server(AudioHostOptions options = {});

}  // namespace kelo::platform
