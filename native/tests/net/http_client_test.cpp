/*
 * Runs HttpClient against small servers inside the test process and checks both ends of the
 * exchange: the result that send() returns and, where it matters, the request the server recorded.
 * A handler lambda decides what each server answers, so a test can hold an answer back, break it
 * off or let it run on. Two kinds of failure are kept apart throughout: a call that got no usable
 * response is a failed Result, while a body that broke after the head arrived is a response with
 * body_error set. Tests in which the client might hang go through send_within(), so that a stuck
 * call becomes a failed assertion.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "support/raw_http_server.h"
#include "support/refused_port.h"
#include "support/stub_http_server.h"

using namespace std::chrono_literals;
using namespace kelo::net;
using kelo::testing::RecordedRequest;
using kelo::testing::StubHttpServer;

namespace {

// A configuration that build() refuses becomes an exception, which gtest reports as a failure of
// the running test, so callers can use the pointer without checking it.
std::shared_ptr<kelo::net::HttpClient> make_client(kelo::net::HttpClientConfig config = {}) {
  auto built = HttpClient::build(std::move(config));
  if (!built) throw std::runtime_error(built.error());
  return built.value();
}

// The method is left at the default of HttpRequest; PostsBodyWithHeadersAndReadsResponse checks
// that the server then sees POST. Without a second argument the body is still a non-null pointer
// to an empty string.
HttpRequest post(const std::string& url, std::string body = {}) {
  HttpRequest request;
  request.url = url;
  request.body = std::make_shared<const std::string>(std::move(body));
  request.body_content_type = "application/json";
  return request;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Resident memory of this process, from /proc/self/statm.
std::size_t resident_bytes() {
  // The first two fields are the total and the resident size, both counted in pages, hence the
  // multiplication: 2560 resident pages of 4096 bytes are 10 MiB. If the file cannot be read, the
  // result is 0.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The highest resident memory seen while `work` runs, sampled on a thread of its own.
template <typename Work>
std::size_t peak_resident_during(Work&& work) {
  std::atomic<bool> done{false};
  // Starts from a reading taken before the work, so the result is meaningful even if the work ends
  // before the sampler has run once. The sampler is the one thread that writes it, so comparing
  // and then storing needs no exchange loop.
  std::atomic<std::size_t> peak{resident_bytes()};
  std::thread sampler([&] {
    while (!done) {
      const std::size_t now = resident_bytes();
      if (now > peak) peak = now;
      // A spike that comes and goes between two samples can be missed, so the result is a lower
      // bound of the true peak.
      std::this_thread::sleep_for(1ms);
    }
  });
  work();
  // The flag ends the sampling loop, and the join makes sure that the last sample is stored before
  // the peak is read and the two locals go away.
  done = true;
  sampler.join();
  return peak;
}

// A send that would hang when the client's worker is gone: the outcome, or none after `limit`
// (the call is then left behind; it holds only its own copy of the client).
std::optional<kelo::util::Result<HttpResponse>> send_within(std::shared_ptr<HttpClient> client,
                                                            HttpRequest request,
                                                            std::chrono::seconds limit) {
  // The promise is shared with the thread because that thread may outlive this function: after a
  // time-out it still needs somewhere to put its late result. For the same reason the lambda
  // captures by value. A future from std::async would not do here, since its destructor waits for
  // the call to end.
  auto outcome = std::make_shared<std::promise<kelo::util::Result<HttpResponse>>>();
  auto arrived = outcome->get_future();
  std::thread([client, request = std::move(request), outcome] {
    outcome->set_value(client->send(request));
  }).detach();
  // None means that no answer came in time. A call that ended with an error is still an outcome
  // and comes back as a failed Result, so callers check the optional first and the Result second.
  if (arrived.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return arrived.get();
}

}  // namespace

TEST(HttpClient, PostsBodyWithHeadersAndReadsResponse) {
  StubHttpServer stub([](const RecordedRequest&, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Reply", "yes");
    res.set_content(R"({"ok":true})", "application/json");
  });
  auto client = make_client();
  kelo::net::HttpRequest request = post(stub.url("/v1/thing?x=1"), R"({"a":"é"})");
  request.headers.push_back({"Authorization", "Bearer sk-secret", true});
  request.headers.push_back({"x-custom", "1"});
  auto response = client->send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 201);
  EXPECT_TRUE(response->is_success());
  EXPECT_EQ(response->body, R"({"ok":true})");
  // The stub set "X-Reply"; asking for it in lower case shows that the lookup ignores case.
  EXPECT_EQ(response->header("x-reply"), "yes");
  ASSERT_EQ(stub.request_count(), 1u);
  const auto rec = stub.requests()[0];
  EXPECT_EQ(rec.method, "POST");
  EXPECT_EQ(rec.path, "/v1/thing");
  EXPECT_EQ(rec.body, R"({"a":"é"})");
  EXPECT_EQ(rec.header("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(rec.header("Content-Type"), "application/json");
  EXPECT_EQ(rec.header("x-custom"), "1");
  // libcurl can add "Expect: 100-continue" to an upload by itself and then waits for an interim
  // answer before it sends the body. The request has to arrive without that header.
  EXPECT_FALSE(rec.has_header("Expect"));
}

TEST(HttpClient, MultipartPartsInOrder) {
  StubHttpServer stub([](const RecordedRequest&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  auto client = make_client();
  // The length 7 is given because the literal holds a NUL after "RIFF"; without it the string
  // would stop at 4 bytes. The file part is 300007 bytes in total and has to arrive whole, NUL
  // included.
  auto wav = std::make_shared<const std::string>(std::string("RIFF\0\x01\x02", 7) +
                                                 std::string(300000, '\x7f'));
  auto file = MultipartPart::file("file", wav, "audio.wav", "audio/wav");
  ASSERT_TRUE(file);
  kelo::net::HttpRequest request;
  request.url = stub.url("/inference");
  // The last value contains quotes and a line break, which must reach the server as they are and
  // not upset the framing of the parts.
  request.form = {file.value(), MultipartPart::text("model", "whisper-1"),
                  MultipartPart::text("prompt", "a \"b\"\nc")};
  auto response = client->send(request);
  ASSERT_TRUE(response) << response.error();
  const auto rec = stub.requests().at(0);
  ASSERT_TRUE(rec.multipart);
  ASSERT_EQ(rec.parts.size(), 3u);
  EXPECT_EQ(rec.parts[0].name, "file");
  EXPECT_EQ(rec.parts[0].filename, "audio.wav");
  EXPECT_EQ(rec.parts[0].content_type, "audio/wav");
  EXPECT_EQ(rec.parts[0].content, *wav);
  EXPECT_EQ(rec.parts[1].name, "model");
  EXPECT_EQ(rec.parts[1].content, "whisper-1");
  EXPECT_EQ(rec.parts[2].content, "a \"b\"\nc");
  EXPECT_TRUE(contains(rec.header("Content-Type"), "multipart/form-data; boundary="));
}

TEST(HttpClient, RejectsBadMediaTypes) {
  auto bytes = std::make_shared<const std::string>("x");
  // In turn: no slash, no subtype, no type, a line break that would start another header line
  // inside the part, a space within the type, and nothing at all. Parameters after a semicolon are
  // accepted, as the last check shows.
  for (const char* type : {"audio", "audio/", "/wav", "audio/wav\r\nX: y", "au dio/wav", ""}) {
    EXPECT_FALSE(kelo::net::MultipartPart::file("file", bytes, "a.wav", type)) << type;
  }
  EXPECT_TRUE(kelo::net::MultipartPart::file("file", bytes, "a.wav", "audio/wav; rate=16000"));
}

TEST(HttpClient, ErrorStatusIsAResponse) {
  StubHttpServer stub([](const RecordedRequest&, httplib::Response& res) {
    res.status = 429;
    res.set_content(R"({"error":"slow down"})", "application/json");
  });
  auto response = make_client()->send(post(stub.url("/x")));
  // A 4xx answer is a completed exchange, so the Result holds a response and its body stays
  // readable. Callers have to look at is_success() as well as at the Result.
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 429);
  EXPECT_FALSE(response->is_success());
  EXPECT_EQ(response->text().value(), R"({"error":"slow down"})");
}

TEST(HttpClient, TruncatedBodyIsABodyError) {
  StubHttpServer stub([](const RecordedRequest&, httplib::Response& res) {
    res.status = 200;
    // Announces 100 bytes, writes 8 at offset 0 and gives up when asked for more at offset 8, so
    // the client is left 92 bytes short of the announced length.
    res.set_content_provider(100, "application/json",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               sink.write("{\"text\":", 8);
                               return true;
                             });
  });
  auto response = make_client()->send(post(stub.url("/x")));
  // The head had arrived, so the call still yields a response with its status. The break shows up
  // in body_error, and text() fails instead of passing off a partial body as complete.
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  ASSERT_TRUE(response->body_error.has_value());
  EXPECT_FALSE(response->text());
  EXPECT_TRUE(contains(*response->body_error, "error reading response body"))
      << *response->body_error;
}

TEST(HttpClient, TransportErrorTable) {
  const kelo::testing::RefusedPort dead;
  struct Case {
    std::string url;
    // Every one of these fragments has to occur in the message. Fragments are used because the
    // full text contains a port number that is known only at run time.
    std::vector<std::string> expected;
  };
  // The cases cover a refused connection (error 111 is ECONNREFUSED on Linux), plain http to a
  // name and to a private address, neither of which is loopback, a path without scheme or host,
  // and a scheme that is turned down even though its host is loopback.
  const Case cases[] = {
      {dead.url("/v1"),
       {"error sending request for url (http://127.0.0.1:",
        "connection error: libcurl error: Couldn't connect to server", "(os error 111)"}},
      {"http://kelo.invalid/v1", {"plain http is refused"}},
      {"http://10.1.2.3/v1", {"plain http is refused"}},
      {"/audio/transcriptions",
       {"error sending request for url (/audio/transcriptions)", "invalid URL"}},
      {"ftp://127.0.0.1/x", {"unsupported URL scheme 'ftp'"}},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    auto response = client->send(post(c.url));
    ASSERT_FALSE(response) << c.url;
    for (const auto& part : c.expected) {
      EXPECT_TRUE(contains(response.error(), part)) << c.url << " -> " << response.error();
    }
  }
}

TEST(HttpClient, LoopbackHosts) {
  for (const char* host : {"localhost", "127.0.0.1", "127.1.2.3", "::1", "[::1]"}) {
    EXPECT_TRUE(kelo::net::is_loopback_host(host)) << host;
  }
  // Near misses that a prefix comparison would let through: three or five octets, an octet of 256,
  // a first number of 1270, and a longer name that merely begins with "localhost".
  for (const char* host : {"128.0.0.1", "127.0.0", "127.0.0.1.5", "localhost.evil", "1270.0.0.1",
                           "", "example.com", "127.0.0.256"}) {
    EXPECT_FALSE(kelo::net::is_loopback_host(host)) << host;
  }
}

TEST(HttpClient, TotalTimeLimit) {
  // The handler refers to the stub that is still being constructed in this statement. That works
  // because it first runs when a request arrives, which is after construction.
  StubHttpServer stub([&stub](const RecordedRequest&, httplib::Response& res) {
    stub.hold();
    res.set_content("late", "text/plain");
  });
  kelo::net::HttpRequest request = post(stub.url("/slow"));
  request.timeout = 200ms;
  auto response = make_client()->send(request);
  // The connection succeeds but no head arrives within the 200 ms, so there is no response to
  // return and the time limit is an error of the call itself.
  ASSERT_FALSE(response);
  EXPECT_TRUE(contains(response.error(), "timed out")) << response.error();
}

TEST(HttpClient, AbandonedRequestEndsPromptly) {
  StubHttpServer stub([&stub](const RecordedRequest&, httplib::Response& res) {
    stub.hold();  // answers only when the test ends
    res.set_content("late", "text/plain");
  });
  auto client = make_client();
  std::stop_source stop;
  std::chrono::steady_clock::time_point returned;
  std::optional<kelo::util::Result<kelo::net::HttpResponse>> outcome;
  std::thread caller([&] {
    outcome.emplace(client->send(post(stub.url("/hang")), stop.get_token()));
    returned = std::chrono::steady_clock::now();
  });
  // Cancelling waits until the server has seen the request, so the stop hits a transfer in
  // progress and not a call that has yet to start.
  ASSERT_TRUE(stub.wait_for_requests(1));
  const auto cancelled_at = std::chrono::steady_clock::now();
  stop.request_stop();
  // The join comes before `returned` and `outcome` are read; it is what makes these plain
  // variables, written on the other thread, visible here.
  caller.join();
  // The server holds its answer until the test ends; the bound leaves room for a loaded machine.
  EXPECT_LT(returned - cancelled_at, 5s);
  ASSERT_FALSE(*outcome);
  EXPECT_TRUE(contains(outcome->error(), "request cancelled")) << outcome->error();

  // A token stopped before the call sends nothing.
  auto again = client->send(post(stub.url("/never")), stop.get_token());
  EXPECT_FALSE(again);
  EXPECT_EQ(stub.request_count(), 1u);
}

TEST(HttpClient, ReusesPooledConnections) {
  StubHttpServer stub(
      [](const RecordedRequest&, httplib::Response& res) { res.set_content("ok", "text/plain"); },
      "127.0.0.1", /*keep_alive=*/true);
  auto client = make_client({.pool_idle_timeout = 90s, .pool_max_idle = 8});
  ASSERT_TRUE(client->send(post(stub.url("/a"))));
  ASSERT_TRUE(client->send(post(stub.url("/b"))));
  const auto recs = stub.requests();
  ASSERT_EQ(recs.size(), 2u);
  // The remote port is the client's end of the connection, so equal ports mean that the second
  // request used the same TCP connection.
  EXPECT_EQ(recs[0].remote_port, recs[1].remote_port);
}

