// The one-shot run, the "/inference" request and the local transcription dispatcher.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "engines/local_transcription.h"
#include "engines/whisper/whisper_paths.h"
#include "engines/whisper/whisper_sidecar.h"
#include "support/scoped_env.h"
#include "support/stub_http_server.h"
#include "support/wav_file.h"
#include "whisper_fixture.h"

using namespace kelo;
using kelo::testing::flush_test_log;
using kelo::testing::WhisperEngineTest;
namespace fs = std::filesystem;

namespace {

// A 16 kHz mono 16-bit PCM WAV of silence.
void write_wav(const fs::path& path, double seconds, std::uint32_t rate = 16000,
               std::uint16_t channels = 1) {
  // The count is per channel and any fraction is dropped: 0.5 s at 16000 Hz gives 8000, and stereo
  // doubles the data but not the duration.
  kelo::testing::write_pcm16_wav(path, static_cast<std::size_t>(seconds * rate), rate, channels);
}

// The Russian sentence is also the one expected for "auto" and for languages without a sentence of
// their own, so several cases below lean on it.
const char* kRussian =
    "Привет, вот пример грамотной диктовки: с точками, запятыми и верным регистром.";
const char* kEnglish =
    "Hello, here is a clean dictation sample: with periods, commas, and proper capitalization.";
const char* kGerman =
    "Hallo, hier ist eine saubere Diktatprobe: mit Punkten, Kommas und korrekter Großschreibung.";

}  // namespace

TEST(WhisperPrompt, SentencesAndDictionary) {
  // The dictionary is trimmed before use, and a blank one adds no label at all. The label follows
  // the language: "Vocabulary" for English, "Термины" for Russian, "Terms" elsewhere. With "auto"
  // the sentence is Russian but the label is still "Terms". Codes are case-sensitive, so "EN" gets
  // the Russian sentence.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"en", "", kEnglish},
      {"en", "  Kubernetes, gRPC \n", std::string(kEnglish) + " Vocabulary: Kubernetes, gRPC."},
      {"ru", "   \t ", kRussian},
      {"ru", "Кубернетес", std::string(kRussian) + " Термины: Кубернетес."},
      {"de", "Kelo", std::string(kGerman) + " Terms: Kelo."},
      {"auto", "Kelo", std::string(kRussian) + " Terms: Kelo."},
      {"uk", "", kRussian},
      {"EN", "", kRussian},
      {"zh", "", "你好，这是一个标点和大小写规范的听写示例。"},
  };
  for (const auto& [language, dictionary, prompt] : cases) {
    EXPECT_EQ(engines::whisper_dictation_prompt(language, dictionary), prompt) << language;
  }
  // A code that is not accepted exactly as written is sent as "auto" instead of being passed on or
  // refused: "uk", the three-letter "eng" and the capitalised "De" all end there.
  for (const auto& [language, sent] :
       std::vector<std::pair<std::string, std::string>>{{"ru", "ru"},
                                                        {"tr", "tr"},
                                                        {"auto", "auto"},
                                                        {"uk", "auto"},
                                                        {"", "auto"},
                                                        {"eng", "auto"},
                                                        {"De", "auto"}}) {
    EXPECT_EQ(engines::whisper_language_argument(language), sent) << language;
  }
}

