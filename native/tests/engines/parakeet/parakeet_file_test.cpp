// A recorded WAV file through the resident (fake) Parakeet server, and the local dispatcher's
// Parakeet branch.
#include <unistd.h>

#include "engines/local_transcription.h"
#include "engines/parakeet/parakeet_file_transcription.h"
#include "parakeet_fixture.h"
#include "support/wav_file.h"

namespace {
using namespace kelo;
using kelo::testing::FakeParakeetServer;
using kelo::testing::ParakeetEngineTest;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Runs recorded WAV files through transcribe_wav_with_parakeet against the fake server and
// compares the text or error word for word. A test installs the server with flags that shape its
// replies, writes a WAV into the temporary folder and calls transcribe(), which passes on the
// fixture's handle, config and current session generation. Changes to config therefore have to
// come before the call. What reached the server is read back from its record file, where the
// warm-up counts as a request too. Some tests start the server first and then overwrite the
// published port, so the call meets a different peer.
class ParakeetFileTest : public ParakeetEngineTest {
 protected:
  // The generation is read once, at the call, so raising it afterwards makes the running call
  // belong to an outdated session.
  util::Result<std::string> transcribe(const fs::path& wav) {
    return engines::transcribe_wav_with_parakeet(*handle, wav, "en", "", generation.load(), config);
  }
  // The request lines the server recorded (the warm-up's included).
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    // The record holds other lines as well, such as "client-closed", so only those with the
    // request prefix count.
    for (const auto& line : kelo::testing::read_lines(record)) {
      if (line.rfind("request ", 0) == 0) out.push_back(line);
    }
    return out;
  }
};

// In this Cyrillic text the <unk> marker is expected to come back as "ё" and the outer spaces to
// go; EveryReplyAndItsText has the Latin counterpart, where the marker is dropped.
TEST_F(ParakeetFileTest, ARecordingComesBackAsTheServersText) {
  install_server({"--text", "  Привет <unk>  "});
  // One sample more than 16384, so the upload needs a second message: 16384 four-byte floats make
  // 65536 bytes and the last sample makes 4. The first six values cover both ends of the 16-bit
  // range, zero and the smallest steps.
  kelo::testing::write_pcm16_wav(dir / "a.wav", 16385, 16000, 1, [](std::size_t i) {
    const std::int16_t values[] = {-32768, 32767, 0, 1, -1, 16384};
    return i < 6 ? values[i] : std::int16_t{100};
  });
  auto text = transcribe(dir / "a.wav");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "Привет ё");
  // The server writes the record from its own process, so the test polls until both sessions, the
  // warm-up's and the recording's, have been logged as closed.
  ASSERT_TRUE(kelo::testing::eventually([&] {
    return kelo::testing::count_occurrences(kelo::testing::read_file(record), "client-closed") >= 2;
  }));
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);  // the warm-up, then the recording
  // Samples arrive divided by 32768: -32768 becomes -1, 32767 becomes 0.999969482, 16384 becomes
  // 0.5 and the filler 100 becomes 0.00305175781.
  EXPECT_EQ(sent[1],
            "request rate=16000 bytes=65540 messages=65536,4 samples=16385 "
            "first=-1,0.999969482,0,3.05175781e-05,-3.05175781e-05,0.5,0.00305175781,0.00305175781 "
            "ok=1");

  // Exactly one message for 16384 frames; nothing at all for an empty recording.
  kelo::testing::write_pcm16_wav(dir / "b.wav", 16384);
  ASSERT_TRUE(transcribe(dir / "b.wav").ok());
  EXPECT_EQ(
      requests().back(),
      "request rate=16000 bytes=65536 messages=65536 samples=16384 first=0,0,0,0,0,0,0,0 ok=1");
  kelo::testing::write_pcm16_wav(dir / "empty.wav", 0);
  EXPECT_EQ(*transcribe(dir / "empty.wav"), "");
  // Still the warm-up, a.wav and b.wav: the empty recording succeeded with an empty text and added
  // no request.
  EXPECT_EQ(requests().size(), 3u);

  // At 16000 samples a second these are 60, 240, 660 and 3125 seconds of audio. The expected
  // values fit 60 s plus half of the audio beyond the first minute, with that extra capped at 300
  // s: 240 s gives 60 + 90 = 150, and 660 s just reaches the cap.
  EXPECT_EQ(engines::parakeet_file_reply_timeout(960000), std::chrono::seconds(60));
  EXPECT_EQ(engines::parakeet_file_reply_timeout(3840000), std::chrono::seconds(150));
  EXPECT_EQ(engines::parakeet_file_reply_timeout(10560000), std::chrono::seconds(360));
  EXPECT_EQ(engines::parakeet_file_reply_timeout(50000000), std::chrono::seconds(360));
}

