// The model download tasks against a loopback server, with small injected tables: the exact events
// each run sends ("model-download-progress" as the pages receive it), what lies on disk afterwards
// and how the registration and the cancellation key behave. The all-present Parakeet case uses
// sparse files of the real sizes so the shares of the real set are checked.
#include "artifacts/model_downloads.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <iomanip>
#include <mutex>
#include <thread>

#include "artifacts/artifact_state.h"
#include "engines/parakeet/parakeet_engine_config.h"
#include "support/log_capture.h"
#include "support/raw_http_server.h"
#include "support/sha256_of.h"
#include "support/temp_dir.h"
#include "util/sha256.h"

using kelo::testing::eventually;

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

// The bytes depend on index and seed alone, so a test can rebuild a body and pin its digest. A
// seed only shifts the sequence: byte i of seed 2 equals byte i + 1 of seed 1, which is enough to
// give bodies of equal size different digests.
std::string model_bytes(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  }
  return out;
}

// Serves `body` as a plain file server: 206 from the requested offset, 200 without a Range.
void serve_range(const std::string& body, const RawRequest& r, RawConnection& c) {
  const auto range = r.header("Range");
  if (!range) {
    c.write(RawHttpServer::head(200, "OK", {{"Content-Length", std::to_string(body.size())}}));
    c.write(body);
    return;
  }
  // The first six characters are "bytes=", and stoul stops at the dash, so "bytes=4000-" yields
  // 4000. An end offset would be ignored. The offset must not lie beyond the body, or substr below
  // throws.
  const std::size_t from = std::stoul(range->substr(6));
  // For a body of 10000 bytes and an offset of 4000 this sends "bytes 4000-9999/10000" with a
  // length of 6000: the range's end is inclusive, the length counts only what is still to come.
  c.write(RawHttpServer::head(
      206, "Partial Content",
      {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                             "/" + std::to_string(body.size())},
       {"Content-Length", std::to_string(body.size() - from)}}));
  c.write(body.substr(from));
}

// The head of a full answer, then the body a few bytes at a time until the client goes.
void trickle(const std::string& body, RawConnection& c) {
  c.write(RawHttpServer::head(200, "OK", {{"Content-Length", std::to_string(body.size())}}));
  // 10000 bytes make 157 writes with 5 ms after each, so a transfer lasts long enough for a
  // cancellation to arrive in the middle. A failed write means the client has gone and ends the
  // loop.
  for (std::size_t at = 0; at < body.size(); at += 64) {
    if (!c.write(std::string_view(body).substr(at, 64))) return;
    std::this_thread::sleep_for(5ms);
  }
}

