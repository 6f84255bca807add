// The download engine against a loopback server written on plain sockets, scripted per case. Each
// case checks the result text, the progress reports, what is left of the partial file and the two
// request headers the engine adds.
#include "artifacts/download_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/raw_http_server.h"
#include "support/refused_port.h"
#include "support/sha256_of.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace kelo::artifacts;
using kelo::testing::RawConnection;
using kelo::testing::RawHttpServer;
using kelo::testing::RawRequest;
using kelo::testing::read_file;
using kelo::testing::TempDir;
using kelo::testing::sha256_of;
using kelo::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The tables below spell this size out in headers and messages ("bytes 0-4999/5000", "4999 of 5000
// bytes"), so changing it here means changing them too.
constexpr std::size_t kSize = 5000;

// Every byte depends only on its index, so a shorter body is a prefix of a longer one and each run
// serves the same content. For index 1 the product 2654435761 shifted right by 13 is 324027, whose
// low byte is 187. Neighbouring offsets look different, so bytes written at the wrong place show
// up in the comparison.
std::string model_bytes(std::size_t size = kSize) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 2654435761u) >> 13);
  return out;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Answers as a plain file server: 206 from the requested offset, 200 without a Range.
void serve_range(const std::string& body, const RawRequest& r, RawConnection& c) {
  const auto range = r.header("Range");
  if (!range) {
    c.write(RawHttpServer::head(200, "OK", {{"Content-Length", std::to_string(body.size())}}));
    c.write(body);
    return;
  }
  // Skips the six characters of "bytes=". For "bytes=1000-" the rest is "1000-", and stoul stops
  // at the dash with 1000.
  const std::size_t from = std::stoul(range->substr(6));
  // The last byte in Content-Range is inclusive: from 1000 in a body of 5000 the header says
  // "bytes 1000-4999/5000" and the length is 4000.
  c.write(RawHttpServer::head(
      206, "Partial Content",
      {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                             "/" + std::to_string(body.size())},
       {"Content-Length", std::to_string(body.size() - from)}}));
  c.write(body.substr(from));
}

// The reports of one call: an exact beginning, then rising chunk counts ending at `body_end`,
// then an exact end.
void expect_progress(const std::vector<std::uint64_t>& seen, std::vector<std::uint64_t> prefix,
                     std::optional<std::uint64_t> body_end, std::vector<std::uint64_t> suffix) {
  SCOPED_TRACE(::testing::PrintToString(seen));
  // Has to be fatal, because the iterator arithmetic below would leave the vector if it held fewer
  // reports. It ends only this helper; the calling test goes on.
  ASSERT_GE(seen.size(), prefix.size() + suffix.size());
  EXPECT_EQ(std::vector<std::uint64_t>(seen.begin(), seen.begin() + prefix.size()), prefix);
  EXPECT_EQ(std::vector<std::uint64_t>(seen.end() - suffix.size(), seen.end()), suffix);
  std::vector<std::uint64_t> middle(seen.begin() + prefix.size(), seen.end() - suffix.size());
  // No body end means that not a single chunk may have been reported between the two exact parts.
  if (!body_end) {
    EXPECT_TRUE(middle.empty());
    return;
  }
  ASSERT_FALSE(middle.empty());
  EXPECT_EQ(middle.back(), *body_end);
  // The rise is counted from the last report of the prefix. After a restart the prefix is {1000,
  // 0}, so chunks are compared with 0 and not with the 1000 bytes that were dropped.
  std::uint64_t last = prefix.empty() ? 0 : prefix.back();
  for (const auto n : middle) {
    EXPECT_GT(n, last);
    last = n;
  }
}

class DownloadEngine : public ::testing::Test {
 protected:
  // Throws where a test would use ASSERT, since GoogleTest's fatal assertions cannot be used in a
  // constructor; an exception here fails the test. The context only points at the runtime and the
  // registries, so both have to live as long as the fixture does.
  DownloadEngine() {
    auto built = kelo::net::HttpClient::build({});
    if (!built) throw std::runtime_error(built.error());
    client = built.value();
    context.runtime = &runtime;
    context.registries = &registries;
  }

  // Pins the digest and size of `body`, whatever the server then sends. A case makes the two
  // disagree by serving something else.
  ArtifactSpec spec_for(const RawHttpServer& server, const std::string& body = model_bytes()) {
    return ArtifactSpec{"ggml-base.bin", server.url("/ggml-base.bin"), sha256_of(body),
                        body.size()};
  }

  // Runs one download to its end with the fixture's client and destination under the cancel key
  // "base". Tests read `progress` after it returns, and clearing it first means that it holds the
  // reports of the latest call only.
  kelo::util::Result<fs::path> download(const ArtifactSpec& spec,
                                        std::chrono::milliseconds stall = 10s) {
    progress.clear();
    ArtifactDownloadRequest request;
    request.stall_timeout = stall;
    request.client = client;
    request.spec = spec;
    request.destination = destination;
    request.cancel_key = "base";
    request.progress = [this](std::uint64_t n) { progress.push_back(n); };
    return download_pinned_artifact(request, context);
  }

