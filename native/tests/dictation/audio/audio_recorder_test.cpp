// The recorder's control surface over the fake audio host: start, finish, the sample stream,
// snapshots and the session's jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "recorder_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace kelo::dictation {
namespace {

namespace fs = std::filesystem;
using testing::read_wav_samples;
using testing::RecorderFixture;

using AudioRecorder = RecorderFixture;

// The output is checked against arithmetic: each push holds 480 frames at 48 kHz, so three pushes
// are 1440 frames, and at a third of the rate that gives 480 samples at 16 kHz. The snapshot is
// taken while the recorder still runs, and the finished file is then compared with it.
TEST_F(AudioRecorder, StopPublishesSixteenKilohertzMonoAndEmitsLevels) {
  platform::FakeDeviceSpec spec;
  spec.config = {2, 48000, platform::SampleFormat::F32};
  auto device = add_default(spec);
  auto r = request();
  r.retain_samples = true;
  ASSERT_TRUE(start(r).ok());
  // While recording runs the data sits under the .partial name, and the final name appears on
  // Stop, so a reader never finds a half-written rec.wav.
  EXPECT_TRUE(fs::exists(dir_ / "rec.wav.partial"));
  EXPECT_FALSE(fs::exists(dir_ / "rec.wav"));
  ASSERT_TRUE(device->wait_until_capturing(std::chrono::seconds(5)));

  std::vector<float> stereo(480 * 2);  // 10 ms of a 0.5 sine on both channels
  // Interleaved layout: frame i occupies slots 2i and 2i+1. Both channels carry the same value, so
  // mixing them down to mono does not change the amplitude the level check expects.
  for (std::size_t i = 0; i < 480; ++i) {
    stereo[2 * i] = stereo[2 * i + 1] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 48000.0f);
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(device->push(f32(stereo)));
  // One level per pushed buffer: seeing three means the last buffer has been handled, so the
  // snapshot below can be expected to hold its full length.
  wait_for_levels(3);
  const auto levels = events().payloads("volume-level");
  // The RMS of a sine is its amplitude over the square root of two, about 0.354 here. Ten
  // milliseconds of 440 Hz is 4.4 periods, not a whole number, which shifts the result by about
  // 0.003 and is why a tolerance is needed.
  EXPECT_NEAR(levels[0].get<float>(), 0.5f / std::sqrt(2.0f), 0.01f);

  auto snapshot = snapshot_retained_samples(state().recorder);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  EXPECT_EQ(snapshot->samples.size(), 480u);
  EXPECT_EQ(snapshot->sample_rate, 16000u);
  EXPECT_EQ(snapshot->channels, 1u);

  ASSERT_TRUE(finish(RecorderCommand::Stop).ok());
  EXPECT_TRUE(state().recorder.lock()->idle());
  EXPECT_FALSE(fs::exists(dir_ / "rec.wav.partial"));
  const auto samples = read_wav_samples(dir_ / "rec.wav");
  ASSERT_EQ(samples.size(), 480u);
  // Retained samples are floats and the file is 16-bit, so each snapshot value goes through
  // float_to_pcm16 before the exact comparison.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i], float_to_pcm16(snapshot->samples[i]));
  }
}