// One event as the pages receive it.
struct Event {
  std::string model;
  std::uint64_t downloaded = 0;
  // An empty optional stands for a JSON null here and in the two optional fields below, so tests
  // can tell "unknown" from zero.
  std::optional<std::uint64_t> total;
  std::optional<double> percentage;
  bool done = false;
  std::optional<std::string> status;
  // Percentages are compared exactly, without a tolerance. The expected value must therefore come
  // from the same order of operations as the real one: divide first, then multiply by 100.
  bool operator==(const Event&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it for failed comparisons
// and PrintToString. Seventeen digits are enough to show two doubles that differ only in the last
// bit.
void PrintTo(const Event& e, std::ostream* os) {
  *os << "{" << e.model << " " << e.downloaded << "/"
      << (e.total ? std::to_string(*e.total) : "null") << " ";
  if (e.percentage) {
    *os << std::setprecision(17) << *e.percentage;
  } else {
    *os << "null";
  }
  *os << (e.done ? " done " : " ") << e.status.value_or("null") << "}";
}

// The rule the pages rely on, written out independently of the code under test.
Event progress(const std::string& model, std::uint64_t downloaded, std::uint64_t total) {
  // Starts as the event for a complete count and is overwritten below while bytes are missing. All
  // bytes present means 100 % and "installing", but not done.
  Event e{model, downloaded, total, 100.0, false, "installing"};
  if (downloaded < total) {
    // The cap keeps an unfinished download from showing 100: 9995 of 10000 would be 99.95 and
    // becomes 99.9, while 5000 of 10000 stays 50.
    e.percentage =
        std::min(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0, 99.9);
    e.status = std::nullopt;
  }
  return e;
}
// Differs from progress(model, total, total) only in done and status, so a run ends with two or
// more events of the same count and share.
Event final_event(const std::string& model, std::uint64_t total) {
  return Event{model, total, total, 100.0, true, "done"};
}

// The label serves as file name on disk and as last part of the URL, so the server can find a row
// by its request target.
struct FileRow {
  std::string label;
  std::string body;
};

// Runs the real download functions against a server inside the test process. The constructor fills
// the tables with bodies whose digests and sizes match what serve() answers, and the window
// emitter records each event. A test changes the handler, the files on disk or the hooks in
// services, calls a download helper, which blocks until the run ends, and then reads events(), the
// disk and the registries.
class ModelDownloads : public ::testing::Test {
 protected:
  ModelDownloads()
      : runtime(std::make_shared<kelo::util::Runtime>()),
        app(runtime),
        state(std::make_shared<ArtifactState>()),
        server([this](const RawRequest& r, RawConnection& c) { serve(r, c); }) {
    app.manage(state);
    app.events().set_window_emitter(
        [this](const std::string& event, const nlohmann::ordered_json& payload) {
          // A fatal assertion only leaves this lambda: an event with another name is reported and
          // not recorded, and the test goes on.
          ASSERT_EQ(event, "model-download-progress");
          // The lock is still held while on_event runs. The mutex is not recursive, so an on_event
          // hook must not call events(), clear_events() or set_handler().
          std::lock_guard lock(mutex);
          // Kept as serialized text, so tests can also check member order and number format, which
          // parsing would lose.
          raw_events.push_back(payload.dump());
          if (on_event) on_event(payload);
        });
    services.store.local_data_dir = [this]() -> kelo::util::Result<fs::path> { return dir.path(); };
    // The tables contain URLs of the server, so they can only be filled once the server exists,
    // here in the constructor's body.
    set_whisper_body(model_bytes(10000));
    set_parakeet_files({{"encoder.onnx", model_bytes(3000, 2)},
                        {"decoder.onnx", model_bytes(2000, 3)},
                        {"joiner.onnx", model_bytes(1500, 4)},
                        {"tokens.txt", model_bytes(500, 5)}});
    // Far longer than the 5 ms pauses of trickle(), so a slow body is not taken for a stalled one.
    services.stall_timeout = 10s;
    services.build_client = [] { return kelo::net::HttpClient::build({}); };
  }

  // Body, digest and size change together. Assigning whisper_body alone would leave the old pin in
  // the table and make the served file fail its check.
  void set_whisper_body(std::string body) {
    whisper_body = std::move(body);
    // The base model must stay the first row, because whisper_partial() reads the digest from
    // index 0. The tiny row has a pin but no body behind it: the default answer to its URL is 404.
    services.store.whisper_models = {
        {"ggml-base.bin", server.url("/ggml-base.bin"), sha256_of(whisper_body),
         whisper_body.size()},
        {"ggml-tiny.bin", server.url("/ggml-tiny.bin"), sha256_of("tiny"), 4}};
  }

  // Rebuilds the rows, the pinned table and the total as one; the default set gives 3000 + 2000 +
  // 1500 + 500 = 7000. The order of rows matters, since files are fetched in table order. The
  // server reads the rows without the mutex, so call this only while no request is being answered.
  void set_parakeet_files(std::vector<FileRow> rows) {
    parakeet_rows = std::move(rows);
    services.store.parakeet_files.clear();
    services.parakeet_total = 0;
    for (const auto& row : parakeet_rows) {
      services.store.parakeet_files.push_back(
          {row.label, server.url("/parakeet/" + row.label), sha256_of(row.body), row.body.size()});
      services.parakeet_total += row.body.size();
    }
  }

  // The default answer: the pinned bodies as a file server; a test may take over.
  void serve(const RawRequest& r, RawConnection& c) {
    std::function<void(const RawRequest&, RawConnection&)> custom;
    {
      // The handler is copied under the lock and called after it is released. A handler may wait
      // for an event to arrive, and the emitter needs the same mutex to record it; calling under
      // the lock would block both.
      std::lock_guard lock(mutex);
      custom = handler;
    }
    // An empty function selects the default answers, so set_handler(nullptr) brings them back. A
    // custom handler must not call serve() for its other targets, as that would end up in the
    // handler again; it uses serve_range() instead.
    if (custom) return custom(r, c);
    if (r.target == "/ggml-base.bin") return serve_range(whisper_body, r, c);
    for (const auto& row : parakeet_rows) {
      if (r.target == "/parakeet/" + row.label) return serve_range(row.body, r, c);
    }
    c.write(RawHttpServer::head(404, "Not Found", {{"Content-Length", "0"}}));
  }

  void set_handler(std::function<void(const RawRequest&, RawConnection&)> h) {
    std::lock_guard lock(mutex);
    handler = std::move(h);
  }

  std::vector<Event> events() {
    std::vector<std::string> raw;
    {
      // Only the copy needs the lock; parsing happens afterwards, so a run in progress is not held
      // up.
      std::lock_guard lock(mutex);
      raw = raw_events;
    }
    std::vector<Event> out;
    for (const auto& text : raw) {
      const auto json = nlohmann::ordered_json::parse(text);
      Event e;
      e.model = json.at("model").get<std::string>();
      e.downloaded = json.at("downloaded").get<std::uint64_t>();
      // at() throws when a member is missing, so an absent "total" fails the test, while a null
      // one gives an empty optional. The same holds for percentage and status.
      if (!json.at("total").is_null()) e.total = json.at("total").get<std::uint64_t>();
      if (!json.at("percentage").is_null()) e.percentage = json.at("percentage").get<double>();
      e.done = json.at("done").get<bool>();
      if (!json.at("status").is_null()) e.status = json.at("status").get<std::string>();
      out.push_back(std::move(e));
    }
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mutex);
    raw_events.clear();
  }

  // Returns after the whole run, with success and failure folded into one string, so a failed
  // comparison prints the error text itself.
  std::string whisper_download(std::string_view id = "base") {
    auto done = download_whisper_model(app, id, services);
    return done ? "success" : done.error();
  }
  std::string parakeet_download() {
    auto done = download_parakeet_model(app, services);
    return done ? "success" : done.error();
  }

  DownloadRegistries& registries() { return state->download_registries; }
  fs::path models() const { return dir / "models"; }
  fs::path parakeet() const { return models() / "parakeet-v3"; }
  // The partial file's name carries the first 16 hex digits of the pinned digest, so a partial
  // file left under another pin has another name and is not resumed.
  fs::path whisper_partial() const {
    return models() /
           ("ggml-base.bin." + services.store.whisper_models[0].sha256.substr(0, 16) + ".part");
  }

  TempDir dir;
  std::shared_ptr<kelo::util::Runtime> runtime;
  kelo::core::AppHandle app;
  std::shared_ptr<ArtifactState> state;
  std::mutex mutex;
  std::vector<std::string> raw_events;
  std::function<void(const nlohmann::ordered_json&)> on_event;
  std::function<void(const RawRequest&, RawConnection&)> handler;
  std::string whisper_body;
  std::vector<FileRow> parakeet_rows;
  ModelServices services;
  // Declared last, so it is built after and destroyed before the members its callback reads:
  // mutex, handler and the bodies.
  RawHttpServer server;
};

// The body events of one run: rising counts, each with the rule's share and no status, the last
// one (all bytes present) "installing".
void expect_body_events(const std::vector<Event>& body, const std::string& model,
                        std::uint64_t base, std::uint64_t from, std::uint64_t size,
                        std::uint64_t total) {
  SCOPED_TRACE(::testing::PrintToString(body));
  // Leaves only this helper; the calling test continues.
  ASSERT_FALSE(body.empty());
  // base counts the bytes of files already finished, from the bytes this file had before its
  // request. A resume at 4000 must thus begin above 4000, and equal counts in a row fail as well.
  std::uint64_t last = base + from;
  for (const auto& e : body) {
    EXPECT_GT(e.downloaded, last);
    last = e.downloaded;
    EXPECT_EQ(e, progress(model, e.downloaded, total));
  }
  EXPECT_EQ(body.back().downloaded, base + size);
}

}  // namespace

