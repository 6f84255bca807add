// Streamed responses: the head before the body, a bounded hand-over that pauses the transfer,
// time-outs, broken bodies, redirects and the stop token.
#include <gtest/gtest.h>

#include <thread>

#include "net/http_client.h"
#include "support/raw_http_server.h"

using namespace std::chrono_literals;
using kelo::net::HttpClient;
using kelo::net::HttpRequest;
using kelo::net::HttpStream;
using kelo::net::StreamOptions;
using kelo::testing::RawConnection;
using kelo::testing::RawHttpServer;
using kelo::testing::RawRequest;

namespace {

std::shared_ptr<HttpClient> make_client() {
  auto built = HttpClient::build({});
  if (!built) throw std::runtime_error(built.error());
  return built.value();
}

HttpRequest get(const std::string& url) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  return request;
}

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  // The step of 7 alone would repeat every 26 bytes; adding i / 251 shifts the sequence by one
  // letter every 251 bytes, so lost, doubled or swapped pieces are likely to show in a comparison.
  // Byte 0 is 'a', byte 1 is 'h', and byte 251 is 'q' where it would otherwise be 'p'.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// Reads the whole body; the sizes of the pieces go to `pieces`.
HttpStream::Read drain(HttpStream& stream, std::string& body, std::vector<std::size_t>* pieces,
                       std::string* error = nullptr) {
  std::string chunk;
  for (;;) {
    // The 10 s apply to each piece, not to the whole body. The first read that brings no data ends
    // the loop and is returned, so the caller can tell a proper end from a failure or a time-out;
    // `body` keeps what came before it.
    const auto read = stream.next_chunk(chunk, 10s, error);
    if (read != HttpStream::Read::kData) return read;
    if (pieces != nullptr) pieces->push_back(chunk.size());
    body += chunk;
  }
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

TEST(HttpStream, HeadFirstThenTheBodyInBoundedPieces) {
  // 3 MiB, or 48 times the chunk size set below, so the body cannot be handed over in one piece.
  const std::string body = pattern(3 << 20);
  RawHttpServer server([&](const RawRequest&, RawConnection& c) {
    c.write(RawHttpServer::head(
        200, "OK", {{"Content-Length", std::to_string(body.size())}, {"X-Kind", "model"}}));
    c.write(body);
  });
  auto client = make_client();
  StreamOptions options;
  options.chunk_bytes = 64 * 1024;
  auto stream = client->open(get(server.url("/file")), options);
  ASSERT_TRUE(stream) << stream.error();
  // Status, length and headers are available here although no part of the body has been read yet.
  EXPECT_EQ((*stream)->status(), 200);
  EXPECT_EQ((*stream)->content_length(), body.size());
  EXPECT_EQ((*stream)->header("x-kind"), "model");
  // A slow reader: the transfer pauses instead of buffering, so no piece exceeds the chunk size.
  std::this_thread::sleep_for(100ms);
  std::string received;
  std::vector<std::size_t> pieces;
  ASSERT_EQ(drain(**stream, received, &pieces), HttpStream::Read::kEnd);
  EXPECT_EQ(received, body);
  EXPECT_LE(*std::max_element(pieces.begin(), pieces.end()), options.chunk_bytes);
  // Follows from the bound on each piece: 3 MiB in pieces of at most 64 KiB takes 48 or more.
  EXPECT_GE(pieces.size(), body.size() / options.chunk_bytes);
  // The client adds no encoding of its own.
  EXPECT_FALSE(server.requests().at(0).header("Accept-Encoding").has_value());
}

TEST(HttpStream, SilenceTimesOutAndTheTransferGoesOn) {
  RawHttpServer server([&](const RawRequest&, RawConnection& c) {
    c.write(RawHttpServer::head(200, "OK", {{"Content-Length", "10"}}));
    c.write("hello");
    // Blocks the handler until server.release() below, so the silence lasts exactly as long as the
    // test needs it.
    c.hold();
    c.write("world");
  });
  // The client handle is a temporary that is gone after this statement, so the stream has to go on
  // working without the caller keeping the client.
  auto stream = make_client()->open(get(server.url("/slow")));
  ASSERT_TRUE(stream) << stream.error();
  std::string chunk;
  ASSERT_EQ((*stream)->next_chunk(chunk, 10s), HttpStream::Read::kData);
  EXPECT_EQ(chunk, "hello");
  // A time-out is not the end of the stream: the next reads, once the server goes on, deliver
  // "world" with nothing lost or repeated.
  EXPECT_EQ((*stream)->next_chunk(chunk, 200ms), HttpStream::Read::kTimedOut);
  server.release();
  std::string rest;
  ASSERT_EQ(drain(**stream, rest, nullptr), HttpStream::Read::kEnd);
  EXPECT_EQ(rest, "world");
}

TEST(HttpStream, BodyThatBreaksOffIsAFailureAfterItsBytes) {
  RawHttpServer server([&](const RawRequest&, RawConnection& c) {
    // Promises 100 bytes, but 7 follow before the connection is reset.
    c.write(RawHttpServer::head(200, "OK", {{"Content-Length", "100"}}));
    c.write("partial");
    c.reset();
  });
  auto stream = make_client()->open(get(server.url("/cut")));
  ASSERT_TRUE(stream) << stream.error();
  std::string body, error;
  // The bytes that did arrive are handed over first, and the failure comes after them. A reader
  // must therefore not take received data as proof of a complete body.
  ASSERT_EQ(drain(**stream, body, nullptr, &error), HttpStream::Read::kFailed);
  EXPECT_EQ(body, "partial");
  EXPECT_TRUE(contains(error, "error reading response body from url (")) << error;
}

TEST(HttpStream, HeadTimeLimit) {
  // The request is accepted but no head is ever written, so open() itself has to give up.
  RawHttpServer server([](const RawRequest&, RawConnection& c) { c.hold(); });
  StreamOptions options;
  options.head_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto stream = make_client()->open(get(server.url("/silent")), options);
  ASSERT_FALSE(stream);
  // Much looser than the 300 ms limit, to allow for a loaded machine; it still catches a call that
  // waits for the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(contains(stream.error(), "operation timed out: no response within 300 ms"))
      << stream.error();
}

TEST(HttpStream, StopTokenEndsTheTransferMidBody) {
  RawHttpServer server([](const RawRequest&, RawConnection& c) {
    c.write(RawHttpServer::head(200, "OK", {{"Content-Length", "100"}}));
    c.write("abc");
    c.hold();
  });
  std::stop_source stop;
  auto stream = make_client()->open(get(server.url("/x")), {}, stop.get_token());
  ASSERT_TRUE(stream) << stream.error();
  std::string chunk, error;
  // Reading the first piece before the stop proves that the transfer had reached the body.
  ASSERT_EQ((*stream)->next_chunk(chunk, 10s), HttpStream::Read::kData);
  stop.request_stop();
  // The server is silent, so without the stop this read would wait its 10 s and report a time-out.
  // A cancelled stream reports a failure instead.
  EXPECT_EQ((*stream)->next_chunk(chunk, 10s, &error), HttpStream::Read::kFailed);
  EXPECT_TRUE(contains(error, "request cancelled")) << error;
}

TEST(HttpStream, RedirectsAreFollowedWithTheSameHeaders) {
  RawHttpServer target([](const RawRequest&, RawConnection& c) {
    c.write(RawHttpServer::head(206, "Partial Content",
                                {{"Content-Range", "bytes 5-9/10"}, {"Content-Length", "5"}}));
    c.write("56789");
  });
  // Two hops: /start leads to a relative address on the same server, and /hop to an absolute one
  // on the other server. The differing port makes that another origin.
  RawHttpServer origin([&](const RawRequest& r, RawConnection& c) {
    if (r.target == "/start") {
      c.write(RawHttpServer::head(302, "Found", {{"Location", "/hop"}}));
    } else {
      c.write(
          RawHttpServer::head(307, "Temporary Redirect", {{"Location", target.url("/file.bin")}}));
    }
  });
  HttpRequest request = get(origin.url("/start"));
  request.headers.push_back({"Accept-Encoding", "identity"});
  request.headers.push_back({"Range", "bytes=5-"});
  request.headers.push_back({"Authorization", "Bearer secret", true});
  StreamOptions options;
  // Following has to be asked for; with the default options a redirect is returned as it is, which
  // RedirectLimitsAndRefusals checks.
  options.max_redirects = 10;
  auto stream = make_client()->open(request, options);
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ((*stream)->status(), 206);
  // After redirects the stream reports the address that finally answered, not the one it was
  // opened with.
  EXPECT_EQ((*stream)->url(), target.url("/file.bin"));
  std::string body;
  ASSERT_EQ(drain(**stream, body, nullptr), HttpStream::Read::kEnd);
  EXPECT_EQ(body, "56789");

  const auto hops = origin.requests();
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[1].target, "/hop");
  EXPECT_EQ(hops[1].header("Authorization"), "Bearer secret") << "same origin keeps it";
  const auto last = target.requests().at(0);
  EXPECT_EQ(last.header("Range"), "bytes=5-");
  EXPECT_EQ(last.header("Accept-Encoding"), "identity");
  EXPECT_FALSE(last.header("Authorization").has_value()) << "another origin never sees it";
}