// Input already at 16 kHz mono must come out sample for sample, apart from number conversion. The
// expected values fit dividing by 32768 on the way in, then scaling positives by 32767 and
// negatives by 32768 and truncating: 100 becomes 99.997 and is stored as 99, while -1 stays -1.
// Unsigned input is centred on 32768, so 32769 acts as 1 and ends as 0.
TEST_F(AudioRecorder, SixteenKilohertzIntegerInputIsNeitherFilteredNorInterpolated) {
  struct Case {
    platform::SampleFormat format;
    std::vector<std::int16_t> i16;
    std::vector<std::uint16_t> u16;
    std::vector<std::int16_t> expected;
  };
  const Case cases[] = {
      {platform::SampleFormat::I16,
       {1, 32767, -1, 0, -32768, 100},
       {},
       {0, 32766, -1, 0, -32768, 99}},
      {platform::SampleFormat::U16, {}, {32769, 65535, 32767, 32768, 0}, {0, 32766, -1, 0, -32768}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case starts afresh: the earlier default device must not be picked again, and a level
    // left from the previous case would satisfy wait_for_levels(1) before this buffer was handled.
    host_->devices.clear();
    events().clear();
    platform::FakeDeviceSpec spec;
    spec.config = {1, 16000, c.format};
    auto device = add_default(spec);
    const std::string name = "case" + std::to_string(n++) + ".wav";
    ASSERT_TRUE(start(request(name)).ok());
    ASSERT_TRUE(device->wait_until_capturing(std::chrono::seconds(5)));
    if (c.format == platform::SampleFormat::I16) {
      device->push(i16(c.i16));
    } else {
      device->push(platform::InputSamples(std::span<const std::uint16_t>(c.u16)));
    }
    wait_for_levels(1);
    ASSERT_TRUE(finish(RecorderCommand::Stop).ok());
    EXPECT_EQ(read_wav_samples(dir_ / name), c.expected);
  }
}

TEST_F(AudioRecorder, OneStartAtATimeAndOneRecorderInTheSlot) {
  platform::FakeDeviceSpec spec;
  // The delay holds the first start open long enough for the second call to arrive while it is
  // still in progress.
  spec.start_delay = std::chrono::milliseconds(300);
  add_default(spec);
  // The start runs on another thread because it blocks until the device is up. Spinning on the
  // flag makes sure a.wav has claimed the start; otherwise b.wav could get in first and the roles
  // would swap.
  auto first = std::async(std::launch::async, [&] { return start(request("a.wav")); });
  while (!state().recorder_start_in_progress.load()) std::this_thread::yield();
  auto second = start(request("b.wav"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Audio recorder start is already in progress");
  ASSERT_TRUE(first.get().ok());
  // The flag has to be down once the start returns, or the third call would be refused as a start
  // in progress instead of reaching the check for an occupied slot.
  EXPECT_FALSE(state().recorder_start_in_progress.load());

  auto third = start(request("c.wav"));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), "Already recording");
  EXPECT_FALSE(fs::exists(dir_ / "c.wav.partial"));
  EXPECT_TRUE(fs::exists(dir_ / "a.wav.partial"));  // the running recorder is untouched

  ASSERT_TRUE(finish(RecorderCommand::Cancel).ok());
  // The cancel above emptied the slot, so a repeated finish reports an error for either command
  // instead of quietly succeeding.
  for (auto command : {RecorderCommand::Stop, RecorderCommand::Cancel}) {
    auto again = finish(command);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "Not recording");
  }
  // An empty directory shows both that Cancel removed a.wav.partial and that the two refused
  // starts left no file.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(AudioRecorder, FinishingWithAGenerationStopsOnlyThatSessionsRecorder) {
  add_default();
  auto r = request();
  r.generation = 7;
  ASSERT_TRUE(start(r).ok());
  // Generation 6 does not match the running 7, so the call answers as if nothing were recording
  // and leaves the slot filled. A late finish from an older session therefore cannot end a newer
  // recording.
  auto other = finish_audio_recorder(state().recorder, RecorderCommand::Cancel, 6);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "Not recording");
  EXPECT_FALSE(state().recorder.lock()->idle());
  EXPECT_TRUE(finish_audio_recorder(state().recorder, RecorderCommand::Cancel, 7).ok());
  EXPECT_TRUE(state().recorder.lock()->idle());
}

