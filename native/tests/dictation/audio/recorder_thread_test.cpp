// The owner thread over the fake audio host: which device it opens, why a start fails, how a
// recording ends (Stop, Cancel, a stream error, an unexpected failure) and what it logs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "dictation/audio/input_device.h"
#include "dictation/audio/recording_speech.h"
#include "recorder_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scripted_detector.h"
#include "util/text_util.h"

namespace kelo::dictation {
namespace {

namespace fs = std::filesystem;
using testing::count_occurrences;
using testing::flush_test_log;
using testing::read_wav_samples;
using testing::RecorderFixture;

using RecorderThread = RecorderFixture;

TEST_F(RecorderThread, OpensTheNamedDeviceAfterTrimmingElseTheDefault) {
  (void)testing::test_log_folder();
  platform::FakeDeviceSpec usb;
  usb.name = "USB Mic";
  auto usb_device = host_->add_device(usb);
  // A device with a blank name is in the list but must not be picked: whenever the USB device is
  // not used, the built-in one has to account for the new stream.
  platform::FakeDeviceSpec blank;
  blank.name = "  ";
  host_->add_device(blank);
  auto built_in = add_default({.name = "Built-in"});
  struct Case {
    std::optional<std::string> setting;
    bool usb;
    bool warns;
  };
  // The setting is trimmed and then compared with case. " USB Mic\t" finds its device and "
  // default " means the default one, while "usb mic" and "Default" are names that match nothing,
  // so they warn and fall back.
  const Case cases[] = {
      {std::nullopt, false, false}, {"USB Mic", true, false},    {" USB Mic\t", true, false},
      {"default", false, false},    {" default ", false, false}, {"usb mic", false, true},
      {"Missing", false, true},     {"Default", false, true},
  };
  for (const auto& c : cases) {
    // The stream counters run on through the whole loop, so each case is judged by the difference
    // it makes.
    const std::size_t usb_before = usb_device->streams_built();
    const std::size_t built_in_before = built_in->streams_built();
    auto r = request();
    r.device_name = c.setting;
    ASSERT_TRUE(start(r).ok());
    ASSERT_TRUE(finish(RecorderCommand::Cancel).ok());
    EXPECT_EQ(usb_device->streams_built() - usb_before, c.usb ? 1u : 0u)
        << c.setting.value_or("(none)");
    EXPECT_EQ(built_in->streams_built() - built_in_before, c.usb ? 0u : 1u);
    // The warning quotes the trimmed setting. Each case that warns has a name of its own, so a
    // count of 1 holds even with lines from earlier cases still in the log.
    const std::string warning = "Specified audio input device '" +
                                std::string(util::trim_white_space(c.setting.value_or(""))) +
                                "' not found; falling back to default device";
    const std::string log = flush_test_log();
    EXPECT_EQ(count_occurrences(log, warning), c.warns ? 1u : 0u) << warning;
  }
}

TEST_F(RecorderThread, SetUpFailuresReachTheStarterAndLeaveNoFile) {
  struct Case {
    platform::FakeDeviceSpec spec;
    bool has_default;
    std::string error;
  };
  platform::FakeDeviceSpec config_error;
  config_error.config_error = "boom";
  platform::FakeDeviceSpec i32;
  i32.config.format = platform::SampleFormat::I32;
  platform::FakeDeviceSpec f64;
  f64.config.format = platform::SampleFormat::F64;
  platform::FakeDeviceSpec build_error;
  build_error.build_error = "no such stream";
  platform::FakeDeviceSpec no_channels;
  no_channels.config.channels = 0;
  platform::FakeDeviceSpec no_rate;
  no_rate.config.sample_rate = 0;
  platform::FakeDeviceSpec start_error;
  start_error.start_error = "device busy";
  // Each case breaks one step of the set-up: finding the device, reading its config, accepting the
  // format, channels and rate, building the stream and starting it. The host's own text is kept
  // after the recorder's prefix.
  const Case cases[] = {
      {{}, false, "No default audio input device found"},
      {config_error, true, "Failed to get default input config: boom"},
      {i32, true, "Unsupported sample format: I32"},
      {f64, true, "Unsupported sample format: F64"},
      {build_error, true, "Failed to build input stream: no such stream"},
      {no_channels, true, "Audio input reported zero channels"},
      {no_rate, true, "Audio input reported a zero sample rate"},
      {start_error, true, "Failed to start the input stream: device busy"},
  };
  for (const auto& c : cases) {
    // All cases share one host, so the devices and the default of the previous case have to go
    // first. Without that the case with no default would depend on its place in the table.
    host_->devices.clear();
    host_->default_device = nullptr;
    if (c.has_default) add_default(c.spec);
    auto started = start(request());
    ASSERT_FALSE(started.ok()) << c.error;
    EXPECT_EQ(started.error(), c.error);
    // A failed start must hand back an idle slot and take any partial file with it, including when
    // the failure comes as late as starting the stream.
    EXPECT_TRUE(state().recorder.lock()->idle());
    EXPECT_TRUE(fs::is_empty(dir_.path())) << c.error;
  }
  // The default device of the last case is still there, yet the host's error wins and its text is
  // added to the message.
  host_->default_error = "Connection refused";
  EXPECT_EQ(start(request()).error(), "No default audio input device found: Connection refused");

  add_default();
  host_->default_error.reset();
  // A plain file stands where the recording's folder should be, so the folder cannot be created.
  // Only the start of the message is compared, since the rest depends on the system.
  testing::write_file(dir_ / "file", "x");
  auto folder = start(request("file/rec.wav"));
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().rfind("Failed to create output directory: ", 0), 0u) << folder.error();
}

TEST_F(RecorderThread, StopWithoutAudioFailsAndCancelDiscards) {
  auto device = add_default();
  ASSERT_TRUE(start(request()).ok());
  // No buffer was pushed, so there is nothing to publish: the stop fails and the folder ends up
  // empty.
  auto stopped = finish(RecorderCommand::Stop);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "No audio samples were recorded");
  EXPECT_TRUE(fs::is_empty(dir_.path()));

