// Kelo's Parakeet server program as a real child process on the real sherpa-onnx library, with the
// tiny Parakeet-shaped model written at test time: the configuration the library reads, decoding,
// every close, concurrent clients, a client that resets mid-request, the command line's exits, and
// standard error that Kelo's log filter finds routine throughout.
#include <gtest/gtest.h>

#include <latch>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "sherpa_server/recognizer.h"
#include "sherpa_server_fixture.h"
#include "support/speech_audio.h"

namespace kelo::testing {
namespace {

namespace fs = std::filesystem;
using Kind = engines::ParakeetMessage::Kind;

// The local addresses ("0100007F:1F90": address and port as the kernel prints them) of the
// listening TCP sockets, IPv4 and IPv6, that process `pid` holds.
std::vector<std::string> listening_addresses(std::uint32_t pid) {
  // The kernel ties a process to its sockets only through inode numbers, so this first gathers the
  // inodes behind the process's descriptors and then keeps the rows of the TCP tables that carry
  // one of them.
  std::set<std::string> inodes;
  // With an error code, a descriptor directory that cannot be opened reads as empty instead of
  // throwing, so a process that has already exited yields an empty list. Callers that expect no
  // listener must therefore know by other means that the process is still alive.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor can be closed between the listing and this read; it is then skipped and does
    // not end the search.
    std::error_code link_ec;
    const std::string target = fs::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.rfind("socket:[", 0) == 0) {
      // The link reads like "socket:[12345]", 14 characters: skipping the 8 of "socket:[" and
      // taking 14 - 9 = 5 leaves "12345", without the closing bracket.
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::vector<std::string> addresses;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The columns are read by position, and the inode is the tenth, so all nine before it must
      // be extracted even though most go unused. State 0A is the kernel's code for a listening
      // socket; connections already accepted have another state and are left out.
      if (fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode &&
          state == "0A" && inodes.contains(inode)) {
        addresses.push_back(local);
      }
    }
  }
  return addresses;
}

std::string loopback_address(std::uint16_t port) {
  char text[16];
  std::snprintf(text, sizeof text, "0100007F:%04X", port);
  return text;
}

class SherpaServerTest : public SherpaServerFixture {
 protected:
  // One case of the held model load on `port`; `port_taken` when the server could not listen
  // there.
  void run_held_load(const std::string& name, const fs::path& model, bool serves,
                     std::uint16_t port, bool& port_taken) {
    // The port is part of the name because a case can run again on another port in the same
    // directory: a release file or ".loading" marker left by the first attempt would otherwise let
    // the second one through at once.
    const fs::path release = dir_ / ("release " + name + " " + std::to_string(port));
    // This uses launch() and not start(), which waits for the line on work threads; that line
    // cannot come while the load is held.
    auto server = launch(port, {}, model,
                         {{"LD_PRELOAD", KELO_SHERPA_FAULT_PRELOAD},
                          {"KELO_TEST_SHERPA_LOAD_HOLD", release.string()}});
    // The marker shows that the load is under way. Without this wait the next two checks could
    // pass merely because the process had not got that far yet.
    ASSERT_TRUE(eventually([&] { return fs::exists(release.string() + ".loading"); }))
        << name << "\n"
        << server->stderr_text();
    EXPECT_EQ(listening_addresses(server->pid()), std::vector<std::string>{}) << name;
    EXPECT_EQ(server->stderr_text().find("Listening on"), std::string::npos) << name;

    // Creating the file is what lets the held load go on, so everything that must be true during
    // the load has to be checked above this line.
    write_file(release, "");
    if (serves) {
      // A lost port is handed back through the reference because the fatal assertions here need a
      // method that returns void. Any other reason for the missing line falls through to the
      // assertion below and fails the test.
      if (!server->wait_for_stderr("Number of work threads: ") && lost_its_port(*server)) {
        port_taken = true;
        return;
      }
      ASSERT_NE(server->stderr_text().find("Number of work threads: "), std::string::npos)
          << server->stderr_text();
      EXPECT_EQ(listening_addresses(server->pid()),
                std::vector<std::string>{loopback_address(port_)});
      ServerClient client(port_);
      EXPECT_EQ(reply_text(client.request(request_stream(16000, noise(16000)))), "hello world");
      client.done();
    } else {
      // The refused model is checked by its exit first: once the process has ended, the missing
      // "Listening on" line is final and not just late.
      EXPECT_EQ(server->wait_exit(), 255) << server->stderr_text();
      EXPECT_NE(server->stderr_text().find("<blk>"), std::string::npos) << server->stderr_text();
      EXPECT_EQ(server->stderr_text().find("Listening on"), std::string::npos)
          << server->stderr_text();
    }
  }
};