TEST(HttpStream, RedirectLimitsAndRefusals) {
  RawHttpServer loop([](const RawRequest& r, RawConnection& c) {
    // The number after the slash is raised by one each time, so /0 leads to /1, /1 to /2 and so on
    // without end. Each address is new, so what stops the chain is the count and not a repeated
    // address.
    const int n = std::stoi(r.target.substr(1));
    c.write(RawHttpServer::head(302, "Found", {{"Location", "/" + std::to_string(n + 1)}}));
  });
  RawHttpServer to_plain([](const RawRequest&, RawConnection& c) {
    c.write(RawHttpServer::head(301, "Moved Permanently",
                                {{"Location", "http://example.com/model.bin"}}));
  });
  StreamOptions follow;
  follow.max_redirects = 10;
  auto client = make_client();

  auto endless = client->open(get(loop.url("/0")), follow);
  ASSERT_FALSE(endless);
  EXPECT_TRUE(contains(endless.error(), "too many redirects (more than 10)")) << endless.error();
  // The first request and ten followed redirects make 11; the redirect in the eleventh answer is
  // the one refused.
  EXPECT_EQ(loop.request_count(), 11u);

  // The rule against plain http beyond loopback also holds for redirect targets, so a server
  // cannot lead the client to an address it would refuse when asked directly.
  auto plain = client->open(get(to_plain.url("/m")), follow);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(contains(plain.error(),
                       "(http://example.com/model.bin): redirect refused: plain "
                       "http is refused"))
      << plain.error();

  // Without following, the redirect itself is the answer.
  auto as_is = client->open(get(to_plain.url("/m")));
  ASSERT_TRUE(as_is) << as_is.error();
  EXPECT_EQ((*as_is)->status(), 301);
  EXPECT_EQ((*as_is)->header("Location"), "http://example.com/model.bin");
}

TEST(HttpStream, ContentLengthOnlyWhenValid) {
  // The empty entry means that no Content-Length is sent and the body ends when the connection
  // closes. "0" must give a length of 0, which is different from no length.
  for (const auto& [header, expected] :
       std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
           {"", std::nullopt}, {"0", 0}, {"12", 12}}) {
    RawHttpServer server([&, h = header](const RawRequest&, RawConnection& c) {
      if (h.empty()) {
        c.write(RawHttpServer::head(200, "OK"));
        c.write("close-delimited");
      } else {
        c.write(RawHttpServer::head(200, "OK", {{"Content-Length", h}}));
        c.write(std::string(std::stoul(h), 'x'));
      }
    });
    auto stream = make_client()->open(get(server.url("/")));
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ((*stream)->content_length(), expected) << header;
    std::string body;
    EXPECT_EQ(drain(**stream, body, nullptr), HttpStream::Read::kEnd);
  }
}
