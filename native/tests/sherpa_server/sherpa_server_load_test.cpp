// Kelo's Parakeet server program under clients that press it: one that never reads its replies,
// long requests side by side (the memory they needed is given back), and clients at other sample
// rates than the model's, all at once (every line the server writes stays whole and routine).
#include <iostream>
#include <thread>

#include "sherpa_server_fixture.h"

namespace kelo::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::size_t decodes(const SherpaServerProcess& server) {
  std::size_t n = 0;
  for (const auto& line : server.stderr_lines()) {
    if (line.find(":Decode:68 size: 1") != std::string::npos) ++n;
  }
  return n;
}

// The number of decodes once it has stayed the same for a second (or a minute has passed).
std::size_t settled_decodes(const SherpaServerProcess& server) {
  const auto limit = Clock::now() + std::chrono::seconds(60);
  std::size_t last = decodes(server);
  auto since = Clock::now();
  while (Clock::now() - since < std::chrono::seconds(1) && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t now = decodes(server);
    if (now != last) {
      last = now;
      since = Clock::now();
    }
  }
  return last;
}

using SherpaServerLoadTest = SherpaServerFixture;

// A client that sends request after request and reads none of the replies: once a few replies
// wait to be written, the server reads no more from it (its requests wait in the socket, not its
// replies in the server's memory); as the client reads, the server goes on, and every request is
// answered in its order.
TEST_F(SherpaServerLoadTest, AClientThatNeverReadsItsRepliesIsNoLongerRead) {
  // Small socket buffers on both ends, so that a few dozen replies fill what the kernel holds and
  // the rest would wait in the server.
  auto server =
      start({}, {},
            {{"LD_PRELOAD", KELO_SHERPA_FAULT_PRELOAD}, {"KELO_TEST_SHERPA_SEND_BUFFER", "4096"}});
  constexpr std::size_t kRequests = 3000;
  RawWebSocketClient client(port_, 4096);
  const std::string empty = request_stream(16000, {});
  std::thread sender([&] {
    for (std::size_t i = 0; i < kRequests; ++i) client.send_binary(empty);
  });
  const std::size_t held = settled_decodes(*server);
  EXPECT_LT(held, kRequests / 2) << "the server reads on while its replies pile up";
  std::cout << "decoded before the client read: " << held << " of " << kRequests << "\n";

  std::size_t answered = 0;
  for (; answered < kRequests; ++answered) {
    if (reply_text(client.read_message()) != "") break;
  }
  sender.join();
  EXPECT_EQ(answered, kRequests);
  // The last decodes' lines can reach the test after their replies: its reader of the server's
  // output runs on its own.
  eventually([&] { return decodes(*server) >= kRequests; });
  EXPECT_EQ(decodes(*server), kRequests);
  expect_routine_stderr(*server);
}

// Long requests on every worker at once: once they are answered, the server holds about what it
// held before, not what their decodes needed in each worker's memory.
TEST_F(SherpaServerLoadTest, LongRequestsGiveTheirMemoryBack) {
  auto server = start();
  constexpr int kClients = 4;
  constexpr std::size_t kSamples = 16000 * 180;
  {
    ServerClient warm(port_);
    EXPECT_EQ(reply_text(warm.request(request_stream(16000, noise(16000)))), "hello world");
    warm.done();
  }
  const double before = server->memory_bytes("VmRSS");
  const std::string stream = request_stream(16000, noise(kSamples));
  std::vector<std::string> texts(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      try {
        ServerClient client(port_);
        texts[i] = reply_text(client.request(stream));
        client.done();
      } catch (const std::exception& e) {
        texts[i] = e.what();
      }
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& text : texts) EXPECT_EQ(text, "hello world");
  const double payload = static_cast<double>(kSamples * sizeof(float));
  const double kept = server->memory_bytes("VmRSS") - before;
  // Each decode needs several times its samples at its peak; what stays is well under the samples
  // of the requests together.
  EXPECT_LT(kept, kClients * payload) << "kept " << kept / 1e6 << " MB after " << kClients
                                      << " requests of " << payload / 1e6 << " MB";
}

// Clients at other rates than the model's 16 kHz, side by side: each gets its text, and every line
// the server writes stays whole and routine (no note of the library's from a decoding thread).
TEST_F(SherpaServerLoadTest, OtherSampleRatesAreConvertedAndEveryLineStaysWhole) {
  auto server = start();
  const std::int32_t rates[] = {8000, 16000, 22050, 44100, 48000, 11025};
  constexpr int kRounds = 4;
  std::vector<std::string> failures(std::size(rates));
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < std::size(rates); ++i) {
    clients.emplace_back([&, i] {
      try {
        ServerClient client(port_);
        for (int round = 0; round < kRounds; ++round) {
          const auto samples = noise(static_cast<std::size_t>(rates[i]) * (1 + round % 2), i);
          const std::string text = reply_text(client.request(request_stream(rates[i], samples)));
          if (text != "hello world") failures[i] += "'" + text + "' ";
          // Silence stays silence at any rate.
          const std::vector<float> quiet(static_cast<std::size_t>(rates[i]), 0.0f);
          const std::string none = reply_text(client.request(request_stream(rates[i], quiet)));
          if (!none.empty()) failures[i] += "silence: '" + none + "' ";
        }
        client.done();
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  for (auto& t : clients) t.join();
  for (std::size_t i = 0; i < std::size(rates); ++i) {
    EXPECT_EQ(failures[i], "") << rates[i] << " Hz";
  }
  ASSERT_TRUE(eventually([&] { return decodes(*server) == std::size(rates) * kRounds * 2; }))
      << server->stderr_text();
  ASSERT_TRUE(eventually([&] {
    return server->stderr_text().find("OnClose:179 Number of active connections: 0") !=
           std::string::npos;
  }));
  expect_routine_stderr(*server);
}

}  // namespace
}  // namespace kelo::testing