TEST_F(SherpaServerTest, TheLibraryReadsEveryConfiguredMember) {
  std::ofstream(dir_ / "hotwords.txt") << "HELLO WORLD\n";
  const std::string m = model_.string();
  // The first case adds no options and so pins the values Kelo's command line leads to; the second
  // gives nearly every member a different value, so an option that never reached the library would
  // show up as the first case's value.
  struct Case {
    std::vector<std::string> extra;
    // These are searched for as plain substrings. That is why the first case ends in
    // "blank_penalty=0," with its comma: without it, "blank_penalty=0.25" would match as well.
    std::vector<std::string> printed;
  } cases[] = {
      {{},
       {"sampling_rate=16000", "feature_dim=128", "encoder_filename=\"" + m + "/encoder.onnx\"",
        "decoder_filename=\"" + m + "/decoder.onnx\"", "joiner_filename=\"" + m + "/joiner.onnx\"",
        "tokens=\"" + m + "/tokens.txt\"", "num_threads=2", "debug=True", "provider=\"cpu\"",
        "model_type=\"nemo_transducer\"", "decoding_method=\"greedy_search\"", "max_active_paths=4",
        "hotwords_file=\"\"", "hotwords_score=1.5", "blank_penalty=0,"}},
      {{"--sample-rate=22050", "--feat-dim=96", "--num-threads=3", "--provider=cuda",
        "--model-type=transducer", "--decoding-method=modified_beam_search", "--max-active-paths=7",
        "--hotwords-file=" + (dir_ / "hotwords.txt").string(), "--hotwords-score=2.5",
        "--blank-penalty=0.25"},
       {"sampling_rate=22050", "feature_dim=96", "num_threads=3", "debug=True", "provider=\"cuda\"",
        "model_type=\"transducer\"", "decoding_method=\"modified_beam_search\"",
        "max_active_paths=7", "hotwords_file=\"" + (dir_ / "hotwords.txt").string() + "\"",
        "hotwords_score=2.5", "blank_penalty=0.25"}},
  };
  for (auto& c : cases) {
    auto args = sherpa_model_args(model_);
    args.push_back("--port=" + std::to_string(free_loopback_port_number()));
    args.push_back("--log-file=" + log_file_.string());
    args.push_back("--debug");
    // A case's options go last so that they come after the same option in the base arguments, as
    // in launch().
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SherpaServerProcess server({args});
    ASSERT_TRUE(server.wait_for_stderr("OfflineRecognizerConfig(")) << server.stderr_text();
    // The configuration can reach the test in pieces, so having seen its beginning is not enough;
    // the snapshot below is taken only once this later member has arrived too.
    ASSERT_TRUE(server.wait_for_stderr("blank_penalty=")) << server.stderr_text();
    const std::string printed = server.stderr_text();
    for (const auto& member : c.printed) {
      EXPECT_NE(printed.find(member), std::string::npos) << member << "\n" << printed;
    }
  }
}