TEST_F(ParakeetFileTest, WavFormatErrors) {
  install_server({});
  // With the server already up, a failed start cannot take the place of the WAV error each case
  // expects.
  ASSERT_TRUE(engines::ensure_parakeet_server(*handle, config).ok());
  kelo::testing::write_pcm16_wav(dir / "stereo.wav", 100, 16000, 2);
  kelo::testing::write_pcm16_wav(dir / "cd.wav", 100, 44100, 1);
  std::string floats = kelo::testing::pcm16_wav(100);
  // Offsets 20 and 34 of the 44-byte header are the low bytes of the little-endian format tag and
  // bits-per-sample fields; the rest still describes 16-bit PCM.
  floats[20] = 3;  // IEEE float
  floats[34] = 32;
  std::ofstream(dir / "float.wav", std::ios::binary) << floats;
  std::string cut = kelo::testing::pcm16_wav(100);
  // 100 mono samples take 200 bytes, so 190 are left while the header still declares 200.
  cut.resize(cut.size() - 10);
  std::ofstream(dir / "cut.wav", std::ios::binary) << cut;
  // A header that claims 2^30 frames, on a sparse file of that size.
  std::string huge = kelo::testing::pcm16_wav(0);
  // As four-byte floats, 2^30 frames would need 2^32 bytes, one more than a 32-bit count can hold.
  // The recording is also far beyond the duration limit, so the error expected below fixes which
  // of the two checks answers first.
  const std::uint32_t bytes = 1U << 31;
  // Offset 40 is the data chunk's size, stored low byte first.
  for (int i = 0; i < 4; ++i) huge[40 + i] = static_cast<char>(bytes >> (8 * i));
  std::ofstream(dir / "huge.wav", std::ios::binary) << huge;
  ASSERT_EQ(::truncate((dir / "huge.wav").c_str(), 44 + static_cast<off_t>(bytes)), 0);

  const std::pair<std::string, std::string> cases[] = {
      {"stereo.wav", "Unsupported WAV format: channels=2, sample_rate=16000"},
      {"cd.wav", "Unsupported WAV format: channels=1, sample_rate=44100"},
      {"float.wav", "Unsupported WAV sample format: Float/32-bit"},
      {"cut.wav",
       "Failed to open WAV file: truncated data chunk: the header declares 200 bytes, the file "
       "holds 190"},
      {"missing.wav", "Failed to open WAV file: No such file or directory (os error 2)"},
      {"huge.wav", "WAV is too large for the Parakeet protocol"},
  };
  for (const auto& [file, error] : cases) {
    auto result = transcribe(dir / file);
    ASSERT_FALSE(result.ok()) << file;
    EXPECT_EQ(result.error(), error);
  }

  // The file shrinks between the header and the samples.
  kelo::testing::write_pcm16_wav(dir / "shrinks.wav", 100000);
  // The hook cuts the file after it was opened. The header promised 100000 samples, or 400000
  // bytes as floats, but the 20000 bytes left hold 10000 samples, hence 40000 bytes sent.
  config.after_wav_open = [](const fs::path& path) {
    ASSERT_EQ(::truncate(path.c_str(), 44 + 20000), 0);
  };
  auto shrunk = transcribe(dir / "shrinks.wav");
  EXPECT_EQ(shrunk.error(), "WAV length changed while reading: expected 400000 bytes, sent 40000");
}