TEST(ModelDownloadProgressRule, SharesStatusesAndMemberOrder) {
  struct Case {
    std::uint64_t downloaded, total;
    double percentage;
    const char* status;
  };
  // 9990 of 10000 reaches 99.9 by itself, 9995 and 9999 are cut down to it, and only the full
  // count gives 100. One third checks that shares are not rounded.
  const Case cases[] = {{0, 10000, 0.0, nullptr},          {5000, 10000, 50.0, nullptr},
                        {9990, 10000, 99.9, nullptr},      {9995, 10000, 99.9, nullptr},
                        {9999, 10000, 99.9, nullptr},      {10000, 10000, 100.0, "installing"},
                        {1, 3, 1.0 / 3.0 * 100.0, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.downloaded) + "/" + std::to_string(c.total));
    const auto p = model_download_progress("base", c.downloaded, c.total);
    EXPECT_EQ(p.percentage, c.percentage);
    EXPECT_EQ(p.status, c.status ? std::optional<std::string>(c.status) : std::nullopt);
    EXPECT_FALSE(p.done);
    EXPECT_EQ(p.total, c.total);
  }
  // Comparing the dumped text fixes the order of the members and the form "0.0" for a whole
  // number.
  EXPECT_EQ(serialize_model_download_progress(model_download_progress("base", 0, 10000)).dump(),
            R"({"model":"base","downloaded":0,"total":10000,"percentage":0.0,"done":false,)"
            R"("status":null})");
  ModelDownloadProgress odd;
  odd.model = "tiny";
  // JSON has no NaN, and the share must come out as null. The object is otherwise untouched, which
  // also shows its defaults: zero bytes, no total, no status.
  odd.percentage = std::nan("");
  EXPECT_EQ(serialize_model_download_progress(odd).dump(),
            R"({"model":"tiny","downloaded":0,"total":null,"percentage":null,"done":false,)"
            R"("status":null})");
}