  // Cancel keeps a recording published earlier and leaves no partial file.
  testing::write_file(dir_ / "rec.wav", "earlier");
  ASSERT_TRUE(start(request()).ok());
  ASSERT_TRUE(device->wait_until_capturing(std::chrono::seconds(5)));
  device->push(i16({1, 2, 3}));
  // The level event shows that the owner thread has taken the buffer, so the cancel really has
  // captured audio to discard.
  wait_for_levels(1);
  ASSERT_TRUE(finish(RecorderCommand::Cancel).ok());
  EXPECT_EQ(testing::read_file(dir_ / "rec.wav"), "earlier");
  EXPECT_FALSE(fs::exists(dir_ / "rec.wav.partial"));
  EXPECT_EQ(device->capturing_streams(), 0u);
}

TEST_F(RecorderThread, StopKeepsCapturingForTheTail) {
  auto device = add_default();
  // The tail must be long enough for the test to push more audio while the stop is still waiting.
  services().recorder.stop_tail = std::chrono::milliseconds(1500);
  ASSERT_TRUE(start(request()).ok());
  ASSERT_TRUE(device->wait_until_capturing(std::chrono::seconds(5)));
  device->push(i16({1000}));
  wait_for_levels(1);
  // The stop blocks until the recording is finished, so it runs on a second thread while this one
  // plays the microphone.
  auto stopping = std::async(std::launch::async, [&] { return finish(RecorderCommand::Stop); });
  // The slot empties just before the command goes out; audio said after that still counts.
  while (!state().recorder.lock()->idle()) std::this_thread::yield();
  EXPECT_TRUE(device->push(i16({2000, 3000})));
  ASSERT_TRUE(stopping.get().ok());
  // Samples pass through floats on their way to the file and positive ones lose a fraction: 1000 /
  // 32768 * 32767 = 999.97, cut to 999.
  EXPECT_EQ(read_wav_samples(dir_ / "rec.wav"), (std::vector<std::int16_t>{999, 1999, 2999}));
}

// What the file's buffer held is on disk while the tail is still being captured, so that publishing
// has only the tail left to write.
TEST_F(RecorderThread, TheRecordingIsWrittenOutWhileTheTailIsCaptured) {
  auto device = add_default();
  // The tail outlasts the two seconds of polling below. If the samples show up in that time, they
  // were written during the tail and not by the publishing that follows it.
  services().recorder.stop_tail = std::chrono::milliseconds(3000);
  ASSERT_TRUE(start(request()).ok());
  ASSERT_TRUE(device->wait_until_capturing(std::chrono::seconds(5)));
  const std::vector<std::int16_t> said(1600, 1000);
  device->push(i16(said));
  wait_for_levels(1);
  const fs::path partial = dir_ / "rec.wav.partial";
  // 44 bytes are the WAV header alone. The level event has already shown that the samples were
  // taken, so at this point they are held in memory.
  EXPECT_EQ(fs::file_size(partial), 44u) << "the samples were buffered, not written";
  auto stopping = std::async(std::launch::async, [&] { return finish(RecorderCommand::Stop); });
  // 1600 samples of two bytes after the header make 44 + 3200 = 3244 bytes.
  EXPECT_TRUE(testing::eventually([&] { return fs::file_size(partial) == 44 + 2 * said.size(); },
                                  std::chrono::seconds(2)))
      << "still " << fs::file_size(partial) << " bytes during the tail";
  ASSERT_TRUE(stopping.get().ok());
  EXPECT_EQ(read_wav_samples(dir_ / "rec.wav"), std::vector<std::int16_t>(1600, 999));
}

