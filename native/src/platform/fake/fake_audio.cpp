/*
 * Plays the audio interfaces from state held in shared FakeAudioDevice objects. The host wraps a
 * device in a new FakeInputDevice for each request, and that builds streams which share the same
 * device, so a test's own handle sees what the code under test does. A started stream registers
 * the address of its callbacks with the device, and push and fail walk that list. Destroying the
 * stream takes the address out again before the callbacks are released.
 */
#include "platform/fake/fake_audio.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace kelo::platform {

// Lives inside its stream; the device keeps only a pointer, so the stream must call remove before
// it dies.
struct FakeAudioDevice::Registration {
  InputDataCallback on_data;
  InputErrorCallback on_error;
};

void FakeAudioDevice::add(Registration* registration) {
  {
    std::lock_guard lock(mutex_);
    capturing_.push_back(registration);
    // Runs under the lock, so these samples arrive before any push, and before start() returns.
    // The callback must not call back into the device, whose mutex is not recursive.
    if (!heard_at_start_.empty() && spec_.config.format == SampleFormat::I16) {
      registration->on_data(std::span<const std::int16_t>(heard_at_start_));
    }
  }
  changed_.notify_all();
}

void FakeAudioDevice::hear_at_start(std::vector<std::int16_t> samples) {
  std::lock_guard lock(mutex_);
  heard_at_start_ = std::move(samples);
}

void FakeAudioDevice::remove(Registration* registration) {
  {
    std::lock_guard lock(mutex_);
    // Removal and count change under one lock, so no reader sees one without the other. Taking the
    // lock also waits for a push or fail in progress, after which no callback of this stream can
    // run.
    std::erase(capturing_, registration);
    ++closed_;
  }
  changed_.notify_all();
}

bool FakeAudioDevice::wait_until_capturing(std::chrono::milliseconds limit, std::size_t count) {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so enough running streams return true at once; false
  // means the limit passed with fewer than count.
  return changed_.wait_for(lock, limit, [&] { return capturing_.size() >= count; });
}

std::size_t FakeAudioDevice::capturing_streams() const {
  std::lock_guard lock(mutex_);
  return capturing_.size();
}

std::size_t FakeAudioDevice::streams_built() const {
  std::lock_guard lock(mutex_);
  return built_;
}

std::size_t FakeAudioDevice::streams_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool FakeAudioDevice::push(const InputSamples& samples) {
  std::lock_guard lock(mutex_);
  // A callback must not destroy its own stream here: remove would need the mutex this thread
  // already holds.
  for (auto* registration : capturing_) registration->on_data(samples);
  return !capturing_.empty();
}

bool FakeAudioDevice::fail(const std::string& error) {
  std::lock_guard lock(mutex_);
  for (auto* registration : capturing_) {
    if (registration->on_error) registration->on_error(error);
  }
  return !capturing_.empty();
}

class FakeInputStream final : public InputStream {
 public:
  FakeInputStream(std::shared_ptr<FakeAudioDevice> device, InputDataCallback on_data,
                  InputErrorCallback on_error)
      : device_(std::move(device)), registration_{std::move(on_data), std::move(on_error)} {}
  ~FakeInputStream() override {
    const auto& spec = device_->spec();
    // The delay comes before remove and outside the lock, so pushes still reach the stream
    // meanwhile. A stream that never started was never registered and skips both steps.
    if (started_ && spec.close_delay.count() > 0) std::this_thread::sleep_for(spec.close_delay);
    if (started_) device_->remove(&registration_);
    // Released here, before the destructor returns, as a real stream releases its callbacks.
    registration_.on_data = nullptr;
    registration_.on_error = nullptr;
  }

  util::Status start() override {
    const auto& spec = device_->spec();
    if (spec.start_delay.count() > 0) std::this_thread::sleep_for(spec.start_delay);
    // Checked after the delay, so a start can be slow and then fail. started_ stays false, and the
    // destructor then leaves the device's list and closed count alone.
    if (spec.start_error) return util::fail(*spec.start_error);
    device_->add(&registration_);
    started_ = true;
    return {};
  }

 private:
  std::shared_ptr<FakeAudioDevice> device_;
  FakeAudioDevice::Registration registration_;
  bool started_ = false;
};

class FakeInputDevice final : public InputDevice {
 public:
  explicit FakeInputDevice(std::shared_ptr<FakeAudioDevice> device) : device_(std::move(device)) {}

  util::Result<std::string> name() const override {
    if (!device_->spec().name) return util::fail("device name is unavailable");
    return *device_->spec().name;
  }
  util::Result<InputConfig> default_input_config() const override {
    const auto& spec = device_->spec();
    if (spec.config_throws) throw std::runtime_error("fake device configuration exploded");
    if (spec.config_error) return util::fail(*spec.config_error);
    return spec.config;
  }
  // The requested configuration is ignored; buffers arrive in whatever format the test pushes.
  // Only successful builds are counted, since build_error returns first.
  util::Result<std::unique_ptr<InputStream>> build_input_stream(
      const InputConfig&, InputDataCallback on_data, InputErrorCallback on_error) const override {
    if (device_->spec().build_error) return util::fail(*device_->spec().build_error);
    {
      std::lock_guard lock(device_->mutex_);
      ++device_->built_;
    }
    return std::unique_ptr<InputStream>(
        std::make_unique<FakeInputStream>(device_, std::move(on_data), std::move(on_error)));
  }

 private:
  std::shared_ptr<FakeAudioDevice> device_;
};

std::shared_ptr<FakeAudioDevice> FakeAudioHost::add_device(FakeDeviceSpec spec, bool make_default) {
  auto device = std::make_shared<FakeAudioDevice>(std::move(spec));
  devices.push_back(device);
  if (make_default) default_device = device;
  return device;
}

util::Result<std::vector<std::unique_ptr<InputDevice>>> FakeAudioHost::input_devices() {
  if (list_error) return util::fail(*list_error);
  std::vector<std::unique_ptr<InputDevice>> out;
  for (const auto& device : devices) {
    // Only the listing is filtered: a device without input can still be handed out as the default.
    if (device->spec().offers_input) out.push_back(std::make_unique<FakeInputDevice>(device));
  }
  return out;
}

util::Result<std::unique_ptr<InputDevice>> FakeAudioHost::default_input_device() {
  if (default_error) return util::fail(*default_error);
  if (!default_device) return std::unique_ptr<InputDevice>();
  return std::unique_ptr<InputDevice>(std::make_unique<FakeInputDevice>(default_device));
}

}  // namespace kelo::platform