// The server drops a request longer than its limit in the middle of the upload; such a recording is
// refused before anything is sent, with a text that names the limit.
TEST_F(ParakeetFileTest, RecordingsBeyondTheServersLimitAreRefusedBeforeAnythingIsSent) {
  install_server({});
  // Twenty minutes and one sample, on a sparse file.
  std::string header = kelo::testing::pcm16_wav(0);
  // 19200001 samples of two bytes each, one sample past the limit.
  const std::uint32_t bytes = (1200 * 16000 + 1) * 2;
  for (int i = 0; i < 4; ++i) header[40 + i] = static_cast<char>(bytes >> (8 * i));
  std::ofstream(dir / "long.wav", std::ios::binary) << header;
  ASSERT_EQ(::truncate((dir / "long.wav").c_str(), 44 + static_cast<off_t>(bytes)), 0);
  auto refused = transcribe(dir / "long.wav");
  ASSERT_FALSE(refused.ok());
  // The extra sample lasts only 0.0000625 s, yet the text says 1200.001: the duration is rounded
  // up to the next millisecond, so a refused recording never appears to equal the limit.
  EXPECT_EQ(refused.error(),
            "Recording is too long for the local Parakeet server: 1200.001 s, while it accepts at "
            "most 1200 s (20 min)");
  EXPECT_EQ(requests().size(), 1u) << "the warm-up only";
  EXPECT_EQ(kelo::testing::read_file(record).find("too-long"), std::string::npos);

  // The limit the server is started with is the one applied: at one second, one second passes.
  stop_server();
  // Changed only once the old server is stopped, so the next transcribe() starts one with the new
  // limit. The limit is inclusive: 16000 samples pass and 16001 are refused.
  config.max_utterance_secs = 1;
  kelo::testing::write_pcm16_wav(dir / "second.wav", 16000);
  kelo::testing::write_pcm16_wav(dir / "more.wav", 16001);
  auto second = transcribe(dir / "second.wav");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(transcribe(dir / "more.wav").error(),
            "Recording is too long for the local Parakeet server: 1.001 s, while it accepts at "
            "most 1 s");
  EXPECT_EQ(kelo::testing::read_file(record).find("too-long"), std::string::npos);
}

TEST_F(ParakeetFileTest, TheLoadingNoticeIsShownOnceWhileTheServerIsNotReachable) {
  install_server({});
  ASSERT_TRUE(engines::ensure_parakeet_server(*handle, config).ok());
  // The published port does not answer yet (the server moved): the late server holds it at once,
  // so nobody else can take it, and listens there 700 ms later.
  FakeParakeetServer late({"--text", "late but fine", "--listen-delay", "700"});
  // This must follow ensure_parakeet_server, so that a server counts as started and only its port
  // is silent.
  state->parakeet_port.store(late.port());
  std::atomic<int> notices{0};
  handle->events().listen("recording-state", [&](const nlohmann::json& payload) {
    if (payload == "notice:loading-model") ++notices;
  });
  kelo::testing::write_pcm16_wav(dir / "a.wav", 1600);
  auto text = transcribe(dir / "a.wav");
  ASSERT_TRUE(text.ok()) << text.error();
  // The first server is still running with its default text, so this text proves that the call
  // waited for the late one.
  EXPECT_EQ(*text, "late but fine");
  EXPECT_EQ(notices.load(), 1);
}