TEST(WhisperSidecarTimeout, Formula) {
  kelo::testing::TempDir dir;
  write_wav(dir / "10s.wav", 10);
  // The low sample rate keeps a 20-minute file small, and the duration has to come from the rate
  // in the header rather than from an assumed 16000 Hz.
  write_wav(dir / "20min.wav", 1200, 8000);
  // A duration that ignored the channel count would read 200 s here, and the small model would get
  // 200 x 3 + 120 = 720 instead of 420.
  write_wav(dir / "stereo.wav", 100, 16000, 2);
  write_wav(dir / "short.wav", 10.2);
  kelo::testing::write_file(dir / "garbage.wav", "not a wav");
  // The audio's share is at least 60 s, and 120 s are added to it, so 180 is the lowest result. A
  // file that is missing or is no WAV gets that same 180 instead of an error. The turbo row works
  // out as 100 x 5 + 120 = 620.
  const std::tuple<std::string, std::string, std::uint64_t> cases[] = {
      {"base", "10s.wav", 180},
      {"medium", "20min.wav", 3600},
      {"ggml-small.bin", "stereo.wav", 420},  // 100 s x 3 = 300, + 120
      {"large-v3-turbo-q5_0", "stereo.wav", 620},
      {"TINY", "stereo.wav", 320},
      {"base", "short.wav", 180},  // 11 s rounded up, x 2 = 22 -> 60
      {"medium", "short.wav", 180},
      {"base", "missing.wav", 180},
      {"base", "garbage.wav", 180},
  };
  for (const auto& [model, wav, timeout] : cases) {
    EXPECT_EQ(engines::whisper_sidecar_timeout_secs(model, dir / wav), timeout) << model << wav;
  }
}

TEST(WhisperRuntimeLibraries, CheckedAgainstWhatTheProgramNames) {
  kelo::testing::TempDir dir;
  const fs::path support(KELO_TEST_SUPPORT_DIR);
  // A program linked without whisper.cpp libraries needs none beside it.
  fs::copy_file(support / "kelo_fake_child", dir / "self-contained");
  EXPECT_TRUE(engines::whisper_runtime_dlls_present(dir / "self-contained"));
  EXPECT_TRUE(engines::whisper_runtime_dlls_present(fs::path(KELO_BINARIES_DIR) /
                                                    "whisper-sidecar"));
  // One that names libwhisper.so needs it (larger than 1024 bytes) in one of the three folders.
  fs::copy_file(support / "kelo_linked_sidecar", dir / "linked");
  // Nothing lies beside the program yet, so the library it names cannot be found.
  EXPECT_FALSE(engines::whisper_runtime_dlls_present(dir / "linked"));
  fs::create_directories(dir / "resources" / "binaries");
  // Exactly 1024 bytes is still too small. The next write goes one byte over, which fixes the
  // limit as strictly greater.
  kelo::testing::write_file(dir / "resources" / "binaries" / "libwhisper.so",
                            std::string(1024, 'x'));
  EXPECT_FALSE(engines::whisper_runtime_dlls_present(dir / "linked"));
  kelo::testing::write_file(dir / "resources" / "binaries" / "libwhisper.so",
                            std::string(1025, 'x'));
  EXPECT_TRUE(engines::whisper_runtime_dlls_present(dir / "linked"));
  EXPECT_FALSE(engines::whisper_runtime_dlls_present("linked")) << "no parent folder";
  kelo::testing::write_file(dir / "not-a-program", "text");
  // A file that cannot be read as a program does not pass as one that needs no libraries.
  EXPECT_FALSE(engines::whisper_runtime_dlls_present(dir / "not-a-program"));
}

TEST(WhisperLibraryPath, JoinedInFront) {
  EXPECT_EQ(engines::library_path_with({"/a", "/b"}, std::nullopt), "/a:/b");
  // The inherited value is kept as it stands, including the empty entry in its middle; just the
  // new folders go in front.
  EXPECT_EQ(engines::library_path_with({"/a"}, std::string("/x::/y")), "/a:/x::/y");
  // A colon separates entries and cannot be escaped, so "/a:b" would turn into two folders. The
  // join gives no value at all rather than a wrong one.
  EXPECT_EQ(engines::library_path_with({"/a:b"}, std::string("/x")), std::nullopt);
  // An empty inherited value adds no empty entry (which the loader would read as the working
  // folder).
  EXPECT_EQ(engines::library_path_with({"/a", "/b"}, std::string()), "/a:/b");
}