  // The path depends on the destination and the digest, not on the URL, so a partial file is found
  // again even when the next server listens on another port.
  fs::path partial_of(const ArtifactSpec& spec) const {
    return partial_artifact_path(destination, spec).value();
  }

  // The two headers the engine adds, per request: Accept-Encoding and Range ("-" when absent).
  static std::vector<std::string> ranges_of(const RawHttpServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      // Checked for each request, because offsets and pinned sizes count the bytes of the plain
      // file; a compressed body would match neither.
      EXPECT_EQ(r.header("Accept-Encoding"), "identity");
      out.push_back(r.header("Range").value_or("-"));
    }
    return out;
  }

  // Declared first and so destroyed last: the folder outlasts the client and the runtime that work
  // in it. `destination` is also built from it.
  TempDir dir;
  kelo::util::Runtime runtime;
  DownloadRegistries registries;
  std::shared_ptr<kelo::net::HttpClient> client;
  DownloadContext context;
  // The "models" folder does not exist at the start. The engine creates it, and a test that puts a
  // file there beforehand has to create it itself.
  const fs::path destination = dir / "models" / "ggml-base.bin";
  std::vector<std::uint64_t> progress;
};

// Turns a result into one comparable text, so a mismatch prints the actual error instead of a bare
// false.
std::string failure(const kelo::util::Result<fs::path>& result) {
  return result ? std::string("success") : result.error();
}

}  // namespace

TEST_F(DownloadEngine, FreshDownloadIsVerifiedAndInstalled) {
  const std::string body = model_bytes();
  RawHttpServer server([&](const RawRequest& r, RawConnection& c) { serve_range(body, r, c); });
  const auto spec = spec_for(server, body);
  auto result = download(spec);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, destination);
  EXPECT_EQ(read_file(destination), body);
  EXPECT_FALSE(fs::exists(partial_of(spec)));
  // The size is reported twice, once with the last chunk and once more when the file is in place.
  expect_progress(progress, {0}, kSize, {kSize});
  EXPECT_EQ(ranges_of(server), std::vector<std::string>{"-"});

  // Present and pinned: one report, no request, no free-space check.
  context.options.free_space = [](const fs::path&) -> std::optional<std::uint64_t> {
    // Recorded as a failure from inside the hook, since the download could still succeed if the
    // check were made.
    ADD_FAILURE() << "no free-space check for an installed file";
    return 0;
  };
  ASSERT_TRUE(download(spec));
  EXPECT_EQ(progress, std::vector<std::uint64_t>{kSize});
  // Still the one request of the first call.
  EXPECT_EQ(server.request_count(), 1u);
  // The digest's letter case does not matter.
  auto upper = spec;
  for (auto& ch : upper.sha256) ch = static_cast<char>(std::toupper(ch));
  ASSERT_TRUE(download(upper));
  EXPECT_EQ(server.request_count(), 1u);
}

