// An in-memory audio host for tests: devices with any name, configuration and sample format, each
// step able to fail or stall, and streams that a test feeds buffer by buffer or fails at will. The
// test's own thread plays the platform's capture thread: `push` and `fail` call the running
// streams' callbacks, under the same lock that destroying a stream takes, as a real backend does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_capture.h"

namespace kelo::platform {

struct FakeDeviceSpec {
  std::optional<std::string> name;  // absent: the name cannot be read
  InputConfig config{1, 16000, SampleFormat::I16};
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  std::chrono::milliseconds start_delay{0};  // start() takes this long
  std::chrono::milliseconds close_delay{0};  // a started stream keeps capturing this long when
                                             // it is destroyed (a slow sound server)
  bool config_throws = false;  // reading the configuration throws (an unexpected failure)
  bool offers_input = true;    // false: an endpoint with no input configuration, never listed
};

class FakeAudioDevice {
 public:
  explicit FakeAudioDevice(FakeDeviceSpec spec) : spec_(std::move(spec)) {}

  const FakeDeviceSpec& spec() const { return spec_; }

  // Waits until at least `count` streams of this device capture.
  bool wait_until_capturing(std::chrono::milliseconds limit, std::size_t count = 1);
  std::size_t capturing_streams() const;
  std::size_t streams_built() const;
  // Streams that captured and have been destroyed since.
  std::size_t streams_closed() const;
  // Hands one buffer to every capturing stream; false when none captures.
  bool push(const InputSamples& samples);
  // Calls the error callback of every capturing stream.
  bool fail(const std::string& error);
  // Every stream that starts from now on hears `samples` at once, before any push: the user is
  // already speaking when capture begins. 16-bit devices only; empty stops it.
  void hear_at_start(std::vector<std::int16_t> samples);

  struct Registration;

 private:
  friend class FakeInputStream;
  friend class FakeInputDevice;
  void add(Registration* registration);
  void remove(Registration* registration);

  FakeDeviceSpec spec_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Registration*> capturing_;
  std::vector<std::int16_t> heard_at_start_;
  std::size_t built_ = 0;
  std::size_t closed_ = 0;
};

class FakeAudioHost final : public AudioHost {
 public:
  std::vector<std::shared_ptr<FakeAudioDevice>> devices;  // listing order
  std::shared_ptr<FakeAudioDevice> default_device;        // null: no default device
  std::optional<std::string> list_error;
  std::optional<std::string> default_error;

  std::shared_ptr<FakeAudioDevice> add_device(FakeDeviceSpec spec, bool make_default = false);

  util::Result<std::vector<std::unique_ptr<InputDevice>>> input_devices() override;
  util::Result<std::unique_ptr<InputDevice>> default_input_device() override;
};

}  // namespace kelo::platform