TEST_F(WhisperEngineTest, SidecarWithoutItsLibrariesIsUsedWithAWarning) {
  fs::copy_file(fs::path(KELO_TEST_SUPPORT_DIR) / "kelo_linked_sidecar",
                resource / "binaries" / "whisper-sidecar");
  auto found = engines::locate_whisper_sidecar(config);
  // Missing libraries do not make the search fail: the path is returned as usual and the problem
  // shows up in the log alone.
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, resource / "binaries" / "whisper-sidecar");
  const std::string log = flush_test_log();
  EXPECT_NE(log.find("[WARN] [Sidecar] sidecar found at \"" +
                     (resource / "binaries" / "whisper-sidecar").string() +
                     "\" but libwhisper.so/libggml.so are missing next to it.\n"),
            std::string::npos);
}

TEST_F(WhisperEngineTest, OneShotRunArgumentsAndTrimmedOutput) {
  write_wav(dir / "speech.wav", 1);
  // The fake child prints in the order of its flags. The blanks at both ends must be trimmed from
  // the result, while the single blank in the middle must survive, which is why `expected` has a "
  // " line before "cwd".
  install_fake("whisper-sidecar", {"--out", "  ", "--print-args", "--out", " ", "--print-cwd",
                                   "--print-env", "LD_LIBRARY_PATH", "--out", " \t "});
  // The "cpu" setting is what puts "-ng" into the arguments expected below.
  set_settings([](kelo::settings::Settings& s) { s.local_acceleration = "cpu"; });
  auto text = engines::transcribe_with_whisper_sidecar(*handle, "test", dir / "speech.wav", "en",
                                                       " Kelo ", config);
  ASSERT_TRUE(text.ok()) << text.error();
  const fs::path bin = resource / "binaries";
  std::string expected;
  // The order of the arguments is part of the check, because the output is compared as one string.
  // The dictionary " Kelo " arrives trimmed inside the prompt.
  for (const auto& arg : std::vector<std::string>{
           "-m", (local / "models" / "ggml-test.bin").string(), "-f", (dir / "speech.wav").string(),
           "-l", "en", "-t", std::to_string(engines::whisper_thread_count()), "-nt", "-np",
           "--best-of", "1", "--beam-size", "-1", "-sow", "-ng", "--prompt",
           std::string(kEnglish) + " Vocabulary: Kelo."}) {
    expected += "arg: " + arg + "\n";
  }
  // The child reports its working folder with links resolved, so the expected path is made
  // canonical too. The library path below is built from the folder as configured and is not.
  expected += " \ncwd: " + fs::canonical(bin).string() + "\n";
  // The program's folder appears four times because repeated folders are not merged; the nested
  // "resources/binaries" comes last.
  const std::string front = bin.string() + ":" + bin.string() + ":" + bin.string() + ":" +
                            bin.string() + ":" + (bin / "resources" / "binaries").string();
  expected += "LD_LIBRARY_PATH=" + front;
  ASSERT_EQ(text->substr(0, expected.size()), expected);
  // A library path inherited from the test's own environment may follow, and then the next
  // character is the separator. Without this check, a longer folder name with the same beginning
  // would pass as well.
  EXPECT_TRUE(text->size() == expected.size() || (*text)[expected.size()] == ':');

  // "cuda" serves Parakeet only: the one-shot run stays on the CPU, in the same working folder,
  // even with a CUDA library where a GPU build would keep it.
  fs::create_directories(local / "binaries" / "cuda" / "bin");
  std::ofstream(local / "binaries" / "cuda" / "bin" / "libggml-cuda.so") << "x";
  set_settings([](kelo::settings::Settings& s) { s.local_acceleration = "cuda"; });
  install_fake("whisper-sidecar", {"--print-args", "--print-cwd"});
  text = engines::transcribe_with_whisper_sidecar(*handle, "test", dir / "speech.wav", "uk", "",
                                                  config);
  ASSERT_TRUE(text.ok());
  // The absence of a usable GPU run shows as "-ng" even though the setting no longer says "cpu".
  EXPECT_NE(text->find("arg: -ng\n"), std::string::npos);
  // "uk" is sent as "auto" and gets the Russian sentence, so the language and prompt rules tested
  // on their own above also hold on the real command line.
  EXPECT_NE(text->find("arg: -l\narg: auto\n"), std::string::npos);
  EXPECT_NE(text->find("arg: --prompt\narg: " + std::string(kRussian)), std::string::npos);
  EXPECT_NE(text->find("cwd: " + fs::canonical(bin).string()), std::string::npos);
}