TEST_F(ParakeetFileTest, ANewerDictationCancelsTheCallInFlight) {
  // The warm-up is answered at once so that the server becomes ready; the reply to the recording
  // is held for 20 s.
  install_server({"--first-reply-delay", "0", "--reply-delay", "20000"});
  kelo::testing::write_pcm16_wav(dir / "a.wav", 16000);
  // Filled on the calling thread and read only after join(), which makes the unsynchronised access
  // to it and to `ended` sound.
  std::optional<util::Result<std::string>> result;
  Clock::time_point ended;
  std::thread call([&] {
    result.emplace(transcribe(dir / "a.wav"));
    ended = Clock::now();
  });
  // Two requests mean the warm-up and this recording, so the upload has arrived and the call is
  // left waiting for its reply.
  ASSERT_TRUE(kelo::testing::eventually([&] { return requests().size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto moved = Clock::now();
  generation.fetch_add(1);
  call.join();
  EXPECT_EQ(result->error(), "Parakeet request was cancelled");
  EXPECT_LT(ended - moved, std::chrono::seconds(1));  // against a reply held for 20 s
}

TEST_F(ParakeetFileTest, ASilentPeerFailsWithinTheHandshakeLimitInsteadOfHanging) {
  install_server({});
  ASSERT_TRUE(engines::ensure_parakeet_server(*handle, config).ok());
  // The listener stays open but nothing here ever answers on it: the connection is made, and it is
  // the WebSocket handshake that runs into the limit.
  auto listener = platform::LoopbackListener::bind_any_port();
  state->parakeet_port.store(*listener->local_port());
  config.file_connect_timeout = std::chrono::milliseconds(1500);
  kelo::testing::write_pcm16_wav(dir / "a.wav", 1600);
  const auto start = Clock::now();
  auto result = transcribe(dir / "a.wav");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(result.error(),
            "Parakeet server connection timeout: WebSocket handshake failed: Connection timed out "
            "(os error 110)");
}

TEST_F(ParakeetFileTest, EveryReplyAndItsText) {
  kelo::testing::write_pcm16_wav(dir / "a.wav", 1600);
  // Keeps the time-out case short: its reply comes after 5 s, well past this base, and 0.1 s of
  // audio adds nothing to it.
  config.file_reply_base = std::chrono::seconds(1);
  // A reply that is not JSON, or whose "text" is not a string, is returned untouched, spaces
  // included. A proper text is trimmed and loses its <unk>, which leaves two spaces between the
  // words. "--plain-replies 1" and "--crash-after 2" let the warm-up pass, so the failure hits the
  // recording.
  struct Case {
    std::vector<std::string> flags;
    std::string text;  // the result, or the error when `fails`
    bool fails;
  } cases[] = {
      {{"--raw-reply", "  plain words  "}, "  plain words  ", false},
      {{"--raw-reply", R"({"text": 7})"}, R"({"text": 7})", false},
      {{"--text", " hello <unk> world "}, "hello  world", false},
      {{"--ping-before-reply"}, "fake parakeet text", false},
      {{"--plain-replies", "1", "--binary-reply"},
       "Unexpected binary message from Parakeet server",
       true},
      {{"--plain-replies", "1", "--close-instead", "1013"},
       "Parakeet server closed before returning a result: close code 1013, reason \"busy\"",
       true},
      {{"--first-reply-delay", "0", "--reply-delay", "5000"},
       "Parakeet transcription timed out for 1600 samples",
       true},
      {{"--crash-after", "2"}, "Failed to read transcription response: End of file", true},
  };
  for (const auto& c : cases) {
    // A running server would keep the previous case's flags; once it is stopped, transcribe()
    // starts a new one that reads the flags just installed.
    stop_server();
    install_server(c.flags);
    auto result = transcribe(dir / "a.wav");
    if (c.fails) {
      ASSERT_FALSE(result.ok()) << c.text;
      EXPECT_EQ(result.error(), c.text);
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, c.text);
    }
  }
}

TEST_F(ParakeetFileTest, TranscribeLocallyReachesTheParakeetServer) {
  install_server({"--text", "through the dispatcher"});
  kelo::testing::write_pcm16_wav(dir / "a.wav", 1600);
  engines::LocalTranscriptionConfig local_config;
  // The dispatcher's Parakeet branch goes through this hook, which brings in the fixture's config
  // with its folders, pinned models and short limits.
  local_config.parakeet = [this](core::AppHandle& h, const fs::path& wav, std::string_view language,
                                 std::string_view dictionary, std::uint64_t session) {
    return engines::transcribe_wav_with_parakeet(h, wav, language, dictionary, session, config);
  };
  auto text = engines::transcribe_locally(*handle, "parakeet-v3", dir / "a.wav", "en", "",
                                          generation.load(), local_config);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "through the dispatcher");

  // No server can be published: the start's error in the file transcription's words.
  stop_server();
  // Only a new start looks for the program, so the server is stopped before its file is removed.
  fs::remove(resource / "binaries" / engines::kSherpaServerProgram);
  auto missing = engines::transcribe_locally(*handle, "parakeet-v3", dir / "a.wav", "en", "",
                                             generation.load(), local_config);
  EXPECT_EQ(missing.error(),
            "Parakeet server is not running and failed to start: Failed to find sidecar file "
            "'sherpa-onnx-offline-websocket-server' or alternatives in candidates.");
  // A handle on the same runtime without the EngineState that SetUp manages on the usual one; the
  // call must return an error instead of relying on that state.
  core::AppHandle bare(runtime);
  auto stateless =
      engines::transcribe_locally(bare, "parakeet-v3", dir / "a.wav", "en", "", 1, local_config);
  EXPECT_EQ(stateless.error(),
            "Parakeet server is not running and failed to start: Application state is not "
            "initialized");
}

}  // namespace
