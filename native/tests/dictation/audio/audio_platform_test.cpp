// Audio capture against the real sound server of test.sh: a null sink "virtspk" whose monitor is
// remapped to the default source "Virtual_Microphone". Speech made by espeak-ng and sox is played
// into the sink while Kelo records the microphone.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "audio_test_support.h"
#include "dictation/audio/audio_recorder.h"
#include "dictation/audio/input_device.h"
#include "dictation/audio/mic_meter.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/private_x_server.h"
#include "support/scoped_env.h"
#include "support/threads.h"

namespace kelo::dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AudioTestApp;
using testing::ChildProcess;
using testing::TempDir;
using testing::threads_named;

constexpr std::size_t kFrame = 320;  // 20 ms at 16 kHz

// Runs a command to its end; its standard output and error go to `log`.
int run(const std::vector<std::string>& argv, const fs::path& log = "/dev/null") {
  ChildProcess child(argv, log.string());
  return child.wait_for(60s).value_or(-1);
}

std::vector<float> envelope(const std::vector<std::int16_t>& samples) {
  std::vector<float> out;
  for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
    double sum = 0.0;
    for (std::size_t i = at; i < at + kFrame; ++i) sum += double(samples[i]) * samples[i];
    out.push_back(static_cast<float>(std::sqrt(sum / kFrame)));
  }
  return out;
}

// The lag (in frames) at which `part` best matches `whole`, and the normalised correlation there.
std::pair<int, double> best_lag(const std::vector<float>& whole, const std::vector<float>& part) {
  std::pair<int, double> best{0, -1.0};
  for (int lag = -20; lag + 1 < static_cast<int>(whole.size()); ++lag) {
    double dot = 0, a = 0, b = 0;
    for (std::size_t i = 0; i < part.size(); ++i) {
      const int j = lag + static_cast<int>(i);
      const double w = j >= 0 && j < static_cast<int>(whole.size()) ? whole[j] : 0.0;
      dot += w * part[i];
      a += w * w;
      b += double(part[i]) * part[i];
    }
    const double corr = a > 0 && b > 0 ? dot / std::sqrt(a * b) : 0.0;
    if (corr > best.second) best = {lag, corr};
  }
  return best;
}

class AudioPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "needs the test sound server";
    (void)testing::test_log_folder();
    auto& t = AudioTestApp::get();
    *t.services = AudioServices{};  // the real PulseAudio host
    t.events.clear();
  }
  void TearDown() override {
    auto& t = AudioTestApp::get();
    stop_mic_meter_thread(t.app);
    (void)finish_audio_recorder(t.state->recorder, RecorderCommand::Cancel);
  }

  // "Testing one two three." after 0.8 s of silence, as 48 kHz stereo, and the same as raw 16 kHz
  // mono for comparison.
  void make_speech() {
    ASSERT_EQ(run({"espeak-ng", "-w", (dir_ / "speech.wav").string(), "Testing one two three."}),
              0);
    ASSERT_EQ(run({"sox", (dir_ / "speech.wav").string(), "-r", "48000", "-c", "2",
                   (dir_ / "speech48k.wav").string(), "pad", "0.8", "0"}),
              0);
    ASSERT_EQ(run({"sox", (dir_ / "speech48k.wav").string(), "-t", "raw", "-e", "signed", "-b",
                   "16", "-r", "16000", "-c", "1", (dir_ / "reference.raw").string()}),
              0);
  }

  std::vector<std::int16_t> reference() {
    const std::string bytes = testing::read_file(dir_ / "reference.raw");
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  }

  util::Status start(const std::optional<std::string>& device, const fs::path& path) {
    auto& t = AudioTestApp::get();
    RecorderRequest request;
    request.wav_path = path;
    request.device_name = device;
    request.retain_samples = true;
    return start_audio_recorder(t.state->recorder, t.state->recorder_start_in_progress, request,
                                t.app, audio_services(t.app));
  }

  TempDir dir_;
};

// A sound server that takes connections and never answers: a listening socket nobody serves.
class HungSoundServer {
 public:
  HungSoundServer() {
    const fs::path path = dir_.path() / "native";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(fd_, 16) == 0;
    env_.set("PULSE_SERVER", "unix:" + path.string());
  }
  ~HungSoundServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  TempDir dir_;
  int fd_ = -1;
  bool ok_ = false;
  testing::ScopedEnv env_;
};

// A query of the sound server and the text it ends with (its result's or its error's).
struct ServerQuery {
  const char* what;
  std::function<std::string()> call;
};