TEST_F(ModelDownloads, FreshWhisperModelCapsTheShareUntilTheLastByte) {
  // 9995 bytes, then the last 5 once the page has seen them: one event must fall between 99.9 %
  // and the end.
  services.engine.stream.chunk_bytes = 9995;
  std::atomic<bool> seen_9995{false};
  // Runs on the emitter's side while the handler below waits on the server's side, hence the
  // atomic flag.
  on_event = [&](const nlohmann::ordered_json& payload) {
    if (payload.at("downloaded").get<std::uint64_t>() == 9995) seen_9995 = true;
  };
  set_handler([&](const RawRequest&, RawConnection& c) {
    c.write(RawHttpServer::head(200, "OK", {{"Content-Length", "10000"}}));
    c.write(std::string_view(whisper_body).substr(0, 9995));
    // The result is not checked: if the event never comes, the rest is sent anyway and the search
    // for the 9995 event further down fails.
    eventually([&] { return seen_9995.load(); });
    c.write(std::string_view(whisper_body).substr(9995));
  });
  ASSERT_EQ(whisper_download(), "success");
  EXPECT_EQ(read_file(models() / "ggml-base.bin"), whisper_body);
  EXPECT_FALSE(fs::exists(whisper_partial()));
  const auto seen = events();
  SCOPED_TRACE(::testing::PrintToString(seen));
  // At least the start at 0, the body at 9995 and 10000, the installation and the final event. The
  // body may arrive in more pieces, so this is a lower bound.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen.front(), progress("base", 0, 10000));
  // Cuts off the start event and the last two; what remains are the events of the body alone.
  expect_body_events({seen.begin() + 1, seen.end() - 2}, "base", 0, 0, 10000, 10000);
  EXPECT_NE(std::find(seen.begin(), seen.end(), progress("base", 9995, 10000)), seen.end());
  EXPECT_EQ(progress("base", 9995, 10000).percentage, 99.9);
  EXPECT_EQ(seen[seen.size() - 2], progress("base", 10000, 10000)) << "installed";
  EXPECT_EQ(seen.back(), final_event("base", 10000));
  EXPECT_FALSE(registries().is_model_download_active("base"));
}

TEST_F(ModelDownloads, PresentFilesAreVerifiedWithoutARequestOrReplacedThroughTheBackup) {
  fs::create_directories(models());
  write_file(models() / "ggml-base.bin", whisper_body);
  ASSERT_EQ(whisper_download(), "success");
  // The file is hashed where it lies, so the run reports the full count at once and has no event
  // at 0.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(events(),
            (std::vector<Event>{progress("base", 10000, 10000), final_event("base", 10000)}));

  // The pinned size with other bytes: fetched again and put in place of the old file.
  clear_events();
  // Same size, other seed: only the digest can tell this file from the pinned one.
  write_file(models() / "ggml-base.bin", model_bytes(10000, 99));
  ASSERT_EQ(whisper_download(), "success");
  // The counter runs over the whole test. The first download added nothing, so this is the request
  // of the second.
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(read_file(models() / "ggml-base.bin"), whisper_body);
  EXPECT_FALSE(fs::exists(models() / "ggml-base.bin.previous"));
  const auto seen = events();
  ASSERT_GE(seen.size(), 4u);
  // The old file's 10000 bytes do not count: the fresh download starts at 0.
  EXPECT_EQ(seen.front(), progress("base", 0, 10000));
  expect_body_events({seen.begin() + 1, seen.end() - 2}, "base", 0, 0, 10000, 10000);
  EXPECT_EQ(seen.back(), final_event("base", 10000));
}