TEST_F(SherpaServerTest, UtterancesOnAKeptConnection) {
  const fs::path speech = make_speech_wav(dir_.path(), "speech", "hello world", 0.2, 0.2);
  const std::vector<float> quiet(16000, 0.0f);
  // All cases share one connection and run in this order, so each also shows that the one before
  // left nothing behind. At 16 kHz, 40 samples are 2.5 ms, which is too little for any text, and
  // 16000 * 20 samples are 20 seconds, or 1.28 MB of floats.
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::string text;
  } cases[] = {
      {"digital silence", quiet, ""},
      {"noise", noise(16000), "hello world"},
      {"a tone", tone(24000), "hello world"},
      {"espeak-ng speech", wav_floats(speech), "hello world"},
      {"no samples", {}, ""},
      {"40 samples", noise(40), ""},
      {"a long utterance in many messages", noise(16000 * 20), "hello world"},
  };
  auto server = start();
  ServerClient client(port_);
  for (const auto& c : cases) {
    // The header shares its message with the first samples; the rest comes in odd sizes.
    const std::string json = client.request(request_stream(16000, c.samples), 11, 1001);
    EXPECT_EQ(reply_text(json), c.text) << c.name;
  }
  // The reply of an empty result is the library's own, so a failed decode answers in its form.
  EXPECT_EQ(client.request(request_stream(16000, quiet)), sherpa_server::kEmptyResultJson);
  client.done();

  // The access log, on standard output and in the log file.
  ASSERT_TRUE(server->wait_for_stdout("[disconnect]")) << server->stdout_text();
  // The file is waited for separately, since a line seen on standard output need not have reached
  // the file yet.
  ASSERT_TRUE(
      eventually([&] { return read_file(log_file_).find("[disconnect]") != std::string::npos; }));
  const std::regex connect(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[connect\] WebSocket Connection 127\.0\.0\.1:\d+ )"
      R"(v13 ".*" / 101\n)");
  const std::regex disconnect(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[disconnect\] Disconnect close )"
      R"(local:\[1000,Done\] remote:\[1000\]\n)");
  for (const std::string& log : {server->stdout_text(), read_file(log_file_)}) {
    EXPECT_TRUE(std::regex_search(log, connect)) << log;
    EXPECT_TRUE(std::regex_search(log, disconnect)) << log;
    EXPECT_EQ(log.find("hello"), std::string::npos) << "no recognised text is logged";
  }
  EXPECT_EQ(server->stderr_text().find("hello"), std::string::npos);
  expect_routine_stderr(*server);

  // A phrase in Cyrillic, from a model whose tokens are Cyrillic words.
  const fs::path cyrillic = dir_ / "cyrillic";
  write_tiny_parakeet_model(cyrillic, {"привет", "мир"});
  // The old server is let go before the new one starts. Assignment alone would destroy it only
  // after start() had returned, leaving two servers on the same log file for a while. start() also
  // changes port_, so the next client must be created after it.
  server.reset();
  server = start({}, cyrillic);
  ServerClient second(port_);
  EXPECT_EQ(reply_text(second.request(request_stream(16000, noise(16000)))), "привет мир");
  EXPECT_EQ(reply_text(second.request(request_stream(16000, quiet))), "");
}