// Runs each query in turn on a thread of its own: holds when every text names the limit
// `no_answer`; fails at the first that names something else or has not returned within a minute
// (its thread is then left behind).
::testing::AssertionResult each_ends_unanswered(std::initializer_list<ServerQuery> queries,
                                                const std::string& no_answer) {
  for (const auto& query : queries) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    std::thread([answer, call = query.call] { answer->set_value(call()); }).detach();
    if (future.wait_for(60s) != std::future_status::ready) {
      return ::testing::AssertionFailure() << query.what << " hangs";
    }
    const std::string text = future.get();
    if (text.find(no_answer) == std::string::npos) {
      return ::testing::AssertionFailure() << query.what << " ended with: " << text;
    }
  }
  return ::testing::AssertionSuccess();
}

// The device list's query, as both servers below are asked it.
ServerQuery device_list_query(const std::shared_ptr<platform::AudioHost>& host) {
  return {"the device list", [host] {
            auto devices = host->input_devices();
            return devices ? std::string("a list") : devices.error();
          }};
}

TEST(HungSoundServer, EveryWaitEndsWithAnErrorAndTheRecorderStartWithIt) {
  HungSoundServer server;
  ASSERT_TRUE(server.ok());
  const platform::AudioHostOptions options{200ms};
  const auto host = platform::default_audio_host(options);
  const std::string no_answer = "did not answer within 200 ms";
  ASSERT_TRUE(each_ends_unanswered(
      {
          {"the default device query",
           [host] {
             auto found = host->default_input_device();
             return found ? std::string("a device") : found.error();
           }},
          device_list_query(host),
          {"the server query",
           [options] {
             auto named = platform::describe_audio_server(options);
             return named ? *named : named.error();
           }},
      },
      no_answer));

  // The recorder's start ends with that error; no owner thread is left blocked behind it.
  auto& t = AudioTestApp::get();
  *t.services = AudioServices{};
  t.services->host = host;
  const std::size_t owners = threads_named("kelo-audio-reco");
  TempDir dir;
  RecorderRequest request;
  request.wav_path = dir.path() / "hung.wav";
  const util::Status started =
      start_audio_recorder(t.state->recorder, t.state->recorder_start_in_progress, request, t.app,
                           audio_services(t.app));
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find(no_answer), std::string::npos) << started.error();
  EXPECT_TRUE(testing::eventually([&] { return threads_named("kelo-audio-reco") == owners; }));
  *t.services = AudioServices{};
}

// A private PulseAudio server with one microphone, stopped (SIGSTOP) on request: its connections
// stay open, it answers nothing until it is continued.
class PausedSoundServer {
 public:
  PausedSoundServer() {
    if (!testing::program_on_path("pulseaudio")) return;
    const fs::path socket = dir_.path() / "native";
    const fs::path config = dir_.path() / "paused.pa";
    testing::write_file(
        config,
        "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket.string() +
            "\nload-module module-null-sink sink_name=paused\n"
            "load-module module-remap-source master=paused.monitor source_name=pausedmic "
            "source_properties=device.description=Paused_Microphone\n"
            "set-default-source pausedmic\n");
    fs::create_directories(dir_.path() / "xdg");
    fs::permissions(dir_.path() / "xdg", fs::perms::owner_all);
    server_.emplace(
        std::vector<std::string>{"pulseaudio", "--daemonize=no", "--exit-idle-time=-1",
                                 "--disallow-exit", "-n", "-F", config.string(),
                                 "--log-target=file:" + (dir_.path() / "pulse.log").string()},
        testing::ChildOptions{
            {{"HOME", dir_.path().string()}, {"XDG_RUNTIME_DIR", (dir_.path() / "xdg").string()}},
            {},
            false});
    env_.set("PULSE_SERVER", "unix:" + socket.string());
    ready_ = testing::eventually([&] { return fs::exists(socket); }, 20s);
  }
  ~PausedSoundServer() { resume(); }
  bool ready() const { return ready_; }
  void pause() {
    if (server_) ::kill(server_->pid(), SIGSTOP);
  }
  void resume() {
    if (server_) ::kill(server_->pid(), SIGCONT);
  }

 private:
  TempDir dir_;
  testing::ScopedEnv env_;
  std::optional<ChildProcess> server_;
  bool ready_ = false;
};