TEST_F(ModelDownloads, ABrokenConnectionResumesAndA200ToAResumeStartsOver) {
  std::atomic<int> calls{0};
  set_handler([&](const RawRequest& r, RawConnection& c) {
    // Only the first request is cut short; the retry gets a proper range answer.
    if (calls++ == 0) {
      c.write(RawHttpServer::head(200, "OK", {{"Content-Length", "10000"}}));
      c.write(std::string_view(whisper_body).substr(0, 4000));
      return;  // closed 6000 bytes short
    }
    serve_range(whisper_body, r, c);
  });
  const std::string broken = whisper_download();
  EXPECT_NE(broken.find("Connection failed while downloading 'ggml-base.bin'"), std::string::npos)
      << broken;
  EXPECT_NE(broken.find("partial data was kept"), std::string::npos) << broken;
  // Read from disk instead of assumed to be 4000: the test only needs some bytes to be kept, and
  // the next request must continue from exactly that size.
  const auto kept = fs::file_size(whisper_partial());
  ASSERT_GT(kept, 0u);
  const auto before = events();
  ASSERT_FALSE(before.empty());
  EXPECT_FALSE(before.back().done) << "no event after a failure";
  EXPECT_FALSE(registries().is_model_download_active("base"));

  clear_events();
  ASSERT_EQ(whisper_download(), "success");
  // The offset asked for is the size of the partial file, so no kept byte is fetched twice.
  EXPECT_EQ(server.requests().back().header("Range"), "bytes=" + std::to_string(kept) + "-");
  auto seen = events();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), progress("base", kept, 10000)) << "before the request: the offset";
  expect_body_events({seen.begin() + 1, seen.end() - 2}, "base", 0, kept, 10000, 10000);
  EXPECT_EQ(seen.back(), final_event("base", 10000));

  // A server that ignores the Range: the next event drops back to 0.
  fs::remove(models() / "ggml-base.bin");
  // The installed file was removed first, since a valid one would be verified without a request.
  // This partial file holds true leading bytes, so the run does ask to resume at 6000.
  write_file(whisper_partial(), whisper_body.substr(0, 6000));
  set_handler([&](const RawRequest&, RawConnection& c) {
    c.write(RawHttpServer::head(200, "OK", {{"Content-Length", "10000"}}));
    c.write(whisper_body);
  });
  clear_events();
  ASSERT_EQ(whisper_download(), "success");
  seen = events();
  // 6000 before the request, 0 once the server starts over, at least one body event, the
  // installation and the final event.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen[0], progress("base", 6000, 10000));
  EXPECT_EQ(seen[1], progress("base", 0, 10000));
  expect_body_events({seen.begin() + 2, seen.end() - 2}, "base", 0, 0, 10000, 10000);
  EXPECT_EQ(read_file(models() / "ggml-base.bin"), whisper_body);
}

TEST_F(ModelDownloads, DuplicatesCancellationsAndStaleKeys) {
  // A stale key recorded before the run never stops it.
  registries().request_download_cancellation("base");
  ASSERT_EQ(whisper_download(), "success");
  EXPECT_FALSE(registries().is_download_cancelled("base")) << "cleared when the run started";
  // Without this the next run would find the valid file and send no request to hold.
  fs::remove(models() / "ggml-base.bin");
  clear_events();

  // The server holds the first request: a second download of the same id is refused at once and
  // sends nothing; a cancel recorded meanwhile stops the first once its body starts.
  set_handler([this](const RawRequest&, RawConnection& c) {
    c.hold();
    trickle(whisper_body, c);
  });
  const auto earlier = server.request_count();
  auto running = std::async(std::launch::async, [this] { return whisper_download(); });
  // Once the request has arrived, the first run is registered and has sent its event at 0.
  // Starting the second download earlier could let that one win the registration.
  ASSERT_TRUE(eventually([&] { return server.request_count() == earlier + 1; }));
  EXPECT_EQ(whisper_download(), "A download for 'base' is already running");
  // The single event belongs to the first run, which shows that the refused call sent none.
  EXPECT_EQ(events(), std::vector<Event>{progress("base", 0, 10000)});
  EXPECT_TRUE(registries().is_model_download_active("base"));

  // Recorded before the release, so the key is already there when the first body bytes come in;
  // the order makes the outcome independent of timing.
  registries().request_download_cancellation("base");
  server.release();
  // get() waits for the run to end, so the checks after it see the final state of disk, events and
  // registry.
  EXPECT_EQ(running.get(), "Download of 'ggml-base.bin' cancelled");
  EXPECT_EQ(events(), std::vector<Event>{progress("base", 0, 10000)}) << "nothing after it";
  EXPECT_FALSE(fs::exists(models() / "ggml-base.bin"));
  EXPECT_FALSE(fs::exists(whisper_partial())) << "a cancelled partial file is removed";
  EXPECT_FALSE(registries().is_model_download_active("base"));
  EXPECT_TRUE(registries().is_download_cancelled("base")) << "the key stays until the next run";
  EXPECT_EQ(kelo::engines::list_downloaded_models(models(), services.store).value(),
            std::vector<std::string>{});
}