// A one-shot program beside Kelo runs there even when the resource folder has no "binaries".
TEST_F(WhisperEngineTest, OneShotProgramBesideKeloRunsInItsOwnFolder) {
  write_wav(dir / "speech.wav", 1);
  // With this folder gone, the program can be found just through the executable's folder set
  // below, and the working folder cannot be the resource one.
  fs::remove_all(resource / "binaries");
  kelo::testing::TempDir exe_dir;
  install_fake("whisper-sidecar", {"--print-cwd"}, exe_dir.path());
  config.folders.executable_dir = [&]() -> std::optional<fs::path> { return exe_dir.path(); };
  auto text = engines::transcribe_with_whisper_sidecar(*handle, "test", dir / "speech.wav", "en",
                                                       "", config);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "cwd: " + fs::canonical(exe_dir.path()).string());
}

TEST_F(WhisperEngineTest, OneShotRunFailures) {
  write_wav(dir / "speech.wav", 1);
  const fs::path sidecar = resource / "binaries" / "whisper-sidecar";
  // The standard output "partial" is dropped when the exit code is not 0. The error text is quoted
  // from standard error untrimmed, so the carriage return and newline are still at the end of the
  // message.
  install_fake("whisper-sidecar",
               {"--out", "partial", "--err-raw", "boom line\\r\\n", "--exit", "3"});
  auto failed = engines::transcribe_with_whisper_sidecar(*handle, "test", dir / "speech.wav", "en",
                                                         "", config);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Whisper sidecar exited with error (code 3, path \"" +
                                sidecar.string() + "\"): boom line\r\n");

  install_fake("whisper-sidecar", {"--signal", "11"});
  failed = engines::transcribe_with_whisper_sidecar(*handle, "test", dir / "speech.wav", "en", "",
                                                    config);
  ASSERT_FALSE(failed.ok());
  // Just the beginning is compared: a death by signal is reported as "signal: 11 (SIGSEGV)" in the
  // place where an exit code would stand.
  EXPECT_EQ(failed.error().rfind("Whisper sidecar exited with error (code signal: 11 (SIGSEGV)", 0),
            0u)
      << failed.error();

  // Time-out: the child (and what it started) is killed and reaped before the call returns.
  kelo::testing::become_subreaper();
  const fs::path pid_file = dir / "pids";
  // The child sleeps for 60 s, so a return within the 10 s checked below can come from the 1000 ms
  // limit but not from the child ending by itself.
  install_fake("whisper-sidecar", {"--spawn-grandchild", "--sleep", "60000"});
  config.sidecar_timeout_override = std::chrono::milliseconds(1000);
  const auto start = std::chrono::steady_clock::now();
  failed = engines::transcribe_with_whisper_sidecar(*handle, "test", dir / "speech.wav", "en", "",
                                                    config);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(failed.ok());
  // The limit is given in milliseconds but reported in seconds: 1000 becomes 1.
  EXPECT_EQ(failed.error(), "Whisper sidecar timed out after 1 seconds and was terminated");
  // The grandchild, re-parented to this test, was killed with the group.
  bool all_gone = false;
  // Looks up to 200 times with 10 ms between looks, about 2 seconds, because the grandchild may
  // take a moment to die and be handed over.
  for (int i = 0; i < 200 && !all_gone; ++i) {
    int status = 0;
    const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
    if (reaped > 0) {
      // Whatever is collected must have been killed. A normal exit would mean the process had
      // outlived the time-out and finished by itself.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else if (reaped < 0) {
      // A negative answer means this process has no children left, which is the goal. Zero means
      // that one is still running, so the loop waits and looks again.
      all_gone = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(all_gone) << "nothing of the run is left";

  // A program that cannot be started at all.
  config.sidecar_timeout_override.reset();
  // The fake is installed afresh and then loses its execute bits. Even root cannot execute a file
  // that has none, so the start fails with error 13 whoever runs the test.
  install_fake("whisper-sidecar", {});
  fs::permissions(sidecar, fs::perms::owner_read | fs::perms::owner_write);
  failed = engines::transcribe_with_whisper_sidecar(*handle, "test", dir / "speech.wav", "en", "",
                                                    config);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to start Whisper sidecar: Permission denied (os error 13)");

  // Model checks come before any child.
  auto missing = engines::transcribe_with_whisper_sidecar(*handle, "Test", dir / "speech.wav", "en",
                                                          "", config);
  // The program still cannot be started at this point, so a run that tried it first would answer
  // "Permission denied" instead. The capital letter is enough to make the name unknown.
  EXPECT_EQ(missing.error(),
            "Unsupported Whisper model 'Test'. Select a model from Kelo settings.");
}

TEST_F(WhisperEngineTest, RealSidecarOnTheTestModelGivesEmptyText) {
  write_wav(dir / "speech.wav", 1);
  install_real("whisper-sidecar", "whisper-sidecar");
  auto text = engines::transcribe_with_whisper_sidecar(*handle, "test", dir / "speech.wav", "en",
                                                       "", config);
  ASSERT_TRUE(text.ok()) << text.error();
  // Empty text is a success with nothing heard, not an error, so callers must not treat an empty
  // string as a failed run.
  EXPECT_EQ(*text, "");
}

TEST(ResidentWhisperRequest, FormAndReply) {
  kelo::testing::TempDir dir;
  write_wav(dir / "speech.wav", 0.5);
  // The reply has blanks around the text and an extra "other" key: the first are trimmed, the
  // second is ignored.
  kelo::testing::StubHttpServer server(
      [](const kelo::testing::RecordedRequest&, httplib::Response& response) {
        response.set_content(R"({"text":"  known words \n","other":1})", "application/json");
      });
  // A proxy in the environment must not see loopback audio.
  kelo::testing::ScopedEnv env;
  // A client that followed these variables would send the audio to port 9 instead of the stub, and
  // the request would not arrive. "NO_PROXY" is emptied so that an exemption for loopback in the
  // surrounding environment cannot hide that.
  env.set("http_proxy", "http://127.0.0.1:9")
      .set("HTTP_PROXY", "http://127.0.0.1:9")
      .set("ALL_PROXY", "http://127.0.0.1:9")
      .set("NO_PROXY", "");
  auto text = engines::request_resident_whisper(static_cast<std::uint16_t>(server.port()),
                                                dir / "speech.wav", "uk", "Kelo");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "known words");
  const auto requests = server.requests();
  // Stops the test before `requests[0]` is read from an empty list, and also shows that one call
  // sends one request.
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/inference");
  // The parts are checked by position from here on, so their number has to be right first.
  ASSERT_EQ(request.parts.size(), 5u);
  EXPECT_EQ(request.parts[0].name, "file");
  EXPECT_EQ(request.parts[0].filename, "audio.wav");
  EXPECT_EQ(request.parts[0].content_type, "audio/wav");
  // The audio is uploaded byte for byte, header included.
  EXPECT_EQ(request.parts[0].content, kelo::testing::read_file(dir / "speech.wav"));
  const std::pair<std::string, std::string> fields[] = {
      {"language", "auto"},
      {"response_format", "json"},
      {"temperature", "0.0"},
      {"prompt", std::string(kRussian) + " Terms: Kelo."}};
  // Part 0 is the file, so field `i` sits at part `i + 1`.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(request.parts[i + 1].name, fields[i].first);
    EXPECT_EQ(request.parts[i + 1].content, fields[i].second);
  }
}