TEST_F(AudioRecorder, TheSampleStreamGoesToOneConsumerAndClosesAfterTheLastChunk) {
  auto device = add_default();
  auto without = take_recorder_sample_stream(state().recorder);
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error(), "Not recording");

  ASSERT_TRUE(start(request("plain.wav")).ok());
  // A recorder started without stream_samples gives the same error as one whose stream was already
  // taken, so callers cannot tell the two apart by the text.
  auto none = take_recorder_sample_stream(state().recorder);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Audio sample stream is unavailable");
  ASSERT_TRUE(finish(RecorderCommand::Cancel).ok());

  auto r = request("live.wav");
  r.stream_samples = true;
  ASSERT_TRUE(start(r).ok());
  auto stream = take_recorder_sample_stream(state().recorder);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream->capacity(), kLiveSampleChannelCapacity);
  auto again = take_recorder_sample_stream(state().recorder);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Audio sample stream is unavailable");

  ASSERT_TRUE(device->wait_until_capturing(std::chrono::seconds(5)));
  device->push(i16({1000, 2000, 3000}));
  device->push(i16({-1000}));
  // Both buffers must have passed through the recorder before Stop, or the chunk count checked
  // below would depend on timing.
  wait_for_levels(2);
  ASSERT_TRUE(finish(RecorderCommand::Stop).ok());
  std::vector<std::size_t> sizes;
  // Reading starts after Stop, so chunks still queued must be delivered before Closed is reported.
  // The limit on each receive turns a stream that never closes into a failed status check instead
  // of a hang.
  for (;;) {
    auto chunk = stream->recv_for(std::chrono::seconds(5));
    if (!chunk.ok()) {
      EXPECT_EQ(chunk.status, util::RecvStatus::Closed);
      break;
    }
    sizes.push_back(chunk.value->size());
  }
  // Each push arrives as its own chunk with its length kept, here 3 and then 1; the chunks are not
  // merged.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 1}));
  EXPECT_EQ(stream->queued_chunks(), 0u);
  EXPECT_EQ(stream->dropped_chunks(), 0u);
}

TEST_F(AudioRecorder, SnapshotsNeedRetainedSamplesAndReportAFailureFirst) {
  auto device = add_default();
  auto idle = snapshot_retained_samples(state().recorder);
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error(), "Not recording");

  ASSERT_TRUE(start(request()).ok());
  // This request does not retain samples, so the mode error is the baseline that the device
  // failure must later replace.
  auto not_kept = snapshot_retained_samples(state().recorder);
  ASSERT_FALSE(not_kept.ok());
  EXPECT_EQ(not_kept.error(), "Audio samples are not retained in this recording mode");

  // A failure of the owner thread takes precedence, whatever the mode.
  ASSERT_TRUE(device->wait_until_capturing(std::chrono::seconds(5)));
  device->fail("device unplugged");
  const std::string expected = "Audio input stream failed: device unplugged";
  // The failure reaches the shared status from another thread, so the snapshot is polled for up to
  // about 5 seconds (500 tries, 10 ms apart). Until it lands, the mode error is still returned.
  for (int i = 0; i < 500; ++i) {
    auto snapshot = snapshot_retained_samples(state().recorder);
    if (!snapshot.ok() && snapshot.error() == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asking again after the loop shows that reading the failure does not use it up, and gives a
  // clear message if the loop ran out.
  auto failed = snapshot_retained_samples(state().recorder);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), expected);
  // Stop returns the stored failure but still empties the slot and leaves no file, so a new
  // recording can start afterwards.
  auto stopped = finish(RecorderCommand::Stop);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), expected);
  EXPECT_TRUE(state().recorder.lock()->idle());
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(AudioRecorder, APoisonedSlotOrStatusIsReportedNotUsed) {
  add_default();
  ASSERT_TRUE(start(request()).ok());
  // The status lock: snapshots refuse it until a recorded failure repairs it.
  std::shared_ptr<RecorderShared> shared = state().recorder.lock()->running->shared;
  // The slot itself is still usable here; just the status inside it is poisoned. Samples are not
  // retained either, yet the buffer error is returned, so the lock is checked before the mode.
  shared->data.mark_poisoned();
  auto snapshot = snapshot_retained_samples(state().recorder);
  ASSERT_FALSE(snapshot.ok());
  EXPECT_EQ(snapshot.error(), "Audio sample buffer is unavailable");
  set_recorder_failure(*shared, "device gone");
  snapshot = snapshot_retained_samples(state().recorder);
  ASSERT_FALSE(snapshot.ok());
  EXPECT_EQ(snapshot.error(), "device gone");

  // Now the slot is poisoned, and each of the four entry points must return this error instead of
  // looking at the recorder inside.
  state().recorder.mark_poisoned();
  const std::string unavailable = "Audio recorder state is unavailable";
  EXPECT_EQ(start(request("other.wav")).error(), unavailable);
  EXPECT_EQ(finish(RecorderCommand::Stop).error(), unavailable);
  EXPECT_EQ(take_recorder_sample_stream(state().recorder).error(), unavailable);
  EXPECT_EQ(snapshot_retained_samples(state().recorder).error(), unavailable);
}

