// The PulseAudio audio host. Device names are the sources' descriptions; monitors of output sinks
// are not microphones and are left out (also as the default). A source reports its own rate and
// channel count; its sample format is offered as I16 when it captures signed 16-bit and as F32
// otherwise, since the server converts any other format losslessly enough and Kelo's capture
// takes only I16, U16 and F32.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/audio_capture.h"
#include "platform/linux/pulse_connection.h"

namespace kelo::platform {
namespace {

using pulse::PulseConnection;
using pulse::PulseLock;
using pulse::SourceInfo;

// Records microphone audio through libpulse and passes it to the caller's callbacks. A host lookup
// opens a connection and wraps the sources it finds in devices; a device builds a stream that is
// connected but corked, and start() uncorks it. From then on the loop thread drains the server's
// buffers and runs the data callback with the loop lock held. StreamCore is the state both threads
// share, so once its callbacks are registered it changes under that lock. Devices and streams
// share ownership of the connection, which closes when the last of them is gone.
constexpr const char* kClientName = "Kelo";
// How much audio the server collects before it hands a buffer over.
constexpr std::chrono::microseconds kFragment{10000};

// Everything the loop thread touches; it lives at a fixed address for the stream's lifetime.
struct StreamCore {
  // Keeps the loop and the context alive while the stream exists, even after the device that built
  // it is gone.
  std::shared_ptr<PulseConnection> connection;
  pa_stream* stream = nullptr;
  SampleFormat format = SampleFormat::F32;
  InputDataCallback on_data;
  InputErrorCallback on_error;
  bool report_errors = false;  // once the stream was ready: later failures go to on_error
  // Limits on_error to one call per stream, since a failing read and the state change can both
  // report the same breakdown.
  bool error_reported = false;
  std::vector<unsigned char> aligned;  // copy of a buffer the server handed over misaligned
};

// Hands one buffer to on_data as samples of type T. A trailing partial sample is dropped: 10 bytes
// as float give 2 samples. The span points into the server's buffer or into `aligned`, so it is
// valid only during the callback.
template <typename T>
void deliver_as(StreamCore& core, const void* data, std::size_t bytes) {
  const std::size_t count = bytes / sizeof(T);
  if (count == 0) return;
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) != 0) {
    // The extra alignof(T) bytes leave room to move the start up to an aligned address: 480 floats
    // reserve 1924 bytes for 1920 bytes of data. std::align therefore finds a place, and the
    // vector keeps its capacity for later buffers.
    core.aligned.resize(count * sizeof(T) + alignof(T));
    void* start = core.aligned.data();
    std::size_t space = core.aligned.size();
    start = std::align(alignof(T), count * sizeof(T), start, space);
    std::memcpy(start, data, count * sizeof(T));
    data = start;
  }
  core.on_data(InputSamples(std::span<const T>(static_cast<const T*>(data), count)));
}

// Runs on the loop thread with the lock held, so on_error is called under the lock too. Failures
// before the stream was ready stay silent here because build_input_stream returns them as its
// result.
void report_failure(StreamCore& core) {
  if (!core.report_errors || core.error_reported) return;
  core.error_reported = true;
  if (core.on_error) core.on_error(core.connection->last_error());
}

void on_stream_state(pa_stream* stream, void* userdata) {
  auto* core = static_cast<StreamCore*>(userdata);
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) report_failure(*core);
  // Wakes build_input_stream, whose wait checks the stream state again after each signal.
  pa_threaded_mainloop_signal(core->connection->loop(), 0);
}

void on_stream_read(pa_stream* stream, std::size_t, void* userdata) {
  auto* core = static_cast<StreamCore*>(userdata);
  // Several buffers may be queued when the callback runs, so it reads until the queue is empty.
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0) {
      report_failure(*core);
      return;
    }
    // Zero bytes mean the queue is empty, and then there is nothing to drop.
    if (bytes == 0) return;
    // A null pointer with a size is a hole in the record buffer: nothing to hand over.
    if (data != nullptr && core->on_data) {
      switch (core->format) {
        case SampleFormat::I16:
          deliver_as<std::int16_t>(*core, data, bytes);
          break;
        default:
          deliver_as<float>(*core, data, bytes);
          break;
      }
    }
    // A hole has to be dropped as well, or the next peek would return it again. This also ends the
    // life of `data`, so it comes after the delivery.
    pa_stream_drop(stream);
  }
}