TEST(HttpClient, ConcurrentRequestsShareOneClient) {
  StubHttpServer stub([](const RecordedRequest& rec, httplib::Response& res) {
    // The pause makes the eight requests overlap. Each carries its own body and expects it echoed,
    // so answers handed to the wrong caller would lower the count.
    std::this_thread::sleep_for(50ms);
    res.set_content(rec.body, "text/plain");
  });
  auto client = make_client();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto response = client->send(post(stub.url("/echo"), "body-" + std::to_string(i)));
      if (response && response->body == "body-" + std::to_string(i)) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

TEST(HttpClient, BodySinkReceivesTheBody) {
  StubHttpServer stub([](const RecordedRequest&, httplib::Response& res) {
    res.set_content(std::string(200000, 'z'), "application/octet-stream");
  });
  std::string received;
  kelo::net::HttpRequest request;
  request.method = "GET";
  request.url = stub.url("/file");
  // Returning true asks for more. The view is copied at once into a string of the test's own, and
  // the response body stays empty because the bytes go to the sink instead.
  request.body_sink = [&](std::string_view chunk) {
    received.append(chunk);
    return true;
  };
  auto response = make_client()->send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_TRUE(response->body.empty());
  EXPECT_EQ(received, std::string(200000, 'z'));
  EXPECT_EQ(stub.requests().at(0).method, "GET");
}

TEST(HttpClient, ProxyLocationValidation) {
  EXPECT_TRUE(kelo::net::validate_proxy_location("http://127.0.0.1:3128"));
  EXPECT_TRUE(kelo::net::validate_proxy_location("socks5://proxy:1080"));
  EXPECT_FALSE(kelo::net::validate_proxy_location("http://"));
  EXPECT_FALSE(kelo::net::validate_proxy_location("ftp://p:21"));
  EXPECT_FALSE(kelo::net::validate_proxy_location(""));
  // A bad proxy already fails when the client is built, not at its first request.
  EXPECT_FALSE(
      kelo::net::HttpClient::build({.proxy_mode = ProxyMode::kExplicit, .proxy = "http://"}));
}

TEST(HttpClient, IdlePoolIsClosedAfterItsTimeLimit) {
  StubHttpServer stub(
      [](const RecordedRequest&, httplib::Response& res) { res.set_content("ok", "text/plain"); },
      "127.0.0.1", /*keep_alive=*/true);
  auto client = make_client({.pool_idle_timeout = 1s, .pool_max_idle = 8});
  ASSERT_TRUE(client->send(post(stub.url("/a"))));
  // Waits 300 ms beyond the idle limit of 1 s. The second request must then open a new connection,
  // which shows as a different client port.
  std::this_thread::sleep_for(1300ms);
  ASSERT_TRUE(client->send(post(stub.url("/b"))));
  const auto recs = stub.requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_NE(recs[0].remote_port, recs[1].remote_port);
}

TEST(HttpClient, AnEndlessBodyIsCutAtItsLimitAndTheClientServesOn) {
  // Writes until the client goes away (with a ceiling, so a client that never stops still ends).
  constexpr std::size_t kCeiling = std::size_t{512} << 20;
  // Atomic because the server's handler adds to it on another thread while the test may read it.
  // It counts bytes accepted by the socket, which can be more than the client has read.
  std::atomic<std::size_t> written{0};
  kelo::testing::RawHttpServer endless(
      [&](const kelo::testing::RawRequest&, kelo::testing::RawConnection& connection) {
        // No Content-Length is sent, so the client cannot reject the body up front and has to
        // count the bytes as they arrive.
        if (!connection.write(kelo::testing::RawHttpServer::head(
                200, "OK", {{"Content-Type", "application/json"}})))
          return;
        const std::string piece(64 * 1024, 'x');
        while (written < kCeiling && connection.write(piece)) written += piece.size();
      });
  StubHttpServer fine([](const RecordedRequest&, httplib::Response& res) {
    res.set_content(R"({"text":"fine"})", "application/json");
  });
  auto client = make_client();
  std::optional<kelo::util::Result<HttpResponse>> outcome;
  // Taken before the call so that the later check looks at growth, not at what the test process
  // already used.
  const std::size_t before = resident_bytes();
  const std::size_t peak = peak_resident_during([&] {
    HttpRequest request = post(endless.url("/v1/chat/completions"));
    outcome = send_within(client, request, 60s);
  });
  ASSERT_TRUE(outcome.has_value()) << "the call never ended";
  ASSERT_TRUE(*outcome) << outcome->error();
  const HttpResponse& response = outcome->value();
  EXPECT_EQ(response.status, 200);
  ASSERT_TRUE(response.body_error.has_value()) << "a body of " << response.body.size() << " bytes";
  EXPECT_TRUE(contains(*response.body_error, "error reading response body from url"))
      << *response.body_error;
  EXPECT_TRUE(contains(*response.body_error, "Response body exceeds 8 MiB"))
      << *response.body_error;
  EXPECT_FALSE(response.text());
  EXPECT_LE(response.body.size(), kMaxResponseBodyBytes);
  // Memory stays within the limit and a few MiB (the buffer's last growth holds its previous half
  // beside it for a moment; threads and transfer buffers), and the peer is not read on.
  constexpr std::size_t kSlack = std::size_t{8} << 20;
  // The std::min keeps the unsigned subtraction from wrapping: with 40 MiB before and a peak of 38
  // MiB the growth is 38 - 38 = 0. At the 8 MiB limit named in the message, the bound is 12 + 8 =
  // 20 MiB.
  EXPECT_LT(peak - std::min(peak, before), kMaxResponseBodyBytes * 3 / 2 + kSlack);
  // The extra 32 MiB leaves room for bytes the server had already handed to the system when the
  // client stopped reading. With an 8 MiB limit that is 40 MiB, far below the 512 MiB ceiling.
  EXPECT_LT(written.load(), kMaxResponseBodyBytes + (std::size_t{32} << 20));

  // The same client must still work after cutting off a transfer; the wait is bounded in case it
  // does not.
  auto next = send_within(client, post(fine.url("/x")), 30s);
  ASSERT_TRUE(next.has_value()) << "the client stopped serving";
  ASSERT_TRUE(*next) << next->error();
  EXPECT_EQ(next->value().body, R"({"text":"fine"})");

  // A request may ask for less; a body of exactly the limit is whole.
  StubHttpServer sized([](const RecordedRequest&, httplib::Response& res) {
    res.set_content(std::string(1000, 'y'), "text/plain");
  });
  HttpRequest exact = post(sized.url("/exact"));
  exact.max_body_bytes = 1000;
  auto whole = client->send(exact);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_FALSE(whole->body_error.has_value());
  EXPECT_EQ(whole->body.size(), 1000u);
  // The limit is inclusive: 1000 bytes pass a limit of 1000, and one byte less is enough to cut
  // the same body.
  exact.max_body_bytes = 999;
  auto cut = client->send(exact);
  ASSERT_TRUE(cut) << cut.error();
  ASSERT_TRUE(cut->body_error.has_value());
  EXPECT_TRUE(contains(*cut->body_error, "Response body exceeds 999 bytes")) << *cut->body_error;
}

TEST(HttpClient, AnExceptionOnTheWorkerFailsOnlyTheCallInHand) {
  StubHttpServer stub([](const RecordedRequest&, httplib::Response& res) {
    res.set_content(std::string(200000, 'z'), "application/octet-stream");
  });
  auto client = make_client();
  HttpRequest throwing;
  throwing.method = "GET";
  throwing.url = stub.url("/file");
  // The exception must not escape into the thread that runs the transfer; it has to come back as
  // the error of this one call, with its text kept.
  throwing.body_sink = [](std::string_view) -> bool { throw std::runtime_error("sink exploded"); };
  auto failed = send_within(client, throwing, 30s);
  ASSERT_TRUE(failed.has_value()) << "the call never ended";
  ASSERT_FALSE(*failed);
  EXPECT_TRUE(contains(failed->error(), "internal error: sink exploded")) << failed->error();

  // A request without a sink on the same client then receives all 200000 bytes, so nothing of the
  // failed transfer lingers.
  auto next = send_within(client, post(stub.url("/again")), 30s);
  ASSERT_TRUE(next.has_value()) << "the client stopped serving";
  ASSERT_TRUE(*next) << next->error();
  EXPECT_EQ(next->value().body.size(), 200000u);
}