TEST_F(ModelDownloads, ACancelWhileAPresentFileIsHashedLeavesItAndSendsNothing) {
  fs::create_directories(models());
  write_file(models() / "ggml-base.bin", whisper_body);
  // The hook records the key during the run itself. Recorded beforehand it would be cleared at the
  // start, and from another thread it might come too late.
  services.engine.before_cancel_check = [this](CancelPoint point) {
    if (point == CancelPoint::kInstalled) registries().request_download_cancellation("base");
  };
  EXPECT_EQ(whisper_download(), "Download of 'ggml-base.bin' cancelled");
  EXPECT_EQ(read_file(models() / "ggml-base.bin"), whisper_body);
  // Not even the full-count event of a verified file is sent, because the cancellation is noticed
  // before it.
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(registries().is_model_download_active("base"));
}

// The settings page shows a short sentence for a download that did not finish, so the engine's
// text goes to the log: one line per unfinished download, none for a finished one.
TEST_F(ModelDownloads, EveryUnfinishedDownloadLeavesOneLineInTheLog) {
  (void)kelo::testing::test_log_folder();
  auto lines_of = [](const std::string& needle) {
    return kelo::testing::count_occurrences(kelo::testing::flush_test_log(), needle);
  };
  const std::string prefix = "[Download] Model download of ";
  // Other tests in the same process may have written such lines, so the counts are compared with
  // this starting value.
  const auto before = lines_of(prefix);
  ASSERT_EQ(whisper_download(), "success");
  EXPECT_EQ(lines_of(prefix), before) << "a finished download logs no failure";

  set_handler([](const RawRequest&, RawConnection& c) {
    c.write(RawHttpServer::head(503, "Service Unavailable", {{"Content-Length", "0"}}));
  });
  fs::remove(models() / "ggml-base.bin");
  // The three cases fail at different stages: the first two get the server's 503, while "large" is
  // refused by its id before any request.
  const struct {
    std::string id;
    std::function<std::string()> run;
  } failing[] = {
      {"base", [this] { return whisper_download(); }},
      {"parakeet-v3", [this] { return parakeet_download(); }},
      {"large", [this] { return whisper_download("large"); }},
  };
  for (const auto& c : failing) {
    const std::string error = c.run();
    ASSERT_NE(error, "success") << c.id;
    // The needle ends in a newline, so the log line must stop right after the error text that the
    // caller received.
    EXPECT_EQ(lines_of("[ERROR] " + prefix + "'" + c.id + "' failed: " + error + "\n"), 1u)
        << c.id << ": " << error;
  }

  // A cancellation is no failure: one line that says so.
  set_handler(nullptr);
  fs::create_directories(models());
  write_file(models() / "ggml-base.bin", whisper_body);
  services.engine.before_cancel_check = [this](CancelPoint point) {
    if (point == CancelPoint::kInstalled) registries().request_download_cancellation("base");
  };
  ASSERT_EQ(whisper_download(), "Download of 'ggml-base.bin' cancelled");
  EXPECT_EQ(lines_of("[INFO] " + prefix + "'base' cancelled\n"), 1u);
  // Three failures and one cancellation make four; the prefix is common to both kinds of line.
  EXPECT_EQ(lines_of(prefix), before + 4) << "one line per unfinished download";
}

TEST_F(ModelDownloads, PreparationFailuresRegisterNothing) {
  EXPECT_EQ(whisper_download("large"),
            "Unsupported Whisper model 'large'. Select a model from Kelo settings.");
  EXPECT_EQ(whisper_download("punctuation"),
            "Unsupported Whisper model 'punctuation'. Select a model from Kelo settings.");
  // Replaces the folder lookup from the constructor, so even a known model id fails before
  // anything is registered.
  services.store.local_data_dir = []() -> kelo::util::Result<fs::path> {
    return kelo::util::fail("no home");
  };
  EXPECT_EQ(whisper_download(), "Failed to get app local data dir: no home");
  EXPECT_EQ(parakeet_download(), "Failed to get app local data dir: no home");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(registries().is_model_download_active("base"));
  EXPECT_FALSE(registries().is_model_download_active("parakeet-v3"));
}