TEST_F(SherpaServerTest, EveryCloseOfTheProtocol) {
  const std::string too_large =
      "Max utterance length is configured to 1200 seconds, received length is 1201 seconds. "
      "Payload is too large!";
  // A WebSocket close frame carries at most 125 bytes, 2 of them the code, which leaves 123 for
  // the reason. "Invalid payload: " takes 17, so only 106 of the 300 characters sent in the long
  // text case come back.
  struct Case {
    const char* name;
    std::string text;    // a text message, when not empty
    std::string stream;  // else this binary stream, in messages of `first`, then 64 KiB
    // The header is 8 bytes, the sample rate and then the byte count, so 5 cuts it short, 8 sends
    // it alone, 12 adds one float and 24 adds four. In the last case the header counts 8 bytes
    // while 16 follow. The too long utterance only claims its 1201 * 16000 * 4 bytes and is
    // refused on the header, with no samples sent.
    std::size_t first;
    std::string close;
  } cases[] = {
      {"Done", "Done", "", 0, "close code 1000, reason \"Done\""},
      {"other text", "hello", "", 0, "close code 1000, reason \"Invalid payload: hello\""},
      {"long text", std::string(300, 'x'), "", 0,
       "close code 1000, reason \"Invalid payload: " + std::string(106, 'x') + "\""},
      {"short first message", "", request_stream(16000, {}).substr(0, 5), 5,
       "close code 1000, reason \"Payload is too short\""},
      {"too long an utterance", "", request_stream(16000, {}, 1201 * 16000 * 4), 8,
       "close code 1009, reason \"" + too_large + "\""},
      {"negative count", "", request_stream(16000, {}, -4), 8,
       "close code 1007, reason \"Invalid payload size -4: not a whole number of float32 "
       "samples\""},
      {"odd count", "", request_stream(16000, {}, 6), 8,
       "close code 1007, reason \"Invalid payload size 6: not a whole number of float32 "
       "samples\""},
      {"a sample rate beyond any device's", "", request_stream(2147483647, noise(1)), 12,
       "close code 1007, reason \"Invalid sample rate 2147483647: not between 1 and 192000 "
       "Hz\""},
      {"more bytes than counted", "", request_stream(16000, noise(4), 8), 24,
       "close code 1007, reason \"Payload is longer than its header says: more than 8 bytes\""},
  };
  auto server = start();
  for (const auto& c : cases) {
    // Each case ends with its connection closed, so each needs a client of its own.
    ServerClient client(port_);
    if (!c.text.empty()) {
      client.send_text(c.text);
    } else {
      client.send(c.stream, c.first);
    }
    const auto message = client.next();
    EXPECT_EQ(message.kind, Kind::Closed) << c.name << ": " << message.text;
    EXPECT_EQ(message.text, c.close) << c.name;
  }
  // Still serving.
  ServerClient after(port_);
  EXPECT_EQ(reply_text(after.request(request_stream(16000, noise(8000)))), "hello world");
  ASSERT_TRUE(server->wait_for_stdout("local:[1009,Max utterance length")) << server->stdout_text();
  expect_routine_stderr(*server);
}

TEST_F(SherpaServerTest, UtterancesSentWithoutWaitingAreAnsweredInTheirOrder) {
  // One worker, so later utterances wait: the server reads on only as decodes end.
  auto server = start({"--num-work-threads=1"});
  ServerClient client(port_);
  std::vector<std::string> expected;
  for (int i = 0; i < 6; ++i) {
    // Silence and noise alternate, so the expected replies do too, and two neighbouring replies
    // that changed places would be noticed. A silent second is also shorter than the three seconds
    // of noise before it, which would favour it if order were not kept.
    const bool loud = i % 2 == 1;
    client.send(request_stream(16000, loud ? noise(16000 * 3) : std::vector<float>(16000, 0.0f)));
    expected.push_back(loud ? "hello world" : "");
  }
  std::vector<std::string> replies;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto reply = client.next();
    // Anything but a text reply, such as a close, is recorded in its place, so the comparison
    // below shows which utterance went unanswered.
    replies.push_back(reply.kind == Kind::Text ? reply_text(reply.text) : "<no reply>");
  }
  EXPECT_EQ(replies, expected);
  client.done();
  ASSERT_TRUE(server->wait_for_stdout("[disconnect]")) << server->stdout_text();
  expect_routine_stderr(*server);
}

TEST_F(SherpaServerTest, FourClientsAtOnce) {
  // Two network threads as well, so connections are served side by side on both.
  auto server = start({"--num-io-threads=2"});
  constexpr int kClients = 4;
  // No client sends before all four are connected. Otherwise a quick one could finish and leave
  // before the last arrived, and the server would never report the 4 active connections checked
  // below.
  std::latch connected(kClients);
  // Each thread writes only its own element, and the test reads them after the joins, so no lock
  // is needed.
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      try {
        ServerClient client(port_);
        connected.arrive_and_wait();
        for (int round = 0; round < 3; ++round) {
          // In round 0 clients 0 and 2 send noise while 1 and 3 send silence, and each round swaps
          // the roles, so a reply that went to a neighbouring client would carry the wrong text.
          const bool loud = (i + round) % 2 == 0;
          const auto samples =
              loud ? noise(16000 * (1 + i), static_cast<unsigned>(i)) : std::vector<float>(9000);
          const std::string text = reply_text(client.request(request_stream(16000, samples)));
          if (text != (loud ? "hello world" : ""))
            failures[i] += "round " + std::to_string(round) + ": '" + text + "' ";
        }
        client.done();
      } catch (const std::exception& e) {
        // An exception that left the thread's function would end the whole test program, so it is
        // kept as this client's failure.
        failures[i] = e.what();
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], "") << "client " << i;
  // The server may log a close after the client has finished with it. Once the count is back to 0,
  // the earlier lines on the same stream, including the one for 4 connections, have arrived as
  // well and can be checked without waiting.
  ASSERT_TRUE(eventually([&] {
    return server->stderr_text().find("OnClose:179 Number of active connections: 0") !=
           std::string::npos;
  }));
  EXPECT_NE(server->stderr_text().find("OnOpen:171 Number of active connections: 4"),
            std::string::npos);
  // Twelve decodes, each logged whole: no line of them is broken up by another.
  std::size_t decodes = 0;
  // Silent requests are decoded too, so 4 clients with 3 rounds each make 12. A line broken up by
  // another would lose the text searched for and lower the count.
  for (const auto& line : server->stderr_lines()) {
    if (line.find(":Decode:68 size: 1") != std::string::npos) ++decodes;
  }
  EXPECT_EQ(decodes, 12u);
  expect_routine_stderr(*server);
}