// A server that stops after the handshake: the device list (a new connection), a stream built on
// a device found before, and the start of a stream built before each end with the limit's error;
// none of them leaves a main loop thread behind.
TEST(HungSoundServer, AServerStoppedAfterItsHandshakeEndsEveryWaitWithAnError) {
  PausedSoundServer server;
  if (!testing::program_on_path("pulseaudio")) GTEST_SKIP() << "pulseaudio is missing";
  ASSERT_TRUE(server.ready());
  const std::size_t loops = threads_named("kelo-pulse");
  {
    const auto host = platform::default_audio_host(platform::AudioHostOptions{200ms});
    util::Result<std::unique_ptr<platform::InputDevice>> device = util::fail("not asked");
    ASSERT_TRUE(testing::eventually(
        [&] {
          device = host->default_input_device();
          return device.ok() && *device != nullptr;
        },
        20s))
        << (device.ok() ? "no default microphone" : device.error());
    auto config = (*device)->default_input_config();
    ASSERT_TRUE(config.ok()) << config.error();
    // The running server may miss the short limit too while the machine is loaded.
    util::Result<std::unique_ptr<platform::InputStream>> stream = util::fail("not asked");
    ASSERT_TRUE(testing::eventually(
        [&] {
          stream = (*device)->build_input_stream(
              *config, [](const platform::InputSamples&) {}, [](const std::string&) {});
          return stream.ok();
        },
        20s))
        << stream.error();

    server.pause();
    const std::string no_answer = "did not answer within 200 ms";
    ASSERT_TRUE(each_ends_unanswered(
        {
            device_list_query(host),
            {"the stream's connection",
             [&] {
               auto another = (*device)->build_input_stream(
                   *config, [](const platform::InputSamples&) {}, [](const std::string&) {});
               return another ? std::string("a stream") : another.error();
             }},
            {"the stream's start",
             [&] {
               auto status = (*stream)->start();
               return status ? std::string("started") : status.error();
             }},
        },
        no_answer));
  }
  EXPECT_TRUE(testing::eventually([&] { return threads_named("kelo-pulse") == loops; }));
  server.resume();
}

TEST_F(AudioPlatform, TheDeviceListShowsTheMicrophoneAndNoMonitor) {
  const auto names = list_input_device_names(*platform::default_audio_host());
  EXPECT_NE(std::find(names.begin(), names.end(), "Virtual_Microphone"), names.end());
  for (const auto& name : names) EXPECT_EQ(name.find("Monitor of"), std::string::npos) << name;
  auto device = platform::default_audio_host()->default_input_device();
  ASSERT_TRUE(device.ok()) << device.error();
  ASSERT_NE(*device, nullptr);
  EXPECT_EQ((*device)->name().value_or(""), "Virtual_Microphone");
  auto config = (*device)->default_input_config();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->channels, 2u);
  EXPECT_EQ(config->sample_rate, 44100u);
}

TEST_F(AudioPlatform, ARecordingHoldsTheSpokenSentenceWhereItWasSpoken) {
  make_speech();
  auto& t = AudioTestApp::get();
  const fs::path path = dir_ / "recording.wav";
  const auto started_at = std::chrono::steady_clock::now();
  // A name that matches no device falls back to the default microphone.
  ASSERT_TRUE(start("No Such Microphone", path).ok());
  const auto played_at = std::chrono::steady_clock::now();
  ChildProcess player({"paplay", "-d", "virtspk", (dir_ / "speech48k.wav").string()});
  ASSERT_EQ(player.wait_for(30s), 0);
  const auto player_done = std::chrono::steady_clock::now();
  // 3 s, unless a slow machine took longer to play the 2.3 s of sound.
  std::this_thread::sleep_until(
      std::max(started_at + 3s, std::chrono::steady_clock::now() + 500ms));
  ASSERT_TRUE(finish_audio_recorder(t.state->recorder, RecorderCommand::Stop).ok());
  const auto seconds_since = [](auto from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  };
  const double capturing_s = seconds_since(played_at);
  EXPECT_TRUE(t.events.wait_for("volume-level", 50));
  const std::string warning = "Specified audio input device 'No Such Microphone' not found";
  EXPECT_NE(testing::wait_for_log(warning).find(warning), std::string::npos);

  // The whole sentence and the silence around it, never more than the time spent recording. (A
  // sound server starved of CPU renders audio slower than the clock runs, so less may arrive.)
  const auto recorded = testing::read_wav_samples(path);
  const auto spoken_samples = reference();
  EXPECT_GT(recorded.size(), spoken_samples.size());
  EXPECT_LT(recorded.size(), 16000 * (capturing_s + 0.3));
  const auto heard = envelope(recorded);
  const auto spoken = envelope(spoken_samples);
  const auto [lag, correlation] = best_lag(heard, spoken);
  // The sentence's shape is there, where it was in the played file (after 0.8 s of silence),
  // moved only by the player's start-up: recording began as the player was started. The player
  // drains its sound before it exits, so its start-up is at most the time it took beyond the
  // file's length (the recorder's start counted in).
  const double file_s = double(spoken_samples.size()) / 16000;
  const double start_up_ms =
      std::chrono::duration<double, std::milli>(player_done - started_at).count() - file_s * 1000;
  std::printf(
      "speech found %d ms later than in the played file (start-up at most %.0f ms), "
      "correlation %.3f\n",
      lag * 20, start_up_ms, correlation);
  EXPECT_GT(correlation, 0.8);
  EXPECT_GE(lag * 20, -100);
  EXPECT_LE(lag * 20, std::max(start_up_ms, 0.0) + 300);
  // Before the sentence only silence was recorded.
  const float loudest = *std::max_element(heard.begin(), heard.end());
  EXPECT_GT(loudest, 1000.0f);
  for (int i = 0; i < 30 + lag; ++i) EXPECT_LT(heard[i], loudest * 0.02f) << i;
}