TEST_F(AudioRecorder, ADeviceTooSlowToStartTimesOutAndLeavesNothingBehind) {
  platform::FakeDeviceSpec spec;
  spec.start_delay = std::chrono::milliseconds(400);
  auto device = add_default(spec);
  // The limit is well below the 400 ms the device needs, so the caller gives up while the owner
  // thread is still opening it.
  services().recorder.start_timeout = std::chrono::milliseconds(100);
  auto started = start(request());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Timed out while starting the audio input device");
  EXPECT_TRUE(state().recorder.lock()->idle());
  // The late owner thread finds nobody waiting, stops capturing and removes its partial file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waiting for a built stream comes first for a reason: before the device opens, nothing is
  // capturing and the directory may be empty, so the other two conditions alone could end the loop
  // too early. If the deadline passes, the checks below fail.
  while ((device->streams_built() == 0 || device->capturing_streams() > 0 ||
          !fs::is_empty(dir_.path())) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(device->capturing_streams(), 0u);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// An owner thread that answered its stop still lets go of its input stream (a slow sound server
// here); one whose start timed out still waits for its device. The caller waits for neither, but
// the exit does: they count as running work, which it waits for within its grace and names when
// it outlasts that, so that no static destructor runs under one.
TEST_F(AudioRecorder, TheExitWaitsForAnOwnerThreadNobodyWaitsFor) {
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    platform::FakeDeviceSpec spec;
    bool starts;
  } cases[] = {
      {"it answered its stop and closes its stream",
       {.name = std::string("Slow to close"), .close_delay = 800ms},
       true},
      {"its start timed out and its device still opens",
       {.name = std::string("Slow to start"), .start_delay = 800ms},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own runtime because the test shuts it down; the process-wide handle must
    // stay usable for other tests.
    auto runtime = std::make_shared<util::Runtime>();
    core::AppHandle app(runtime);
    SessionState session(false);
    auto host = std::make_shared<platform::FakeAudioHost>();
    auto device = host->add_device(c.spec, true);
    AudioServices services;
    services.host = host;
    // The 800 ms start delay outlasts 100 ms, so the second case times out, while 5000 ms leaves
    // the first ample time to start.
    services.recorder.start_timeout = c.starts ? 5000ms : 100ms;
    const auto started = start_audio_recorder(session.recorder, session.recorder_start_in_progress,
                                              request(), app, services);
    if (c.starts) {
      ASSERT_TRUE(started.ok()) << started.error();
      ASSERT_TRUE(device->wait_until_capturing(5000ms));
      device->push(i16({100, 200}));
      const auto stopped = finish_audio_recorder(session.recorder, RecorderCommand::Stop);
      ASSERT_TRUE(stopped.ok()) << stopped.error();
    } else {
      ASSERT_FALSE(started.ok());
    }
    // Other work of the recording (its level events) may still be about to end.
    const auto abandoned = runtime->shut_down(50ms);
    std::string names;
    for (const auto& name : abandoned) names += "'" + name + "' ";
    EXPECT_EQ(std::count(abandoned.begin(), abandoned.end(), "Audio recorder"), 1) << names;
    // A second shutdown with a longer grace waits for the same work and returns an empty list once
    // it has ended.
    EXPECT_TRUE(runtime->shut_down(10s).empty());
    // Read straight after the shutdown without polling, so a count of 1 means the shutdown itself
    // waited for the stream to close.
    EXPECT_EQ(device->streams_closed(), 1u) << "the exit did not wait for the thread";
    // The thread uses the handle until it ends.
    ASSERT_TRUE(testing::eventually([&] { return device->streams_closed() == 1; }, 10s));
  }
}

TEST_F(AudioRecorder, TheJobsMapTheSettingAndNeedTheSessionState) {
  auto device = add_default();
  // Both the word "default" and an empty setting must lead to the default device. The second pass
  // also records over the job.wav the first one left.
  for (const std::string setting : {"default", ""}) {
    ASSERT_TRUE(start_audio_recorder_job(app(), setting, dir_ / "job.wav", false, false, 3).ok());
    EXPECT_EQ(state().recorder.lock()->running->generation, 3u);
    ASSERT_TRUE(device->wait_until_capturing(std::chrono::seconds(5)));
    device->push(i16({100, 200}));
    wait_for_levels(1);
    // Without this, the second pass would find the first pass's level and stop before its own
    // samples were handled.
    events().clear();
    ASSERT_TRUE(stop_audio_recorder_job(app()).ok());
    EXPECT_EQ(read_wav_samples(dir_ / "job.wav").size(), 2u);
  }

  // This handle has no session state managed on it, so both jobs must return an error instead of
  // reaching for a recorder.
  core::AppHandle bare(std::make_shared<util::Runtime>());
  EXPECT_EQ(start_audio_recorder_job(bare, "default", dir_ / "x.wav", false, false).error(),
            "Application state is unavailable");
  EXPECT_EQ(stop_audio_recorder_job(bare).error(), "Application state is unavailable");
}

TEST(PanicPayload, GivesTheTextOfWhatWasThrown) {
  EXPECT_EQ(panic_payload_message(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(panic_payload_message(std::make_exception_ptr(std::string("owned text"))),
            "owned text");
  // make_exception_ptr takes its argument by value, so the literal is thrown as a const char*, a
  // different case from the std::string above. The int matches no text type and gets the fallback.
  EXPECT_EQ(panic_payload_message(std::make_exception_ptr("static text")), "static text");
  EXPECT_EQ(panic_payload_message(std::make_exception_ptr(42)), "unknown panic payload");
}

// Pages busy while a burst of buffers arrives (the device's backlog at start): the levels queue
// behind one emitting task, in order, instead of each starting a pool thread.
TEST(RecordingLevelRelay, ABurstWaitsBehindOneTaskInOrder) {
  core::AppHandle app(std::make_shared<util::Runtime>());
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int inside = 0, most_inside = 0;
  std::vector<float> seen;
  std::set<std::thread::id> threads;
  app.events().listen("volume-level", [&](const nlohmann::json& payload) {
    std::unique_lock lock(mutex);
    // The wait below releases the mutex, so a second listener running at the same time could enter
    // and raise this to 2. That makes overlap visible even though the counters are locked.
    most_inside = std::max(most_inside, ++inside);
    threads.insert(std::this_thread::get_id());
    changed.notify_all();
    changed.wait(lock, [&] { return open; });  // the first event holds the pages
    seen.push_back(payload.get<float>());
    --inside;
    changed.notify_all();
  });
  auto relay = std::make_shared<RecordingLevelRelay>(app);
  relay->post(0.0f);
  {
    std::unique_lock lock(mutex);
    // Level 0 must already be held in the listener, and so out of the queue, before the burst is
    // posted. Otherwise it would take up a place in the queue and could be dropped.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside == 1; }));
  }
  // Fifty more than the queue holds: levels 1 to 50 are dropped and the newest kMaxPending stay,
  // so the first one seen after 0 is 51.
  const std::size_t burst = RecordingLevelRelay::kMaxPending + 50;
  for (std::size_t i = 1; i <= burst; ++i) relay->post(static_cast<float>(i));
  {
    std::unique_lock lock(mutex);
    open = true;
    changed.notify_all();
    // Past the bound the oldest waiting levels go.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return seen.size() == RecordingLevelRelay::kMaxPending + 1;
    }));
  }
  relay->post(-1.0f);  // a level after the queue drained starts a new task
  // Held to the end of the test because the checks below read what the listener writes.
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] {
    return seen.size() == RecordingLevelRelay::kMaxPending + 2;
  }));
  EXPECT_EQ(most_inside, 1);
  // One task carries 0 and the burst, a second carries -1. The pool may run both on the same
  // thread, so the count is an upper bound.
  EXPECT_LE(threads.size(), 2u);
  EXPECT_EQ(seen.front(), 0.0f);
  EXPECT_EQ(seen[1], static_cast<float>(burst - RecordingLevelRelay::kMaxPending + 1));
  // The closing -1 is left out, as it would break the ascending order that shows the burst was
  // delivered in sequence.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end() - 1));
  EXPECT_EQ(seen[seen.size() - 2], static_cast<float>(burst));
  EXPECT_EQ(seen.back(), -1.0f);
}

}  // namespace
}  // namespace kelo::dictation