// Tearing a stream down can take the sound server a while; the stop does not wait for it, and
// nothing the stream still delivers meanwhile reaches the published recording.
TEST_F(RecorderThread, StopDoesNotWaitForTheStreamToCloseAndNothingLateReachesTheRecording) {
  // The device takes two seconds to close a stream, which leaves a window after the stop in which
  // it still captures.
  auto device = add_default({.close_delay = std::chrono::milliseconds(2000)});
  ASSERT_TRUE(start(request()).ok());
  ASSERT_TRUE(device->wait_until_capturing(std::chrono::seconds(5)));
  device->push(i16({1000, 2000}));
  wait_for_levels(1);
  ASSERT_TRUE(finish(RecorderCommand::Stop).ok());
  EXPECT_EQ(device->capturing_streams(), 1u) << "the stop waited for the stream to close";
  // The push is accepted because the stream is still open, but 3000 must not appear in the file
  // read at the end.
  EXPECT_TRUE(device->push(i16({3000})));
  // Read the file only after the stream has closed, so that the late buffer has had its full
  // chance to do damage.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (device->capturing_streams() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(device->capturing_streams(), 0u) << "the stream was never closed";
  EXPECT_EQ(read_wav_samples(dir_ / "rec.wav"), (std::vector<std::int16_t>{999, 1999}));
}

TEST_F(RecorderThread, JudgesTheRecordingForSpeechFrameByFrameAsItWritesIt) {
  auto device = add_default();
  auto judged = std::make_shared<testing::DetectorRecord>();
  // The detectors answer with these probabilities in turn, one per frame, and note in the shared
  // record how they were built and what they were fed.
  services().recording_speech = testing::scripted_detectors({0.1f, 0.9f, 0.2f}, judged);
  ASSERT_TRUE(start(request()).ok());
  ASSERT_TRUE(device->wait_until_capturing(std::chrono::seconds(5)));
  std::vector<std::int16_t> a(700), b(500);
  // The ramps give neighbouring samples different values, so a shifted or repeated one shows. The
  // unsigned arithmetic wraps for negative results, and the cast to 16 bits brings them back: i =
  // 0 gives -14000.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::int16_t>(i * 40 - 14000);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::int16_t>(9000 - i * 30);
  // The buffers do not line up with the frames of 512: the second frame takes 188 samples from the
  // first buffer and 324 from the second. The third has the 176 left over and 336 zeros.
  device->push(i16(a));
  device->push(i16(b));
  wait_for_levels(2);
  ASSERT_TRUE(finish(RecorderCommand::Stop).ok());

  // Three frames of the file's own samples as v / 32768; the last one padded with zeros.
  const auto file = read_wav_samples(dir_ / "rec.wav");
  ASSERT_EQ(file.size(), 1200u);
  auto recorded = take_recorded_speech(dir_ / "rec.wav");
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->probabilities, (std::vector<float>{0.1f, 0.9f, 0.2f}));
  EXPECT_EQ(recorded->samples, 1200u);
  // The digest is taken over the samples as the file holds them, which ties the verdict to that
  // very content.
  EXPECT_EQ(recorded->digest, digest_samples(file));
  // The record is filled from the recorder's side, so it is read under its own mutex.
  std::lock_guard lock(judged->mutex);
  EXPECT_EQ(judged->built, (std::vector<std::pair<std::uint32_t, std::size_t>>{{16000, 512}}));
  ASSERT_EQ(judged->frames.size(), 3u);
  for (std::size_t i = 0; i < 3 * 512; ++i) {
    // Exact equality works because the detector gets the 16-bit values that went to the file,
    // converted back, and not the floats from before the rounding.
    const float expected = i < file.size() ? static_cast<float>(file[i]) / 32768.0f : 0.0f;
    ASSERT_EQ(judged->frames[i / 512][i % 512], expected) << "sample " << i;
  }
}