// Carries the server's answer from on_cork on the loop thread to start(), which waits on its own
// stack copy.
struct CorkResult {
  pa_threaded_mainloop* loop;
  bool done = false;
  bool success = false;
};

void on_cork(pa_stream*, int success, void* userdata) {
  auto* result = static_cast<CorkResult*>(userdata);
  result->done = true;
  result->success = success != 0;
  pa_threaded_mainloop_signal(result->loop, 0);
}

class PulseInputStream final : public InputStream {
 public:
  explicit PulseInputStream(std::unique_ptr<StreamCore> core) : core_(std::move(core)) {}

  ~PulseInputStream() override {
    {
      // The inner block releases the lock before core_ is destroyed. core_ may hold the last
      // reference to the connection, whose destructor stops the loop thread, and that must not
      // happen with the lock held.
      PulseLock lock(core_->connection->loop());
      if (core_->stream != nullptr) {
        // Both callbacks are removed before the disconnect, so closing the stream ourselves is not
        // reported as an error and the loop thread cannot reach a freed StreamCore.
        pa_stream_set_state_callback(core_->stream, nullptr, nullptr);
        pa_stream_set_read_callback(core_->stream, nullptr, nullptr);
        pa_stream_disconnect(core_->stream);
        pa_stream_unref(core_->stream);
        core_->stream = nullptr;
      }
      // The callbacks own what the caller handed over (queue ends); they go now, not later.
      core_->on_data = nullptr;
      core_->on_error = nullptr;
    }
  }

  util::Status start() override {
    PulseLock lock(core_->connection->loop());
    CorkResult result{core_->connection->loop()};
    pa_operation* operation = pa_stream_cork(core_->stream, 0, &on_cork, &result);
    if (operation == nullptr) return util::fail(core_->connection->last_error());
    // The operation can also end without on_cork, for instance when the stream fails. Testing its
    // state as well ends the wait early, and `success` then stays false.
    const bool answered = core_->connection->wait_until(
        [&] { return result.done || pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    // Cancelled, its callback never runs: `result` lives on this stack only until the return.
    if (!answered) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (!answered) return util::fail(core_->connection->no_answer());
    if (!result.success) return util::fail(core_->connection->last_error());
    return {};
  }

  // The loop must stay locked by the caller while building.
  StreamCore& core() { return *core_; }

 private:
  std::unique_ptr<StreamCore> core_;
};

class PulseInputDevice final : public InputDevice {
 public:
  PulseInputDevice(std::shared_ptr<PulseConnection> connection, SourceInfo source)
      : connection_(std::move(connection)), source_(std::move(source)) {}

  util::Result<std::string> name() const override {
    // Descriptions serve as device names, so a source without one yields an error and not its
    // internal identifier.
    if (!source_.description) return util::fail("The audio source has no description");
    return *source_.description;
  }

  util::Result<InputConfig> default_input_config() const override {
    if (!pa_sample_spec_valid(&source_.spec)) {
      return util::fail("The audio source reports an invalid sample format");
    }
    InputConfig config;
    config.channels = source_.spec.channels;
    config.sample_rate = source_.spec.rate;
    // The comparison is with the machine's own byte order: on a little-endian machine a big-endian
    // 16-bit source is offered as F32, and the server converts it.
    config.format = source_.spec.format == PA_SAMPLE_S16NE ? SampleFormat::I16 : SampleFormat::F32;
    return config;
  }

  // Returns a stream that is ready but corked; no samples flow until start(). Every failure up to
  // that point comes back as the result and never through on_error.
  util::Result<std::unique_ptr<InputStream>> build_input_stream(
      const InputConfig& config, InputDataCallback on_data,
      InputErrorCallback on_error) const override {
    pa_sample_spec spec{};
    if (config.format == SampleFormat::I16) {
      spec.format = PA_SAMPLE_S16NE;
    } else if (config.format == SampleFormat::F32) {
      spec.format = PA_SAMPLE_FLOAT32NE;
    } else {
      return util::fail("PulseAudio cannot capture " +
                        std::string(sample_format_name(config.format)) + " samples");
    }
    spec.rate = config.sample_rate;
    spec.channels = static_cast<std::uint8_t>(config.channels);
    // The check uses the channel count before narrowing, because 258 channels would become 2 in
    // eight bits and pass as a valid format.
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return util::fail("Invalid sample format");
    }
    pa_channel_map map = source_.channel_map;
    // The map must have as many channels as the sample format. The source's own layout is kept
    // when the counts agree; otherwise a default layout is built for the requested count.
    if (map.channels != spec.channels) {
      pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    }

    auto core = std::make_unique<StreamCore>();
    core->connection = connection_;
    core->format = config.format;
    core->on_data = std::move(on_data);
    core->on_error = std::move(on_error);
    // The stream takes the core before the lock is taken. On an early return the lock, declared
    // later, is released first, and the stream's destructor then cleans up under a lock of its
    // own.
    auto stream = std::make_unique<PulseInputStream>(std::move(core));
    StreamCore& c = stream->core();

    PulseLock lock(connection_->loop());
    c.stream = pa_stream_new(connection_->context(), "Kelo microphone", &spec, &map);
    if (c.stream == nullptr) return util::fail(connection_->last_error());
    pa_stream_set_state_callback(c.stream, &on_stream_state, &c);
    pa_stream_set_read_callback(c.stream, &on_stream_read, &c);
    pa_buffer_attr attr{};
    // The value -1 leaves a setting to the server. For recording, the fragment size below is what
    // sets how often data arrives.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // Converts the 10 ms fragment to bytes of the requested format: 48000 Hz stereo F32 gives 480
    // frames of 8 bytes, so 3840.
    attr.fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(kFragment.count()), &spec));
    // A stream on a removed device fails instead of moving to another microphone unasked.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(c.stream, source_.name.c_str(), &attr, flags) < 0) {
      return util::fail(connection_->last_error());
    }
    pa_stream* built = c.stream;
    // Waits for either outcome, since a refused stream never becomes ready; the state is then read
    // again to tell the two apart.
    const bool settled = connection_->wait_until([built] {
      const pa_stream_state_t state = pa_stream_get_state(built);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled) return util::fail(connection_->no_answer());
    if (pa_stream_get_state(c.stream) != PA_STREAM_READY) {
      return util::fail(connection_->last_error());
    }
    // Set last, under the same lock, so that a failure is delivered either as this method's result
    // or through on_error, but not both.
    c.report_errors = true;
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  std::shared_ptr<PulseConnection> connection_;
  SourceInfo source_;
};