TEST_F(SherpaServerTest, AClientThatResetsMidRequestLeavesTheServerServing) {
  auto server = start();
  {
    RawWebSocketClient raw(port_);
    // The header announces 64000 bytes but only 1000 follow, so the server is in the middle of an
    // utterance when the connection breaks.
    raw.send_binary(request_stream(16000, {}, 16000 * 4) + std::string(1000, '\0'));
    raw.reset();
  }
  // 1006 is the code WebSocket reserves for a connection that ended without a close frame; it is
  // only ever reported locally. Waiting for it makes sure the server has dealt with the reset
  // before the next client connects.
  ASSERT_TRUE(server->wait_for_stdout("local:[1006")) << server->stdout_text();
  ServerClient client(port_);
  EXPECT_EQ(reply_text(client.request(request_stream(16000, noise(16000)))), "hello world");
  client.done();
  ASSERT_TRUE(server->wait_for_stdout("local:[1000,Done]")) << server->stdout_text();
  // The quotes inside the client's name are logged with a backslash, which keeps the name one
  // quoted field.
  EXPECT_NE(server->stdout_text().find("v13 \"raw \\\"test\\\" client\" / 101"), std::string::npos)
      << server->stdout_text();
  expect_routine_stderr(*server);
}

// Recordings are for Kelo alone: no other machine can connect, over IPv4 or IPv6.
TEST_F(SherpaServerTest, ListensOnTheLoopbackAddressOnly) {
  auto server = start();
  // Comparing the whole list rules out more than a wrong address: a socket on all interfaces would
  // read 00000000 before the port, and an IPv6 listener would add a second entry.
  EXPECT_EQ(listening_addresses(server->pid()), std::vector<std::string>{loopback_address(port_)});
}

// A client that connects finds the model loaded: while the load lasts (held here until released)
// the server holds no listening socket and says nothing of one; a model the library refuses ends
// it (exit 255 from inside the library) without it ever listening.
TEST_F(SherpaServerTest, TheModelIsLoadedBeforeThePortOpens) {
  const fs::path no_blank = dir_ / "no-blank";
  write_tiny_parakeet_model(no_blank);
  std::string tokens = read_file(no_blank / "tokens.txt");
  // With only a position given, erase() removes everything from "<blk>" to the end of the text. If
  // the token were not there, the position would be out of range and the call would throw, so the
  // case cannot run by mistake with a complete file.
  tokens.erase(tokens.find("<blk>"));
  write_file(no_blank / "tokens.txt", tokens);
  struct Case {
    const char* name;
    fs::path model;
    bool serves;
  } cases[] = {{"the tiny model", model_, true}, {"tokens without the blank", no_blank, false}};
  for (const auto& c : cases) {
    // A port taken while the load is held leaves the server unable to listen: the case runs
    // again on a fresh one.
    EXPECT_TRUE(start_on_free_port([&](std::uint16_t port) {
      // Only a taken port asks for another try. A failed assertion returns from run_held_load()
      // with this still false, so a real failure is reported once and not repeated on other ports.
      bool port_taken = false;
      run_held_load(c.name, c.model, c.serves, port, port_taken);
      return !port_taken;
    })) << c.name;
  }
}