TEST(ResidentWhisperRequest, Failures) {
  kelo::testing::TempDir dir;
  write_wav(dir / "speech.wav", 0.5);
  // `error` holds the beginning of the expected message, which leaves room for details after it,
  // such as the parser's own words for "not json".
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {503, "", "Whisper server error (503 Service Unavailable): "},
      {500, "model busy", "Whisper server error (500 Internal Server Error): model busy"},
      // A reply of another shape is described, never quoted.
      {200, R"({"result":"x"})",
       "Unexpected Whisper server response format: an object of 14 bytes"},
      {200, R"({"text":null})", "Unexpected Whisper server response format: an object of 13 bytes"},
      {200, R"({"text":"a","text":5})",
       "Unexpected Whisper server response format: an object of 21 bytes"},
      {200, R"(["text"])", "Unexpected Whisper server response format: an array of 8 bytes"},
      {200, "42", "Unexpected Whisper server response format: a number of 2 bytes"},
      {200, "not json", "Failed to parse Whisper server response: "},
      {200, R"({"text":"a"} x)", "Failed to parse Whisper server response: trailing characters"},
      // A deeply nested reply is an error, not a crash.
      {200, std::string(100000, '[') + std::string(100000, ']'),
       "Failed to parse Whisper server response: recursion limit exceeded"},
      {200, R"({"other":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "Failed to parse Whisper server response: recursion limit exceeded"},
  };
  // A reply counts just when it is an object whose last "text" is a string: with "a" followed by 5
  // the later value decides and the reply is refused. The sizes in the messages are those of the
  // whole body, so {"result":"x"} is 14 bytes.
  for (const auto& c : cases) {
    kelo::testing::StubHttpServer server(
        [&](const kelo::testing::RecordedRequest&, httplib::Response& response) {
          response.status = c.status;
          response.set_content(c.body, "application/json");
        });
    auto text = engines::request_resident_whisper(static_cast<std::uint16_t>(server.port()),
                                                  dir / "speech.wav", "en", "");
    ASSERT_FALSE(text.ok());
    // Searching backwards from position 0 can match at the start alone, so this is a "begins with"
    // check.
    EXPECT_EQ(text.error().rfind(c.error, 0), 0u) << text.error();
  }
  // The body is read as text: a byte that is not UTF-8 becomes U+FFFD; a later "text" wins.
  for (const auto& [body, expected] : std::vector<std::pair<std::string, std::string>>{
           {"{\"text\":\" caf\xff \"}", "caf\xef\xbf\xbd"},
           {R"({"text":5,"text":" b ","n":[1,{"x":null}]})", "b"}}) {
    // Both replies succeed: the blanks around the text go, and neither the earlier numeric "text"
    // nor the nested null gets in the way.
    kelo::testing::StubHttpServer server(
        [&](const kelo::testing::RecordedRequest&, httplib::Response& response) {
          response.set_content(body, "application/json");
        });
    auto text = engines::request_resident_whisper(static_cast<std::uint16_t>(server.port()),
                                                  dir / "speech.wav", "en", "");
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, expected);
  }
  // An error reply of 8 MiB is quoted by its first 4 KiB, cut between characters.
  {
    std::string huge;
    while (huge.size() < (std::size_t{8} << 20) - 2) huge += "\xD0\xB6";  // "ж"
    // The two-byte characters now start at odd offsets. One of them covers bytes 4095 and 4096, so
    // a cut at 4096 would split it; the quote must stop at 4095 bytes, the "x" plus 2047 whole
    // characters.
    huge.insert(0, "x");  // so that 4 KiB ends inside a character
    kelo::testing::StubHttpServer server(
        [&](const kelo::testing::RecordedRequest&, httplib::Response& response) {
          response.status = 500;
          response.set_content(huge, "text/plain");
        });
    auto text = engines::request_resident_whisper(static_cast<std::uint16_t>(server.port()),
                                                  dir / "speech.wav", "en", "");
    ASSERT_FALSE(text.ok());
    const std::string prefix = "Whisper server error (500 Internal Server Error): ";
    EXPECT_EQ(text.error(), prefix + huge.substr(0, 4095) + " [... cut]");
  }
  // The file is read before any connection is made, so the error is about the file and the port
  // number does not matter.
  auto missing = engines::request_resident_whisper(9, dir / "missing.wav", "en", "");
  EXPECT_EQ(missing.error(), "Failed to read WAV file: No such file or directory (os error 2)");
  // A server that does not answer in time.
  kelo::testing::StubHttpServer slow(
      [](const kelo::testing::RecordedRequest&, httplib::Response& r) {
        // The answer takes 1500 ms against a limit of 300 ms, a gap wide enough for a slow
        // machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        r.set_content(R"({"text":"late"})", "application/json");
      });
  auto late =
      engines::request_resident_whisper(static_cast<std::uint16_t>(slow.port()), dir / "speech.wav",
                                        "en", "", std::chrono::milliseconds(300));
  ASSERT_FALSE(late.ok());
  // The rest of the message is the HTTP client's own description, so it is left out of the
  // comparison.
  EXPECT_EQ(late.error().rfind("Whisper server request failed: ", 0), 0u) << late.error();
}