TEST_F(RecorderThread, QueueOverflowIsCountedOnceAtTheEnd) {
  auto device = add_default();
  // Two small limits in a row: the queue from the audio callback to the owner thread, and the
  // channel from there to the live consumer. The test overflows both and checks that their losses
  // are added up.
  services().recorder.capture_queue_chunks = 2;
  services().recorder.live_channel_chunks = 2;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  services().before_chunk = [&, released] {
    // Only the first buffer is held. A second set_value on the same promise would throw, and the
    // later buffers have to pass freely once the test lets go.
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
  };
  auto r = request();
  r.stream_samples = true;
  ASSERT_TRUE(start(r).ok());
  // The stream is taken but not read, so the live channel fills up after two chunks.
  auto stream = take_recorder_sample_stream(state().recorder);
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(device->wait_until_capturing(std::chrono::seconds(5)));
  device->push(i16({1}));
  entered.get_future().wait();                         // the owner thread holds the first buffer
  for (int i = 0; i < 5; ++i) device->push(i16({2}));  // 2 fit in the queue, 3 overflow
  release.set_value();
  // Three levels mean that the held buffer and the two queued ones have been dealt with. The three
  // that overflowed never reach the owner thread and send none.
  wait_for_levels(3);
  ASSERT_TRUE(finish(RecorderCommand::Stop).ok());
  // 3 buffers reached the live channel of 2 (1 dropped), plus the 3 lost in the queue.
  EXPECT_EQ(stream->dropped_chunks(), 4u);
  const std::string log = flush_test_log();
  EXPECT_EQ(count_occurrences(log, "Audio callback queue overflowed; 3 chunks were dropped"), 1u);
  // The live stream's figure includes the queue's losses, so it reads 4 where the queue's own line
  // reads 3.
  EXPECT_EQ(count_occurrences(log, "Streaming input observed 4 missing or overflowed chunks"), 1u);
}

TEST_F(RecorderThread, AnUnexpectedFailureIsCaughtLoggedAndReturnedByStop) {
  auto device = add_default();
  // The start has already succeeded when this throws, so no caller is waiting for the error. It
  // has to be logged and kept for whoever asks next.
  services().before_chunk = [] { throw std::runtime_error("chunk exploded"); };
  ASSERT_TRUE(start(request()).ok());
  ASSERT_TRUE(device->wait_until_capturing(std::chrono::seconds(5)));
  device->push(i16({1}));
  const std::string log = testing::wait_for_log("Audio recorder worker panicked: chunk exploded");
  EXPECT_NE(log.find("[ERROR] [Audio] Audio recorder worker panicked: chunk exploded"),
            std::string::npos);
  // Asking for a snapshot returns the kept error without using it up: the stop after it still gets
  // the same text and leaves no file behind.
  auto snapshot = snapshot_retained_samples(state().recorder);
  EXPECT_EQ(snapshot.error(), "chunk exploded");
  auto stopped = finish(RecorderCommand::Stop);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "chunk exploded");
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST(InputDeviceList, KeepsReadableDistinctNonBlankNamesInOrder) {
  platform::FakeAudioHost host;
  for (const char* name : {"Mic A", "Mic B", "Mic A", " Mic A ", "", " \t", "Output only"}) {
    platform::FakeDeviceSpec spec;
    // Names are compared as they stand, so " Mic A " differs from "Mic A" and both stay, while the
    // second "Mic A" goes. Blank names, unreadable names and devices without input are left out.
    spec.name = name;
    spec.offers_input = std::string(name) != "Output only";
    host.add_device(spec);
  }
  host.add_device(platform::FakeDeviceSpec{});  // its name cannot be read
  EXPECT_EQ(list_input_device_names(host), (std::vector<std::string>{"Mic A", "Mic B", " Mic A "}));
  // A failed enumeration gives an empty list, the same as a host without devices; the caller gets
  // no error.
  host.list_error = "enumeration failed";
  EXPECT_TRUE(list_input_device_names(host).empty());
  EXPECT_TRUE(list_input_device_names(*std::make_shared<platform::FakeAudioHost>()).empty());
  // Only the exact word "default" or an empty setting means no name. Nothing is trimmed here, so "
  // default " comes back as a name, and it is the start of a recording that trims it later.
  EXPECT_EQ(device_name_from_setting("default"), std::nullopt);
  EXPECT_EQ(device_name_from_setting(""), std::nullopt);
  EXPECT_EQ(device_name_from_setting(" default "), " default ");
  EXPECT_EQ(device_name_from_setting("Default"), "Default");
}

}  // namespace
}  // namespace kelo::dictation