class PulseAudioHost final : public AudioHost {
 public:
  explicit PulseAudioHost(AudioHostOptions options) : options_(options) {}

  // All devices from one call share the connection opened here. An empty list is a success and
  // means that monitors were the only sources, or that there were none.
  util::Result<std::vector<std::unique_ptr<InputDevice>>> input_devices() override {
    auto connection = PulseConnection::connect(kClientName, options_.reply_limit);
    if (!connection) return util::fail(connection.error());
    auto sources = (*connection)->list_sources();
    if (!sources) return util::fail(sources.error());
    std::vector<std::unique_ptr<InputDevice>> devices;
    for (auto& source : *sources) {
      if (source.monitor) continue;
      devices.push_back(std::make_unique<PulseInputDevice>(*connection, std::move(source)));
    }
    return devices;
  }

  // A null device with a successful result means there is no usable default: the server names
  // none, the named source is a monitor, or it is not in the list, which is fetched by a separate
  // request.
  util::Result<std::unique_ptr<InputDevice>> default_input_device() override {
    auto connection = PulseConnection::connect(kClientName, options_.reply_limit);
    if (!connection) return util::fail(connection.error());
    auto name = (*connection)->default_source_name();
    if (!name) return util::fail(name.error());
    if (name->empty()) return std::unique_ptr<InputDevice>();
    auto sources = (*connection)->list_sources();
    if (!sources) return util::fail(sources.error());
    for (auto& source : *sources) {
      if (source.name != *name) continue;
      if (source.monitor) break;
      return std::unique_ptr<InputDevice>(
          std::make_unique<PulseInputDevice>(*connection, std::move(source)));
    }
    return std::unique_ptr<InputDevice>();
  }

 private:
  AudioHostOptions options_;
};

}  // namespace

std::shared_ptr<AudioHost> default_audio_host(AudioHostOptions options) {
  return std::make_shared<PulseAudioHost>(options);
}

// Opens a connection just for this question and closes it on return.
util::Result<std::string> describe_audio_server(AudioHostOptions options) {
  auto connection = PulseConnection::connect(kClientName, options.reply_limit);
  if (!connection) return util::fail(connection.error());
  return (*connection)->server_identity();
}

}  // namespace kelo::platform