TEST_F(AudioPlatform, ARemovedMicrophoneEndsTheRecordingWithTheStreamError) {
  auto& t = AudioTestApp::get();
  const fs::path index_file = dir_ / "module";
  ASSERT_EQ(run({"pactl", "load-module", "module-null-sink", "sink_name=kelo_unplug_sink"},
                dir_ / "sink"),
            0);
  ASSERT_EQ(run({"pactl", "load-module", "module-remap-source", "master=kelo_unplug_sink.monitor",
                 "source_name=kelo_unplug_mic",
                 "source_properties=device.description=Unplugged_Microphone"},
                index_file),
            0);
  const std::string sink_module = testing::read_file(dir_ / "sink");
  std::string module = testing::read_file(index_file);
  module.erase(module.find_last_not_of("\n ") + 1);

  ASSERT_TRUE(start("Unplugged_Microphone", dir_ / "unplugged.wav").ok());
  ASSERT_TRUE(t.events.wait_for("volume-level", 3));  // capture runs
  ASSERT_EQ(run({"pactl", "unload-module", module}), 0);
  std::string failure;
  for (int i = 0; i < 1000 && failure.empty(); ++i) {
    auto snapshot = snapshot_retained_samples(t.state->recorder);
    if (!snapshot.ok()) failure = snapshot.error();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(failure.rfind("Audio input stream failed: ", 0), 0u) << failure;
  auto stopped = finish_audio_recorder(t.state->recorder, RecorderCommand::Stop);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), failure);
  EXPECT_FALSE(fs::exists(dir_ / "unplugged.wav.partial"));
  EXPECT_FALSE(fs::exists(dir_ / "unplugged.wav"));
  (void)run(
      {"pactl", "unload-module", sink_module.substr(0, sink_module.find_last_not_of("\n ") + 1)});
}

TEST_F(AudioPlatform, TheMicrophoneTestHearsSpeechAndFallsSilentWhenStopped) {
  make_speech();
  auto& t = AudioTestApp::get();
  ASSERT_TRUE(spawn_mic_meter_thread(t.app, std::nullopt).ok());
  ASSERT_TRUE(t.events.wait_for("mic-meter-level", 1, 20s));  // the meter listens
  ChildProcess player({"paplay", "-d", "virtspk", (dir_ / "speech48k.wav").string()});
  ASSERT_EQ(player.wait_for(30s), 0);
  // The meter may still be behind the sound played; the silent microphone keeps levels coming.
  EXPECT_TRUE(testing::eventually([&] {
    const auto levels = t.events.payloads("mic-meter-level");
    return std::any_of(levels.begin(), levels.end(), [](const auto& level) {
      return level["is_speech"].template get<bool>() &&
             level["volume"].template get<float>() > 0.1f;
    });
  })) << "no speech heard";
  // Levels come at least every 32 ms of audio: about 70 for the 2.3 s played.
  EXPECT_TRUE(t.events.wait_for("mic-meter-level", 41, 20s));

  stop_mic_meter_thread(t.app);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (threads_named("kelo-mic-meter") > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(threads_named("kelo-mic-meter"), 0u);
  const std::size_t after_stop = t.events.payloads("mic-meter-level").size();
  ChildProcess again({"paplay", "-d", "virtspk", (dir_ / "speech48k.wav").string()});
  ASSERT_EQ(again.wait_for(30s), 0);
  EXPECT_EQ(t.events.payloads("mic-meter-level").size(), after_stop);
}

}  // namespace
}  // namespace kelo::dictation