TEST_F(WhisperEngineTest, TranscribeLocallyUsesThePublishedServer) {
  write_wav(dir / "speech.wav", 1);
  kelo::testing::StubHttpServer server(
      [](const kelo::testing::RecordedRequest&, httplib::Response& response) {
        response.set_content(R"({"text":" from the server "})", "application/json");
      });
  // A port other than 0 in the shared state is what tells the dispatcher that a resident server is
  // there to ask.
  state->whisper_port.store(static_cast<std::uint16_t>(server.port()));
  // The two engines answer with different words, so the text itself shows which of them did the
  // work.
  install_fake("whisper-sidecar", {"--out", "from the sidecar"});
  engines::LocalTranscriptionConfig local_config{config, {}};
  auto text =
      engines::transcribe_locally(*handle, "test", dir / "speech.wav", "en", "", 1, local_config);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "from the server");
  // The stub goes away with this test, so the state must stop pointing at its port.
  state->whisper_port.store(0);
}

TEST_F(WhisperEngineTest, TranscribeLocallyFallsBackToTheOneShotRun) {
  write_wav(dir / "speech.wav", 1);
  install_fake("whisper-sidecar", {"--out", " from the sidecar "});
  engines::LocalTranscriptionConfig local_config{config, {}};

  kelo::testing::StubHttpServer failing([](const kelo::testing::RecordedRequest&,
                                           httplib::Response& response) { response.status = 503; });
  // The 503 reply has an empty body, which is why the logged message ends in ": " right before the
  // closing bracket.
  state->whisper_port.store(static_cast<std::uint16_t>(failing.port()));
  auto text =
      engines::transcribe_locally(*handle, "test", dir / "speech.wav", "en", "", 1, local_config);
  ASSERT_TRUE(text.ok()) << text.error();
  // The failed request does not reach the caller as an error; it is left in the log as a warning.
  EXPECT_EQ(*text, "from the sidecar");
  std::string log = flush_test_log();
  EXPECT_NE(log.find("[WARN] [ASR] Resident Whisper server request failed (Whisper server error "
                     "(503 Service Unavailable): ), falling back to CLI sidecar\n"),
            std::string::npos);

  // Port 0: no request and no warning, the one-shot run directly; "Parakeet-V3" is a Whisper name.
  state->whisper_port.store(0);
  // The stub keeps running while port 0 is tested, so an unchanged count proves that it was not
  // asked.
  const auto before = failing.requests().size();
  auto direct =
      engines::transcribe_locally(*handle, "test", dir / "speech.wav", "en", "", 1, local_config);
  EXPECT_EQ(*direct, "from the sidecar");
  EXPECT_EQ(failing.requests().size(), before);
  // The Parakeet name is matched with its exact case. This spelling goes down the Whisper path and
  // fails there at the model lookup.
  auto parakeet_case = engines::transcribe_locally(*handle, "Parakeet-V3", dir / "speech.wav", "en",
                                                   "", 1, local_config);
  EXPECT_EQ(parakeet_case.error(),
            "Unsupported Whisper model 'Parakeet-V3'. Select a model from Kelo settings.");

  // Both failing: the one-shot run's error is the result.
  state->whisper_port.store(static_cast<std::uint16_t>(failing.port()));
  // Replaces the working one-shot program, so now neither way can give a text. The server's own
  // error is not part of the result.
  install_fake("whisper-sidecar", {"--err", "cli broke", "--exit", "1"});
  auto both =
      engines::transcribe_locally(*handle, "test", dir / "speech.wav", "en", "", 1, local_config);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().rfind("Whisper sidecar exited with error (code 1, path ", 0), 0u);
  state->whisper_port.store(0);
}