// Each row scripts the server's answers and fixes everything the call leaves behind: its result,
// the progress, the partial file and the requests sent. The rows follow one pattern: an answer
// that is refused before its body is used keeps the partial file, while a 416, an oversized body
// or a wrong digest costs it.
TEST_F(DownloadEngine, ResponseTable) {
  const std::string body = model_bytes();
  struct Case {
    std::string name;
    std::optional<std::size_t> partial_before;  // a good prefix of that length on disk
    // `index` counts the requests of this case from 0, so a row can answer a retry differently
    // from the first request.
    std::function<void(int index, const RawRequest&, RawConnection&)> serve;
    std::string result;  // "success" or the exact error, "{partial}" standing for its path
    std::vector<std::uint64_t> progress_prefix;
    std::optional<std::uint64_t> body_end;
    std::vector<std::uint64_t> progress_suffix;
    std::optional<std::size_t> partial_after;  // length left on disk; none: no partial file
    // One entry per request in the order sent, so its length also fixes how often the engine
    // asked.
    std::vector<std::string> ranges;
  };
  const auto head = [](int status, std::string reason, Headers headers) {
    return RawHttpServer::head(status, reason, headers);
  };
  const Case cases[] = {
      {"206 resume",
       1000,
       [&](int, const RawRequest& r, RawConnection& c) { serve_range(body, r, c); },
       "success",
       {1000},
       kSize,
       {kSize},
       std::nullopt,
       {"bytes=1000-"}},
      {"206 to a fresh request from 0",
       std::nullopt,
       [&](int, const RawRequest&, RawConnection& c) {
         // A 206 is accepted without having been asked for a range, as long as it covers the whole
         // file from 0.
         c.write(head(206, "Partial Content", {{"Content-Range", "bytes 0-4999/5000"}}));
         c.write(body);
       },
       "success",
       {0},
       kSize,
       {kSize},
       std::nullopt,
       {"-"}},
      {"200 to a resume restarts",
       1000,
       [&](int, const RawRequest&, RawConnection& c) {
         // The server ignored the Range and sends the file from its start, so the 1000 bytes are
         // given up: progress falls from 1000 to 0 and the body is written from the beginning.
         // Appending it would give 6000 bytes.
         c.write(head(200, "OK", {{"Content-Length", "5000"}}));
         c.write(body);
       },
       "success",
       {1000, 0},
       kSize,
       {kSize},
       std::nullopt,
       {"bytes=1000-"}},
      {"200 to a resume with another length",
       1000,
       [&](int, const RawRequest&, RawConnection& c) {
         // The advertised length is compared with the pinned size before the old bytes are given
         // up, so they are still there for another attempt.
         c.write(head(200, "OK", {{"Content-Length", "4999"}}));
         c.write(body.substr(0, 4999));
       },
       "Unexpected response size for 'ggml-base.bin': expected 5000, server advertised 4999",
       {1000},
       std::nullopt,
       {},
       1000,
       {"bytes=1000-"}},
      {"416 once restarts from 0",
       1000,
       [&](int i, const RawRequest& r, RawConnection& c) {
         // The first 416 drops the partial file, and the second request carries no Range, so
         // serve_range answers it with a plain 200.
         if (i == 0) {
           c.write(head(416, "Range Not Satisfiable", {{"Content-Length", "0"}}));
         } else {
           serve_range(body, r, c);
         }
       },
       "success",
       {1000, 0},
       kSize,
       {kSize},
       std::nullopt,
       {"bytes=1000-", "-"}},
      {"416 twice",
       1000,
       [&](int, const RawRequest&, RawConnection& c) {
         // The restart happens once only. The second 416 answers a request without a Range, and
         // repeating it would loop; the partial file is already gone by then.
         c.write(head(416, "Range Not Satisfiable", {{"Content-Length", "0"}}));
       },
       "Failed to download 'ggml-base.bin': HTTP 416 Range Not Satisfiable",
       {1000, 0},
       std::nullopt,
       {},
       std::nullopt,
       {"bytes=1000-", "-"}},
      {"416 to a fresh request",
       std::nullopt,
       [&](int, const RawRequest&, RawConnection& c) {
         // With no partial file there is nothing to drop, so a single request is made and the
         // status is the error.
         c.write(head(416, "Range Not Satisfiable", {{"Content-Length", "0"}}));
       },
       "Failed to download 'ggml-base.bin': HTTP 416 Range Not Satisfiable",
       {0},
       std::nullopt,
       {},
       std::nullopt,
       {"-"}},
      {"404",
       1000,
       [&](int, const RawRequest&, RawConnection& c) {
         // An error status says nothing about the bytes already on disk, so they stay.
         c.write(head(404, "Not Found", {{"Content-Length", "0"}}));
       },
       "Failed to download 'ggml-base.bin': HTTP 404 Not Found",
       {1000},
       std::nullopt,
       {},
       1000,
       {"bytes=1000-"}},
      {"an unknown status",
       std::nullopt,
       [&](int, const RawRequest&, RawConnection& c) {
         // Being in the 2xx range is not enough: only 200 and 206 deliver a file here. The message
         // does not repeat the server's own reason, "Odd".
         c.write(head(299, "Odd", {{"Content-Length", "0"}}));
       },
       "Failed to download 'ggml-base.bin': HTTP 299 <unknown status code>",
       {0},
       std::nullopt,
       {},
       std::nullopt,
       {"-"}},
      {"206 without Content-Range",
       1000,
       [&](int, const RawRequest&, RawConnection& c) {
         // The length would fit the missing 4000 bytes, but without the range header nothing says
         // where they belong in the file.
         c.write(head(206, "Partial Content", {{"Content-Length", "4000"}}));
         c.write(body.substr(1000));
       },
       "Server returned 206 for 'ggml-base.bin' without Content-Range",
       {1000},
       std::nullopt,
       {},
       1000,
       {"bytes=1000-"}},
      {"206 with a control byte in Content-Range",
       1000,
       [&](int, const RawRequest&, RawConnection& c) {
         // The header is there but holds a byte that cannot be taken as text, so the message
         // leaves the value out. A readable but malformed value, as in the next row, is quoted.
         c.write(head(206, "Partial Content", {{"Content-Range", "bytes 1000-4999/5000\x01"}}));
       },
       "Invalid Content-Range for 'ggml-base.bin'",
       {1000},
       std::nullopt,
       {},
       1000,
       {"bytes=1000-"}},
      {"206 with a malformed Content-Range",
       1000,
       [&](int, const RawRequest&, RawConnection& c) {
         c.write(head(206, "Partial Content", {{"Content-Range", "bytes */5000"}}));
       },
       "Malformed Content-Range 'bytes */5000'",
       {1000},
       std::nullopt,
       {},
       1000,
       {"bytes=1000-"}},
      {"206 from another start",
       1000,
       [&](int, const RawRequest&, RawConnection& c) {
         // A well-formed range that starts at 0. Appended after the 1000 bytes on disk it would
         // corrupt the file.
         c.write(head(206, "Partial Content", {{"Content-Range", "bytes 0-4999/5000"}}));
         c.write(body);
       },
       "Unexpected Content-Range for 'ggml-base.bin': expected bytes 1000-/5000, got bytes "
       "0-4999/5000",
       {1000},
       std::nullopt,
       {},
       1000,
       {"bytes=1000-"}},
      {"206 with another total",
       1000,
       [&](int, const RawRequest&, RawConnection& c) {
         // The start is right but the total is 6000, so the server holds a file other than the
         // pinned one.
         c.write(head(206, "Partial Content", {{"Content-Range", "bytes 1000-5999/6000"}}));
       },
       "Unexpected Content-Range for 'ggml-base.bin': expected bytes 1000-/5000, got bytes "
       "1000-5999/6000",
       {1000},
       std::nullopt,
       {},
       1000,
       {"bytes=1000-"}},
      {"206 with a length that is not the range's",
       1000,
       [&](int, const RawRequest&, RawConnection& c) {
         // The range 1000-4999 covers 4999 - 1000 + 1 = 4000 bytes, one more than Content-Length
         // claims.
         c.write(head(206, "Partial Content",
                      {{"Content-Range", "bytes 1000-4999/5000"}, {"Content-Length", "3999"}}));
       },
       "Partial response length mismatch for 'ggml-base.bin': header range has 4000 bytes, body "
       "advertises 3999",
       {1000},
       std::nullopt,
       {},
       1000,
       {"bytes=1000-"}},
      {"206 without Content-Length",
       1000,
       [&](int, const RawRequest&, RawConnection& c) {
         // Without a length the body ends with the connection. The count still has to reach 5000
         // together with the 1000 bytes on disk.
         c.write(head(206, "Partial Content", {{"Content-Range", "bytes 1000-4999/5000"}}));
         c.write(body.substr(1000));
       },
       "success",
       {1000},
       kSize,
       {kSize},
       std::nullopt,
       {"bytes=1000-"}},
      {"200 without Content-Length",
       std::nullopt,
       [&](int, const RawRequest&, RawConnection& c) {
         c.write(head(200, "OK", {}));
         c.write(body);
       },
       "success",
       {0},
       kSize,
       {kSize},
       std::nullopt,
       {"-"}},
      {"one byte over",
       std::nullopt,
       [&](int, const RawRequest&, RawConnection& c) {
         // No length is advertised, so the excess shows only while the body is read. A file that
         // has outgrown its pin cannot be completed by resuming, hence no partial file is left.
         c.write(head(200, "OK", {}));
         c.write(body + "!");
       },
       "Download of 'ggml-base.bin' exceeded its pinned size",
       {0},
       std::nullopt,
       {},
       std::nullopt,
       {"-"}},
      {"one byte under",
       std::nullopt,
       [&](int, const RawRequest&, RawConnection& c) {
         // The connection ends in an orderly way at 4999 bytes, so only the count reveals the gap.
         // What arrived may well be good and is kept for a resume.
         c.write(head(200, "OK", {}));
         c.write(body.substr(0, kSize - 1));
       },
       "Incomplete download of 'ggml-base.bin': 4999 of 5000 bytes; partial data was kept",
       {0},
       kSize - 1,
       {},
       kSize - 1,
       {"-"}},
      {"digest mismatch",
       std::nullopt,
       [&](int, const RawRequest&, RawConnection& c) {
         std::string other = body;
         // Flips one bit and keeps the length, so every size check passes and only the digest can
         // fail. The partial file goes, because a complete file with wrong bytes has nothing left
         // to resume.
         other[17] ^= 1;
         c.write(head(200, "OK", {{"Content-Length", "5000"}}));
         c.write(other);
       },
       "SHA-256 verification failed for 'ggml-base.bin': expected " + sha256_of(body) + ", got " +
           [&] {
             // Builds the same altered body again to get the digest that the message must name.
             std::string other = body;
             other[17] ^= 1;
             return sha256_of(other);
           }(),
       {0},
       kSize,
       {},
       std::nullopt,
       {"-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the destination, the partial file and their folder, so each row starts from what it
    // sets up itself.
    fs::remove_all(dir / "models");
    // Declared before the server, whose handler refers to it, and so destroyed after it.
    std::atomic<int> index{0};
    RawHttpServer server(
        [&](const RawRequest& r, RawConnection& conn) { c.serve(index++, r, conn); });
    // Needs the running server, whose address goes into the URL.
    const auto spec = spec_for(server, body);
    if (c.partial_before) {
      fs::create_directories(destination.parent_path());
      write_file(partial_of(spec), body.substr(0, *c.partial_before));
    }
    auto result = download(spec);
    EXPECT_EQ(failure(result), c.result);
    expect_progress(progress, c.progress_prefix, c.body_end, c.progress_suffix);
    if (c.partial_after) {
      EXPECT_EQ(read_file(partial_of(spec)), body.substr(0, *c.partial_after));
    } else {
      EXPECT_FALSE(fs::exists(partial_of(spec)));
    }
    // The destination appears on success and in no other case, so an unverified file is never seen
    // under the final name.
    EXPECT_EQ(fs::exists(destination), c.result == "success");
    if (c.result == "success") {
      EXPECT_EQ(read_file(destination), body);
    }
    EXPECT_EQ(ranges_of(server), c.ranges);
  }
}

TEST_F(DownloadEngine, RedirectToTheFile) {
  const std::string body = model_bytes();
  RawHttpServer files([&](const RawRequest& r, RawConnection& c) { serve_range(body, r, c); });
  RawHttpServer hub([&](const RawRequest&, RawConnection& c) {
    c.write(RawHttpServer::head(302, "Found", {{"Location", files.url("/blobs/abc")}}));
  });
  // The pinned URL is the redirecting server's; the second server is known only through the
  // Location header.
  auto spec = spec_for(hub, body);
  fs::create_directories(destination.parent_path());
  write_file(partial_of(spec), body.substr(0, 1234));
  ASSERT_TRUE(download(spec)) << progress.size();
  EXPECT_EQ(read_file(destination), body);
  EXPECT_EQ(ranges_of(hub), std::vector<std::string>{"bytes=1234-"});
  // The Range survives the redirect. Had it been lost, the file server would have sent a 200 and
  // the download would have restarted at 0.
  EXPECT_EQ(ranges_of(files), std::vector<std::string>{"bytes=1234-"});
}

TEST_F(DownloadEngine, WhatLiesOnDiskFirst) {
  const std::string body = model_bytes();
  RawHttpServer server([&](const RawRequest& r, RawConnection& c) { serve_range(body, r, c); });
  const auto spec = spec_for(server, body);
  const fs::path partial = partial_of(spec);
  fs::create_directories(destination.parent_path());

  // A complete, good partial file is installed without a request.
  write_file(partial, body);
  ASSERT_TRUE(download(spec));
  // A single report of the full size, with no 0 before it: the bytes on disk count at once.
  EXPECT_EQ(progress, std::vector<std::uint64_t>{kSize});
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(read_file(destination), body);

  // A destination of the right length but another digest is fetched again and replaced.
  write_file(destination, std::string(kSize, 'x'));
  // The length matches, so only hashing the installed file reveals that it is not the pinned one.
  ASSERT_TRUE(download(spec));
  EXPECT_EQ(read_file(destination), body);
  // The old file was moved aside during the replacement and deleted after it.
  EXPECT_FALSE(fs::exists(destination.string() + ".previous"));
  // A good installed file would end the following calls before they look at the partial file.
  fs::remove(destination);

  // A complete partial file with a wrong digest, or one longer than pinned, starts over at 0.
  for (const std::string& stale : {std::string(kSize, 'y'), body + "extra"}) {
    write_file(partial, stale);
    // One stale file has the pinned 5000 bytes and fails its digest, the other has 5005 and is too
    // long. Neither is resumed: the first report is 0.
    ASSERT_TRUE(download(spec));
    expect_progress(progress, {0}, kSize, {kSize});
    // Only the last entry is looked at, since this server has been collecting requests since the
    // start of the test.
    EXPECT_EQ(ranges_of(server).back(), "-");
    fs::remove(destination);
  }

  // A directory at the partial path cannot be removed; its removal message is the result.
  fs::create_directory(partial);
  EXPECT_EQ(failure(download(spec)),
            "Failed to remove '" + partial.string() + "': Is a directory (os error 21)");
  fs::remove(partial);

  // The folder cannot be created below a file.
  write_file(dir / "file", "x");
  // Filled in by hand because download() always uses the fixture's destination. Progress and
  // cancel key are left unset.
  ArtifactDownloadRequest request;
  request.client = client;
  request.spec = spec;
  request.destination = dir / "file" / "sub" / "ggml-base.bin";
  EXPECT_EQ(failure(download_pinned_artifact(request, context)),
            "Failed to create artifact directory '" + (dir / "file" / "sub").string() +
                "': Not a directory (os error 20)");

  // Not enough room: twice the size and the margin are asked of the destination's volume.
  std::vector<fs::path> asked;
  context.options.free_space = [&](const fs::path& folder) -> std::optional<std::uint64_t> {
    asked.push_back(folder);
    return 1000;
  };
  // 2 * 5000 + 67108864 = 67118864 bytes, which is 0.0625 of a 2^30 unit and prints as 0.1. The
  // 1000 available bytes print as 0.0.
  EXPECT_EQ(failure(download(spec)),
            "Not enough free disk space for ggml-base.bin: need at least 67118864 bytes (0.1 GB "
            "free required, 0.0 GB available)");
  EXPECT_EQ(asked, std::vector<fs::path>{destination.parent_path()});
  // The check comes before the first report, so a refused call does not show a download that
  // began.
  EXPECT_TRUE(progress.empty());
}

TEST_F(DownloadEngine, PartialFileChangedDuringResume) {
  const std::string body = model_bytes();
  // Declared ahead of the server because the handler refers to it, and filled in later because the
  // path needs the spec, which needs the server's URL. No request arrives before that.
  fs::path partial;
  RawHttpServer server([&](const RawRequest& r, RawConnection& c) {
    // The temporary stream is closed at the end of the statement, so the ten bytes are on disk
    // before the response head goes out.
    std::ofstream(partial, std::ios::app) << "0123456789";
    serve_range(body, r, c);
  });
  const auto spec = spec_for(server, body);
  partial = partial_of(spec);
  fs::create_directories(destination.parent_path());
  write_file(partial, body.substr(0, 1000));
  // The engine asked for bytes from 1000 on and measures the file again once the answer is there.
  // At 1010 bytes, appending would shift everything after it.
  EXPECT_EQ(failure(download(spec)),
            "Partial artifact changed during resume: expected 1000 bytes, found 1010");
  // The 1010 bytes are left as found, with none of the response added.
  EXPECT_EQ(fs::file_size(partial), 1010u);
}

TEST_F(DownloadEngine, SilentSocketStallsAndTheNextCallResumes) {
  const std::string body = model_bytes();
  std::atomic<int> calls{0};
  RawHttpServer server([&](const RawRequest& r, RawConnection& c) {
    // The first request gets 2000 of the promised 5000 bytes and then silence on an open
    // connection; later requests are served in full.
    if (calls++ == 0) {
      c.write(RawHttpServer::head(200, "OK", {{"Content-Length", "5000"}}));
      c.write(body.substr(0, 2000));
      c.hold();
      return;
    }
    serve_range(body, r, c);
  });
  const auto spec = spec_for(server, body);
  EXPECT_EQ(failure(download(spec, 1s)),
            "Download of 'ggml-base.bin' stalled for more than 1 seconds; partial data was kept");
  // No closing report follows the last chunk, because the file never got as far as being
  // installed.
  expect_progress(progress, {0}, 2000, {});
  EXPECT_EQ(read_file(partial_of(spec)), body.substr(0, 2000));
  ASSERT_TRUE(download(spec, 1s));
  // The second call starts at the 2000 bytes on disk and not at 0.
  expect_progress(progress, {2000}, kSize, {kSize});
  EXPECT_EQ(read_file(destination), body);
  EXPECT_EQ(ranges_of(server), (std::vector<std::string>{"-", "bytes=2000-"}));
}

TEST_F(DownloadEngine, SilentServerBeforeTheHead) {
  RawHttpServer server([](const RawRequest&, RawConnection& c) { c.hold(); });
  const auto spec = spec_for(server);
  // The stall limit also covers the wait for the response head, where no body bytes exist yet.
  const std::string error = failure(download(spec, 1s));
  // rfind with position 0 can match only at the very start, so 0 means "begins with". The rest of
  // the text holds the URL with its port, which changes from run to run.
  EXPECT_EQ(error.rfind("Failed to download 'ggml-base.bin': error sending request for url (", 0),
            0u)
      << error;
  EXPECT_NE(error.find("operation timed out: no response within 1 seconds"), std::string::npos)
      << error;
}

TEST_F(DownloadEngine, BrokenConnectionKeepsTheBytes) {
  const std::string body = model_bytes();
  RawHttpServer server([&](const RawRequest&, RawConnection& c) {
    c.write(RawHttpServer::head(200, "OK", {{"Content-Length", "5000"}}));
    c.write(body.substr(0, 3000));
    // Breaks the connection after 3000 bytes instead of closing it in order, so the read fails;
    // this gives another message than a body that merely ends early.
    c.reset();
  });
  const auto spec = spec_for(server, body);
  const std::string error = failure(download(spec));
  EXPECT_EQ(error.rfind("Connection failed while downloading 'ggml-base.bin': error reading "
                        "response body from url (",
                        0),
            0u)
      << error;
  // 23 is the length of "; partial data was kept". The text before it holds the URL and the
  // system's error.
  EXPECT_EQ(error.substr(error.size() - 23), "; partial data was kept") << error;
  EXPECT_EQ(read_file(partial_of(spec)), body.substr(0, 3000));

  const kelo::testing::RefusedPort refusing;
  // The digest is unchanged, so this call finds the 3000 bytes kept above and fails while it tries
  // to connect for the rest.
  ArtifactSpec nowhere = spec;
  nowhere.url = refusing.url("/x");
  const std::string refused = failure(download(nowhere));
  EXPECT_EQ(refused.rfind("Failed to download 'ggml-base.bin': error sending request for url (", 0),
            0u)
      << refused;
}

// The server keeps sending, 100 bytes every 100 ms, so the pauses stay far below the stall limit
// of 5 seconds. At that pace the 2000 bytes take about 2 seconds, and only the overall budget can
// end the call.
TEST_F(DownloadEngine, TinyBudget) {
  const std::string body = model_bytes();
  RawHttpServer server([&](const RawRequest&, RawConnection& c) {
    c.write(RawHttpServer::head(200, "OK", {{"Content-Length", "5000"}}));
    for (std::size_t at = 0; at < 2000; at += 100) {
      // A failed write means that the client has gone, which is expected once the budget has run
      // out.
      if (!c.write(body.substr(at, 100))) return;
      std::this_thread::sleep_for(100ms);
    }
    c.hold();
  });
  // At the default rate 5000 bytes would earn no full second, so this minimum becomes the budget.
  context.options.min_time_budget = 1s;
  context.options.stream.gather = 0ms;
  const auto spec = spec_for(server, body);
  EXPECT_EQ(failure(download(spec, 5s)),
            "Download of 'ggml-base.bin' exceeded its overall time budget (1 seconds); the link is "
            "too slow or stalled; partial data was kept");
  ASSERT_GE(progress.size(), 2u);
  // What was reported is what lies on disk: the count never runs ahead of the file.
  EXPECT_EQ(read_file(partial_of(spec)).size(), progress.back());
  server.release();
}

TEST_F(DownloadEngine, EachCancellationPoint) {
  const std::string body = model_bytes();
  struct Case {
    CancelPoint point;
    // Counted from 0, so 1 means the second visit.
    int occurrence;                       // cancel at this visit of the point
    std::string setup;                    // "installed", "complete partial" or "fresh"
    std::vector<std::uint64_t> progress;  // exact, unless the body was reported
    bool body_progress;                   // 0, then rising chunk counts
    std::size_t requests;
  };
  // The rows follow the course of a call. The first three points come before the network, so no
  // request is made and nothing is reported. For the body, visit 0 comes before the first chunk is
  // reported and visit 1 after it.
  const Case cases[] = {
      {CancelPoint::kInstalled, 0, "installed", {}, false, 0},
      {CancelPoint::kCompletePartial, 0, "complete partial", {}, false, 0},
      {CancelPoint::kBeforeRequest, 0, "fresh", {}, false, 0},
      {CancelPoint::kBody, 0, "fresh", {0}, false, 1},
      {CancelPoint::kBody, 1, "fresh", {0}, true, 1},
      {CancelPoint::kAfterBody, 0, "fresh", {0}, true, 1},
      {CancelPoint::kAfterVerification, 0, "fresh", {0}, true, 1},
  };
  for (const auto& c : cases) {
    // Joins point and visit into one number, so the two rows for the body can be told apart in a
    // failure.
    SCOPED_TRACE(static_cast<int>(c.point) * 10 + c.occurrence);
    fs::remove_all(dir / "models");
    // The key of the previous row is still recorded and would cancel this one at its first check.
    registries.clear_download_cancellation("base");
    RawHttpServer server(
        [&](const RawRequest& r, RawConnection& conn) { serve_range(body, r, conn); });
    const auto spec = spec_for(server, body);
    fs::create_directories(destination.parent_path());
    if (c.setup == "installed") write_file(destination, body);
    if (c.setup == "complete partial") write_file(partial_of(spec), body);
    int visits = 0;
    std::vector<CancelPoint> seen;
    // The hook runs just before the engine looks at the key, so a cancellation recorded in it is
    // seen by that very check. It refers to variables of this loop pass and is replaced in the
    // next one.
    context.options.before_cancel_check = [&](CancelPoint point) {
      seen.push_back(point);
      // Visits are counted for the wanted point alone, since the right side is not evaluated for
      // others. The old value is compared: 0 at the first visit.
      if (point == c.point && visits++ == c.occurrence) {
        registries.request_download_cancellation("base");
      }
    };
    EXPECT_EQ(failure(download(spec)), "Download of 'ggml-base.bin' cancelled");
    if (c.body_progress) {
      // No report after the cancellation: the last one is the last chunk's.
      ASSERT_GE(progress.size(), 2u);
      EXPECT_EQ(progress.front(), 0u);
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
      // How many bytes have arrived by the second visit in the body is not fixed. After the body,
      // or after verification, all 5000 have been reported.
      if (c.point != CancelPoint::kBody) {
        EXPECT_EQ(progress.back(), kSize);
      }
    } else {
      EXPECT_EQ(progress, c.progress);
    }
    EXPECT_FALSE(fs::exists(partial_of(spec))) << "the partial file goes";
    // An installed file is left as it was; nothing else is installed.
    EXPECT_EQ(fs::exists(destination), c.setup == "installed");
    EXPECT_EQ(server.request_count(), c.requests);
    EXPECT_TRUE(registries.is_download_cancelled("base")) << "seeing the key never clears it";
  }
  // The context outlives the loop, and the hook refers to variables that no longer exist.
  context.options.before_cancel_check = nullptr;
}

TEST_F(DownloadEngine, AStaleKeyOfAnotherIdNeverCancels) {
  const std::string body = model_bytes();
  RawHttpServer server([&](const RawRequest& r, RawConnection& c) { serve_range(body, r, c); });
  registries.request_download_cancellation("parakeet-v3");
  registries.request_download_cancellation("gpu-cuda");
  // The call runs under the key "base", and only that entry is looked up.
  ASSERT_TRUE(download(spec_for(server, body)));
}

TEST_F(DownloadEngine, ProgressThatThrowsNeverEndsTheDownload) {
  const std::string body = model_bytes();
  RawHttpServer server([&](const RawRequest& r, RawConnection& c) { serve_range(body, r, c); });
  ArtifactDownloadRequest request;
  request.client = client;
  request.spec = spec_for(server, body);
  request.destination = destination;
  request.cancel_key = "base";
  // A throwing callback loses its own report and nothing more. The request is built by hand
  // because download() installs a callback of its own.
  request.progress = [](std::uint64_t) { throw std::runtime_error("window gone"); };
  ASSERT_TRUE(download_pinned_artifact(request, context));
  EXPECT_EQ(read_file(destination), body);
}

TEST_F(DownloadEngine, FileFaultsKeepThePartialFileForTheNextCall) {
  const std::string body = model_bytes();
  RawHttpServer server([&](const RawRequest& r, RawConnection& c) { serve_range(body, r, c); });
  const auto spec = spec_for(server, body);
  const fs::path partial = partial_of(spec);
  struct Case {
    FileOp op;
    std::string expected;
    std::optional<std::size_t> partial_after;
  };
  const std::string errno_text = ": Input/output error (os error 5)";
  // The amount left grows with how far the call came: no file when opening fails, an empty one
  // when the first write fails, all 5000 bytes when flushing or the final move fails. The rename
  // row has to stay last, as the step after the loop uses the complete partial file it leaves.
  const Case cases[] = {
      {FileOp::Open, "Failed to open partial artifact '" + partial.string() + "'" + errno_text,
       std::nullopt},
      {FileOp::Write, "Failed to write partial artifact '" + partial.string() + "'" + errno_text,
       0},
      {FileOp::Flush, "Failed to persist partial artifact '" + partial.string() + "'" + errno_text,
       kSize},
      // A verified file that cannot be moved into place stays complete beside it.
      {FileOp::Rename,
       "Failed to install verified artifact '" + destination.string() + "'" + errno_text, kSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    fs::remove_all(dir / "models");
    // Fails every call of the row's operation, whatever the path. There is no old file at the
    // destination, so the first rename that can fail is the one that moves the partial file into
    // place.
    context.options.faults = [&](FileOp op, const fs::path&) { return op == c.op ? EIO : 0; };
    EXPECT_EQ(failure(download(spec)), c.expected);
    if (c.partial_after) {
      // For a failed write the expected content is empty, but the file itself must exist.
      EXPECT_EQ(read_file(partial), body.substr(0, *c.partial_after));
    } else {
      EXPECT_FALSE(fs::exists(partial));
    }
    EXPECT_FALSE(fs::exists(destination));
  }
  // The next call finds the complete partial file, checks it and installs it without a request.
  context.options.faults = nullptr;
  // Taken before the call because the rows above have already made requests; equal counts
  // afterwards prove that no new one was sent.
  const auto requests = server.request_count();
  ASSERT_TRUE(download(spec));
  EXPECT_EQ(progress, std::vector<std::uint64_t>{kSize});
  EXPECT_EQ(server.request_count(), requests);
  EXPECT_EQ(read_file(destination), body);
}

TEST_F(DownloadEngine, LargeBodyArrivesInChunksOfAtMostOneMebibyte) {
  // 20 MiB, of which 3 MiB are put on disk first. The remaining 17 MiB have to come from the
  // server, enough for many chunks.
  const std::string body = model_bytes(20 << 20);
  RawHttpServer server([&](const RawRequest& r, RawConnection& c) { serve_range(body, r, c); });
  const auto spec = spec_for(server, body);
  // A partial file from an earlier attempt: its bytes are hashed from disk, the rest as written
  // (and synced behind the writer, past 16 MiB).
  fs::create_directories(destination.parent_path());
  write_file(partial_of(spec), body.substr(0, 3 << 20));
  ASSERT_TRUE(download(spec));
  EXPECT_EQ(read_file(destination), body);
  expect_progress(progress, {3 << 20}, body.size(), {body.size()});
  // Begins at the second report so that each has one before it, and leaves out the last, which
  // only repeats the full size.
  for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
    EXPECT_LE(progress[i] - progress[i - 1], 1u << 20);
  }
}