TEST_F(ModelDownloads, ParakeetSetResumesAfterABreakInTheSecondFileCountingTheFirst) {
  // A reference into parakeet_rows, valid because this test does not call set_parakeet_files()
  // again.
  const std::string& decoder = parakeet_rows[1].body;
  std::atomic<bool> broken_once{false};
  set_handler([&](const RawRequest& r, RawConnection& c) {
    // The target is tested first, so only a decoder request can use up the one break; exchange
    // returns false the first time and true from then on.
    if (r.target == "/parakeet/decoder.onnx" && !broken_once.exchange(true)) {
      c.write(RawHttpServer::head(200, "OK", {{"Content-Length", "2000"}}));
      c.write(std::string_view(decoder).substr(0, 800));
      return;  // closed 1200 bytes short
    }
    for (const auto& row : parakeet_rows) {
      if (r.target == "/parakeet/" + row.label) return serve_range(row.body, r, c);
    }
  });
  const std::string broken = parakeet_download();
  EXPECT_NE(broken.find("Connection failed while downloading 'decoder.onnx'"), std::string::npos)
      << broken;
  EXPECT_EQ(read_file(parakeet() / "encoder.onnx"), parakeet_rows[0].body);
  EXPECT_FALSE(fs::exists(parakeet() / "joiner.onnx")) << "later files are not touched";
  // One request for the encoder and one for the decoder: the break ends the whole run.
  EXPECT_EQ(server.request_count(), 2u);
  const fs::path decoder_partial =
      parakeet() /
      ("decoder.onnx." + services.store.parakeet_files[1].sha256.substr(0, 16) + ".part");
  const auto kept = fs::file_size(decoder_partial);
  ASSERT_GT(kept, 0u);

  clear_events();
  ASSERT_EQ(parakeet_download(), "success");
  const auto seen = events();
  SCOPED_TRACE(::testing::PrintToString(seen));
  const std::uint64_t total = 7000;
  // The encoder is verified and skipped: one event.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], progress("parakeet-v3", 3000, total));
  // The 3000 bytes of the encoder plus the kept part of the decoder, not the kept part alone.
  EXPECT_EQ(seen[1], progress("parakeet-v3", 3000 + kept, total)) << "the decoder resumes";
  EXPECT_EQ(seen.back(), final_event("parakeet-v3", total));
  // Every event counts the finished files; the share stays below 100 until the last chunk of the
  // last file, which is followed by the installation's event and the final one.
  for (std::size_t i = 0; i + 3 < seen.size(); ++i) {
    EXPECT_EQ(seen[i], progress("parakeet-v3", seen[i].downloaded, total)) << i;
    EXPECT_LT(*seen[i].percentage, 100.0) << i;
  }
  // These two events are equal: the first comes from the last chunk of tokens.txt, the second from
  // its installation.
  EXPECT_EQ(seen[seen.size() - 3], progress("parakeet-v3", total, total));
  EXPECT_EQ(seen[seen.size() - 2], progress("parakeet-v3", total, total));
  for (const auto& row : parakeet_rows) {
    EXPECT_EQ(read_file(parakeet() / row.label), row.body) << row.label;
  }
  // Requests 0 and 1 belong to the broken run. Number 2 is already the decoder, so the encoder was
  // not requested again.
  EXPECT_EQ(server.requests()[2].header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_FALSE(registries().is_model_download_active("parakeet-v3"));
}

TEST_F(ModelDownloads, AParakeetResumeAnsweredWithTheWholeFileDropsBackToTheFinishedFiles) {
  fs::create_directories(parakeet());
  write_file(parakeet() / "encoder.onnx", parakeet_rows[0].body);
  const fs::path decoder_partial =
      parakeet() /
      ("decoder.onnx." + services.store.parakeet_files[1].sha256.substr(0, 16) + ".part");
  // With 800 bytes of the decoder on disk the run starts at 3000 + 800 = 3800 and must fall back
  // to 3000, not to 0, when the full answer arrives.
  write_file(decoder_partial, parakeet_rows[1].body.substr(0, 800));
  set_handler([this](const RawRequest& r, RawConnection& c) {
    for (const auto& row : parakeet_rows) {
      if (r.target != "/parakeet/" + row.label) continue;
      // Range or not, the whole file.
      c.write(
          RawHttpServer::head(200, "OK", {{"Content-Length", std::to_string(row.body.size())}}));
      c.write(row.body);
    }
  });
  ASSERT_EQ(parakeet_download(), "success");
  // The first request is for the decoder, as the encoder on disk only needed hashing.
  EXPECT_EQ(server.requests().front().header("Range"), "bytes=800-");
  const auto seen = events();
  SCOPED_TRACE(::testing::PrintToString(seen));
  const std::uint64_t total = 7000;
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], progress("parakeet-v3", 3000, total)) << "the encoder, verified";
  EXPECT_EQ(seen[1], progress("parakeet-v3", 3800, total)) << "before the resumed request";
  EXPECT_EQ(seen[2], progress("parakeet-v3", 3000, total)) << "the decoder starts over";
  EXPECT_EQ(seen.back(), final_event("parakeet-v3", total));
  for (const auto& row : parakeet_rows) {
    EXPECT_EQ(read_file(parakeet() / row.label), row.body) << row.label;
  }
}