TEST_F(WhisperEngineTest, ParakeetModelGoesToTheParakeetEngine) {
  engines::LocalTranscriptionConfig local_config{config, {}};
  std::uint64_t seen_generation = 0;
  // Stands in for the Parakeet engine and records what the dispatcher hands over. It does not open
  // the audio, so "x.wav" need not exist.
  local_config.parakeet = [&](kelo::core::AppHandle&, const fs::path&, std::string_view language,
                              std::string_view,
                              std::uint64_t generation) -> util::Result<std::string> {
    seen_generation = generation;
    return std::string("parakeet says ") + std::string(language);
  };
  auto text = engines::transcribe_locally(*handle, "parakeet-v3", dir / "x.wav", "ru", "", 42,
                                          local_config);
  EXPECT_EQ(*text, "parakeet says ru");
  // The generation number is passed through unchanged.
  EXPECT_EQ(seen_generation, 42u);
  local_config.parakeet = [](kelo::core::AppHandle&, const fs::path&, std::string_view,
                             std::string_view, std::uint64_t) -> util::Result<std::string> {
    // An exception from the engine must not leave the dispatcher. It comes back as an ordinary
    // error with its text kept behind two prefixes.
    throw std::runtime_error("engine crashed");
  };
  auto crashed = engines::transcribe_locally(*handle, "parakeet-v3", dir / "x.wav", "ru", "", 42,
                                             local_config);
  EXPECT_EQ(crashed.error(), "Local ASR task failed: Local ASR worker failed: engine crashed");
}

TEST_F(WhisperEngineTest, EndToEndThroughAFakeServerStartedByTheEngine) {
  write_wav(dir / "speech.wav", 1);
  install_fake("whisper-server",
               {"--inference-text", " hello from the fake server ", "--listen-port-arg"});
  // The start stores the server's port in the state, and the dispatcher below picks it up from
  // there. Nothing in this test hands the port over directly, so this is the real path from start
  // to text.
  ASSERT_TRUE(engines::ensure_resident_whisper_server(*state, "test", config).ok());
  engines::LocalTranscriptionConfig local_config{config, {}};
  auto text =
      engines::transcribe_locally(*handle, "test", dir / "speech.wav", "de", "", 1, local_config);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "hello from the fake server");
}

TEST_F(WhisperEngineTest, RealServerAnswersTheInferenceRequest) {
  write_wav(dir / "speech.wav", 1);
  install_real_server();
  ASSERT_TRUE(engines::ensure_resident_whisper_server(*state, "test", config).ok());
  // The port is read after the start has succeeded, since it is 0 while no server is published.
  auto text = engines::request_resident_whisper(state->whisper_port.load(), dir / "speech.wav",
                                                "en", "Kelo");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "");  // a weightless model hears nothing
}