TEST_F(SherpaServerTest, CommandLineExits) {
  const auto model = sherpa_model_args(model_);
  std::vector<std::string> missing_model = model;
  // This relies on the encoder being the first of the model arguments; the others stay valid, so
  // the absent file is the one thing wrong.
  missing_model[0] = "--encoder=" + (dir_ / "absent.onnx").string();
  missing_model.push_back("--port=" + std::to_string(free_loopback_port_number()));
  std::vector<std::string> with_positional = model;
  with_positional.push_back("extra");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string says;  // on standard error, or on standard output for --help
  } cases[] = {
      {{}, 1, "Usage: sherpa-onnx-offline-websocket-server"},
      {{"--help"}, 0, "Usage: sherpa-onnx-offline-websocket-server"},
      {with_positional, 1, "Usage:"},
      {{"--port=5", "--no-such-option=1"}, 255, "Invalid option --no-such-option=1"},
      {missing_model, 255, "Error in recognizer config"},
  };
  for (const auto& c : cases) {
    SherpaServerProcess server({c.args});
    EXPECT_EQ(server.wait_exit(), c.exit_code) << ::testing::PrintToString(c.args);
    const std::string said = c.exit_code == 0 ? server.stdout_text() : server.stderr_text();
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    // None of these command lines may get as far as serving, whatever their exit code.
    EXPECT_EQ(server.stderr_text().find("Started!"), std::string::npos);
  }

  // A port that is taken.
  auto first = start();
  // `first` has to stay alive until the end of the test, since it holds port_. The message checked
  // below is also the one lost_its_port() looks for, so a change in its wording would stop start()
  // from trying another port.
  auto args = sherpa_model_args(model_);
  args.push_back("--port=" + std::to_string(port_));
  SherpaServerProcess second({args});
  EXPECT_EQ(second.wait_exit(), 255);
  EXPECT_NE(second.stderr_text().find("Failed to listen on 127.0.0.1:" + std::to_string(port_)),
            std::string::npos)
      << second.stderr_text();
}

TEST_F(SherpaServerTest, AnotherLibraryReleaseIsRefusedAndAFailedDecodeAnswersEmpty) {
  const std::pair<std::string, std::optional<std::string>> preload{"LD_PRELOAD",
                                                                   KELO_SHERPA_FAULT_PRELOAD};
  auto args = sherpa_model_args(model_);
  args.push_back("--port=" + std::to_string(free_loopback_port_number()));
  // The process is created directly because it has to exit before it listens, whereas start()
  // expects a server that comes up.
  SherpaServerProcess other(
      {args, sherpa_server_program(), {preload, {"KELO_TEST_SHERPA_VERSION", "1.12.14"}}});
  EXPECT_EQ(other.wait_exit(), 255);
  EXPECT_NE(other.stderr_text().find(
                "libsherpa-onnx-c-api.so is version 1.12.14; this server is built for version "
                "2.0.3"),
            std::string::npos)
      << other.stderr_text();

  auto failing = start({}, {}, {preload, {"KELO_TEST_SHERPA_DECODE_THROWS", "1"}});
  ServerClient client(port_);
  // The raw JSON is compared, not just its text, so that a failed decode gives exactly the reply
  // of a silent utterance.
  EXPECT_EQ(client.request(request_stream(16000, noise(16000))), sherpa_server::kEmptyResultJson);
  // A second request on the same connection shows that neither the connection nor the decoding
  // ended with the first failure.
  EXPECT_EQ(client.request(request_stream(16000, noise(800))), sherpa_server::kEmptyResultJson);
  client.done();
  ASSERT_TRUE(failing->wait_for_stdout("local:[1000,Done]")) << failing->stdout_text();
  // Standard error is read on its own pipe, so its lines may lag behind standard output's.
  EXPECT_TRUE(failing->wait_for_stderr(
      "offline-websocket-server-impl.cc:Decode:88 Failed to decode an utterance: "
      "injected decode failure\n"))
      << failing->stderr_text();
}

}  // namespace
}  // namespace kelo::testing