TEST_F(ModelDownloads, ACancelledParakeetSetKeepsTheFilesAlreadyInstalled) {
  // The decoder is enlarged to 200000 bytes: trickle() then needs 3125 writes and over 15 seconds,
  // so the cancellation arrives long before the end.
  set_parakeet_files({{"encoder.onnx", model_bytes(3000, 2)},
                      {"decoder.onnx", model_bytes(200000, 3)},
                      {"joiner.onnx", model_bytes(1500, 4)},
                      {"tokens.txt", model_bytes(500, 5)}});
  set_handler([this](const RawRequest& r, RawConnection& c) {
    if (r.target == "/parakeet/decoder.onnx") return trickle(parakeet_rows[1].body, c);
    for (const auto& row : parakeet_rows) {
      if (r.target == "/parakeet/" + row.label) return serve_range(row.body, r, c);
    }
  });
  on_event = [this](const nlohmann::ordered_json& payload) {
    // The encoder's events reach exactly 3000, so the first count above it is the decoder's. This
    // runs under the fixture's mutex and therefore touches only the registries.
    if (payload.at("downloaded").get<std::uint64_t>() > 3000) {
      registries().request_download_cancellation("parakeet-v3");
    }
  };
  EXPECT_EQ(parakeet_download(), "Download of 'decoder.onnx' cancelled");
  EXPECT_EQ(read_file(parakeet() / "encoder.onnx"), parakeet_rows[0].body);
  EXPECT_FALSE(fs::exists(parakeet() / "decoder.onnx"));
  EXPECT_FALSE(events().back().done);
  EXPECT_FALSE(registries().is_model_download_active("parakeet-v3"));
}

TEST_F(ModelDownloads, ACompleteRealSizedParakeetSetIsReHashedWithTheRealShares) {
  // Sparse zero files of the real sizes, pinned by their digests.
  const auto& real = kelo::engines::PARAKEET_V3_FILES();
  ASSERT_EQ(real.size(), 4u);
  std::uint64_t sum = 0;
  services.store.parakeet_files.clear();
  fs::create_directories(parakeet());
  std::string zeros(1 << 20, '\0');
  for (const auto& row : real) {
    sum += row.size;
    write_file(parakeet() / row.label, "");
    // Extending an empty file fills it with zeros, which file systems with sparse files do not
    // store. The set thus takes little space although it counts about 670 MB.
    fs::resize_file(parakeet() / row.label, row.size);
    auto digest = kelo::util::Sha256::create().value();
    // Hashes the same zeros from memory in pieces of 1 MiB, the last one shorter, and so gets the
    // digest without reading the file back.
    for (std::uint64_t left = row.size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
      digest.update(zeros.data(), n);
      left -= n;
    }
    // Real labels and sizes, but the digest of the zeros, so that the files above pass
    // verification.
    services.store.parakeet_files.push_back(
        {row.label, server.url("/" + row.label), digest.finish_hex(), row.size});
  }
  EXPECT_EQ(sum, kelo::engines::PARAKEET_V3_TOTAL_BYTES);
  services.parakeet_total = kelo::engines::PARAKEET_V3_TOTAL_BYTES;

  ASSERT_EQ(parakeet_download(), "success");
  EXPECT_EQ(server.request_count(), 0u);
  const std::uint64_t total = 670478772;
  // One event per verified file with the running sum, then the final one. The third sum is
  // 670384833, a share of about 99.986 that the cap turns into 99.9; only the last 93939 bytes
  // lead to 100.
  const std::vector<Event> expected = {
      progress("parakeet-v3", 652184281, total),
      progress("parakeet-v3", 652184281 + 11845275, total),
      progress("parakeet-v3", 652184281 + 11845275 + 6355277, total),
      progress("parakeet-v3", total, total),
      final_event("parakeet-v3", total),
  };
  EXPECT_EQ(events(), expected);
  std::vector<std::string> raw;
  {
    std::lock_guard lock(mutex);
    raw = raw_events;
  }
  ASSERT_EQ(raw.size(), 5u);
  EXPECT_NE(raw[0].find(R"("percentage":97.27)"), std::string::npos) << raw[0];
  EXPECT_NE(raw[1].find(R"("percentage":99.038)"), std::string::npos) << raw[1];
  // The comma directly after 99.9 rules out further digits, which a check for the beginning alone
  // would let through.
  EXPECT_NE(raw[2].find(R"("percentage":99.9,)"), std::string::npos) << raw[2];
  EXPECT_EQ(raw[3], R"({"model":"parakeet-v3","downloaded":670478772,"total":670478772,)"
                    R"("percentage":100.0,"done":false,"status":"installing"})");
  EXPECT_EQ(raw[4], R"({"model":"parakeet-v3","downloaded":670478772,"total":670478772,)"
                    R"("percentage":100.0,"done":true,"status":"done"})");
}
