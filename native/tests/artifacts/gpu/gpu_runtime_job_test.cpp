// The download and install job against a loopback file server: archives made at test time, an
// injected table with their digests, a faked driver and NVIDIA libraries, engine operations that
// record what they see. Each case checks the answer, the progress events, the folders left behind
// and the order of the engine operations.
#include "artifacts/gpu/gpu_runtime_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "artifacts/artifact_state.h"
#include "artifacts/gpu/gpu_runtime_actions.h"
#include "net/http_client.h"
#include "support/log_capture.h"
#include "support/raw_http_server.h"
#include "support/sha256_of.h"
#include "support/temp_dir.h"
#include "support/test_archive.h"

using namespace std::chrono_literals;
using namespace kelo::artifacts;
using kelo::testing::ArchiveItem;
using kelo::testing::ArchiveKind;
using kelo::testing::RawConnection;
using kelo::testing::RawHttpServer;
using kelo::testing::RawRequest;
using kelo::testing::read_file;
using kelo::testing::TempDir;
using kelo::testing::sha256_of;
using kelo::testing::write_file;
using kelo::testing::write_test_archive;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Incompressible filler, so the archives have a size worth counting.
std::string noise(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // The generator below would stay at zero forever if it began there, hence the added one.
  // Unsigned overflow wraps, and the same seed gives the same bytes on each run.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Answers like a file server that supports resuming: the whole body without a Range header, the
// rest of it with one. Just the open-ended form "bytes=N-" is understood.
void serve_range(const std::string& body, const RawRequest& r, RawConnection& c) {
  const auto range = r.header("Range");
  // Six characters are the length of "bytes=". From "bytes=400-" this leaves "400-", and stoul
  // stops at the dash and returns 400.
  const std::size_t from = range ? std::stoul(range->substr(6)) : 0;
  if (!range) {
    c.write(RawHttpServer::head(200, "OK", {{"Content-Length", std::to_string(body.size())}}));
  } else {
    // The end of Content-Range is inclusive. For a body of 1000 bytes resumed at 400 the header
    // reads "bytes 400-999/1000" and the length is 600.
    c.write(RawHttpServer::head(
        206, "Partial Content",
        {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                               "/" + std::to_string(body.size())},
         {"Content-Length", std::to_string(body.size() - from)}}));
  }
  c.write(body.substr(from));
}

// Holds a complete environment for the job: table, server, driver folder and recording hooks. A
// test changes one piece of it, calls run() and compares the recorded events and engine calls.
class GpuJob : public ::testing::Test {
 protected:
  GpuJob()
      : runtime(std::make_shared<kelo::util::Runtime>()),
        app(runtime),
        server([this](const RawRequest& r, RawConnection& c) { serve(r, c); }) {
    (void)kelo::testing::test_log_folder();
    app.manage(artifact_state);
    app.manage(engine_state);
    app.events().listen(std::string(kGpuProgressEvent), [this](const json& payload) {
      std::lock_guard lock(mutex);
      events.push_back(payload);
      // Called with the mutex held, on the thread that emits the event. A handler must therefore
      // not call events_seen() or anything else that takes this mutex, because std::mutex cannot
      // be locked twice by one thread.
      if (on_event) on_event(payload);
    });

    // Two engine archives (the sherpa layout and a plain one) and three NVIDIA archives.
    add_row("Engine runtime", "engine.tar.bz2", ArchiveKind::TarBzip2,
            {ArchiveItem::file("release/bin/engine", "new engine " + noise(40000, 1)),
             ArchiveItem::file("release/lib/libengine.so.3", noise(30000, 2))},
            {"engine", "libengine.so"}, ArchiveLayout::kSherpaRelease, false);
    add_row("Helper runtime", "helper.zip", ArchiveKind::Zip,
            {ArchiveItem::file("helper/libhelper.so", noise(30000, 3))}, {"libhelper.so"},
            ArchiveLayout::kRuntimeArchive, false);
    // The wanted name is shorter than the file in the archive: libnva.so.11.2 is delivered as
    // libnva.so.11. With 300000 bytes of filler this is the largest archive, and the cancel and
    // stall tests interrupt the job inside it.
    add_row("NVIDIA cuBLAS runtime", "nvidia-cublas.tar.xz", ArchiveKind::TarXz,
            {ArchiveItem::file("cublas/lib/libnva.so.11.2", noise(300000, 4))}, {"libnva.so.11"},
            ArchiveLayout::kRuntimeArchive, true);
    add_row("NVIDIA cuFFT runtime", "nvidia-cufft.tar.xz", ArchiveKind::TarXz,
            {ArchiveItem::file("cufft/lib/libnvb.so.10", noise(30000, 5))}, {"libnvb.so.10"},
            ArchiveLayout::kRuntimeArchive, true);
    add_row("NVIDIA cuDNN runtime", "nvidia-cudnn.tar.xz", ArchiveKind::TarXz,
            {ArchiveItem::file("cudnn/lib/libnvc.so.8", noise(30000, 6))}, {"libnvc.so.8"},
            ArchiveLayout::kRuntimeArchive, true);

    fs::create_directories(driver);
    // An ordinary file is enough here, as the job looks for the driver by name on the search path.
    write_file(driver / "libcuda.so.1", "driver");
    fs::create_directories(system_libraries);
    search = {driver};

    // This is a copy. A test that changes rows afterwards has to assign it to config.artifacts
    // again.
    config.artifacts = rows;
    // The local folder is not created here, so a test can tell from its absence that a refused
    // download wrote nothing.
    config.local_data_dir = [this]() -> kelo::util::Result<fs::path> { return local; };
    // Reads search at the time of the call, so a test may change the search path after the fixture
    // is built.
    config.library_search = [this] { return search; };
    config.build_client = [] { return kelo::net::HttpClient::build({}); };
    config.stall_timeout = 10s;
    config.engines = [this](kelo::core::AppHandle&) { return recording_hooks(); };
    // Records the wait and returns at once, so retries of the background clean-up do not slow the
    // tests. It takes the mutex because the clean-up runs on a thread of its own.
    config.cleanup.sleep = [this](std::chrono::milliseconds wait) {
      std::lock_guard lock(mutex);
      cleanup_waits.push_back(wait);
    };
  }

  void add_row(const std::string& label, const std::string& file, ArchiveKind kind,
               const std::vector<ArchiveItem>& items, std::vector<std::string> wanted,
               ArchiveLayout layout, bool nvidia) {
    // The size and digest are taken from the finished archive, and the server sends those same
    // bytes. The row is thus a valid pin without fixed values in the test.
    write_test_archive(dir / file, kind, items);
    const std::string body = read_file(dir / file);
    bodies[file] = body;
    rows.push_back(GpuRuntimeArtifact{label, server.url("/" + file), sha256_of(body), file,
                                      body.size(), std::move(wanted), layout, nvidia});
  }

  void serve(const RawRequest& r, RawConnection& c) {
    // Drops the leading slash: "/helper.zip" becomes the key "helper.zip". A request for a name
    // without a body makes at() throw.
    const std::string file = r.target.substr(1);
    const std::string& body = bodies.at(file);
    // The exchange runs just for the chosen file, because && stops at a different name. The first
    // request for that file stalls and later ones are served normally, which lets a second attempt
    // resume.
    if (stall_file == file && !std::exchange(stalled, true)) {
      // Announces the full length but sends half and keeps the connection open. The client sees
      // silence rather than an early end, so its stall timeout has to act.
      c.write(RawHttpServer::head(200, "OK", {{"Content-Length", std::to_string(body.size())}}));
      c.write(body.substr(0, body.size() / 2));
      c.hold();
      return;
    }
    serve_range(body, r, c);
  }

  // The seven libraries on the search: the driver's folder plus a system folder.
  void provide_system_runtime() {
    for (const auto* name : {"libnva.so.11", "libnvb.so.10", "libnvc.so.8"}) {
      write_file(system_libraries / name, "system");
    }
    search = {driver, system_libraries};
  }

  kelo::artifacts::GpuEngineHooks recording_hooks() {
    GpuEngineHooks hooks;
    // The inner lambda keeps its own copy of the text, since it is called long after this function
    // has returned.
    auto note = [this](const std::string& what) { return [this, what] { record(what); }; };
    hooks.stop_parakeet_watchdog = note("stop watchdog");
    hooks.stop_parakeet_server = note("stop parakeet");
    hooks.stop_whisper_server = note("stop whisper");
    hooks.load_settings = [this]() -> kelo::util::Result<kelo::settings::Settings> {
      record("load settings");
      return kelo::settings::Settings{};
    };
    hooks.sync_parakeet = [this](const kelo::settings::Settings&) { record("sync parakeet"); };
    hooks.sync_whisper = [this](const kelo::settings::Settings&) { record("sync whisper"); };
    return hooks;
  }

  // What an engine operation saw: whether starts were held back and which runtime was installed.
  void record(const std::string& what) {
    const fs::path engine = gpu_dir() / "bin" / "engine";
    std::string runtime_seen = "none";
    // The archive's engine file begins with "new engine" and the tests write "old engine"
    // beforehand, so the prefix tells which runtime is in place.
    if (fs::exists(engine)) runtime_seen = read_file(engine).rfind("new", 0) == 0 ? "new" : "old";
    std::lock_guard lock(mutex);
    // Gives entries such as "stop parakeet held old": the operation, whether starts were held
    // back, and the runtime found at that moment.
    engine_calls.push_back(what + (engine_state->gpu_runtime_changes.load() > 0 ? " held" : "") +
                           " " + runtime_seen);
  }

  kelo::util::Status run(bool accepted = true) {
    {
      // Clears what an earlier run recorded, so the checks after a second run see just its own
      // events and calls. The recorded clean-up waits are left as they are.
      std::lock_guard lock(mutex);
      events.clear();
      engine_calls.clear();
    }
    return download_gpu_runtime(app, "cuda", accepted, config);
  }

  fs::path gpu_dir() const { return local / "binaries" / "cuda"; }
  // The archives lie beside the runtime folder, not inside it, so they do not depend on what
  // happens to that folder.
  fs::path archives() const { return local / "binaries" / "cuda-archives"; }

  // Folders under binaries, sorted, staging names reduced to their prefix.
  std::vector<std::string> binaries_listing() const {
    std::vector<std::string> names;
    if (!fs::exists(local / "binaries")) return names;
    for (const auto& e : fs::directory_iterator(local / "binaries")) {
      std::string name = e.path().filename();
      // The rest of a staging name differs between attempts and could not be compared with a fixed
      // list.
      if (name.rfind(".cuda.install-", 0) == 0) name = ".cuda.install-*";
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The background clean-up removes a failed attempt's staging folder a little later.
  std::vector<std::string> settled_listing(std::size_t expected) const {
    auto names = binaries_listing();
    // Polls for up to 1000 times 10 ms, about ten seconds. Only the number of entries ends the
    // wait early. After a timeout the last listing is returned, and the caller's comparison
    // reports the difference.
    for (int i = 0; i < 1000 && names.size() != expected; ++i) {
      std::this_thread::sleep_for(10ms);
      names = binaries_listing();
    }
    return names;
  }

  // Adds up count rows from first on. With the fixture's table, (0, 2) covers the two engine
  // archives and (0, 5) all five, while rows[2] is the cuBLAS archive.
  std::uint64_t size_of_rows(std::size_t first, std::size_t count) const {
    std::uint64_t total = 0;
    for (std::size_t i = first; i < first + count; ++i) total += rows[i].size;
    return total;
  }

  std::vector<json> events_seen() {
    std::lock_guard lock(mutex);
    return events;
  }

  // Downloaded counts never fall, stay below the total before "installing", percentages stay
  // below 100 until then; ends with "installing" then "done" (or nothing after a failure).
  void expect_event_sequence(const std::vector<json>& seen, std::uint64_t total, bool success) {
    ASSERT_FALSE(seen.empty());
    std::uint64_t last = 0;
    // A successful run ends with "installing" and "done", which have their own checks below. Of 20
    // events the loop then covers 18; after a failure it covers every event.
    std::size_t chunk_events = seen.size() - (success ? 2 : 0);
    for (std::size_t i = 0; i < chunk_events; ++i) {
      const json& e = seen[i];
      SCOPED_TRACE(e.dump());
      EXPECT_EQ(e["provider"], "cuda");
      EXPECT_EQ(e["total"], total);
      EXPECT_FALSE(e["done"].get<bool>());
      EXPECT_TRUE(e["status"].is_null());
      // Equal counts are allowed: an archive starts at the sum that the one before it ended with.
      EXPECT_GE(e["downloaded"].get<std::uint64_t>(), last);
      last = e["downloaded"].get<std::uint64_t>();
      EXPECT_LE(e["percentage"].get<double>(), 99.9);
    }
    if (!success) return;
    // The last download event must reach the full total before the installation is announced.
    EXPECT_EQ(last, total);
    // The text form is compared because it is stricter than the JSON values: 100 and 100.0 are
    // equal as numbers but print differently. Parsing the expected text first puts its keys in the
    // same order as the event's.
    EXPECT_EQ(seen[seen.size() - 2].dump(),
              json::parse(R"({"provider":"cuda","downloaded":)" + std::to_string(total) +
                          R"(,"total":)" + std::to_string(total) +
                          R"(,"percentage":100.0,"done":false,"status":"installing"})")
                  .dump());
    EXPECT_EQ(seen.back()["status"], "done");
    EXPECT_TRUE(seen.back()["done"].get<bool>());
    EXPECT_EQ(seen.back()["percentage"].get<double>(), 100.0);
  }

  // The engine operations of one installation: stops with starts held, then syncs without.
  static std::vector<std::string> install_calls(const std::string& before,
                                                const std::string& after) {
    // The syncs carry no "held", so the hold must be gone before the engines start again, or their
    // start would be refused. With "old" and "new" the list runs from "stop watchdog held old" to
    // "sync whisper new".
    return {"stop watchdog held " + before, "stop parakeet held " + before,
            "stop whisper held " + before,  "load settings " + after,
            "sync parakeet " + after,       "sync whisper " + after};
  }

  // Has to be declared before local, driver and system_libraries, whose initial values are built
  // from it.
  TempDir dir;
  std::shared_ptr<kelo::util::Runtime> runtime;
  kelo::core::AppHandle app;
  std::shared_ptr<ArtifactState> artifact_state = std::make_shared<ArtifactState>();
  std::shared_ptr<kelo::engines::EngineState> engine_state =
      std::make_shared<kelo::engines::EngineState>();
  std::map<std::string, std::string> bodies;
  std::string stall_file;
  bool stalled = false;
  // Stands after bodies, stall_file and stalled, which its handler reads. Members are built in
  // this order and destroyed in reverse, so those three exist for the server's whole life.
  RawHttpServer server;
  std::vector<GpuRuntimeArtifact> rows;
  fs::path local = dir / "local";
  fs::path driver = dir / "driver";
  fs::path system_libraries = dir / "system";
  std::vector<fs::path> search;
  GpuRuntimeConfig config;

  // Guards events, engine_calls and cleanup_waits, which callbacks may fill from other threads.
  std::mutex mutex;
  std::vector<json> events;
  std::function<void(const json&)> on_event;
  std::vector<std::string> engine_calls;
  std::vector<std::chrono::milliseconds> cleanup_waits;
};

TEST_F(GpuJob, FiveArchivesWithoutTheSystemRuntime) {
  ASSERT_TRUE(run(true)) << "first run";
  const std::uint64_t total = size_of_rows(0, 5);
  expect_event_sequence(events_seen(), total, true);
  EXPECT_EQ(engine_calls, install_calls("none", "new"));
  // After a success neither the downloaded archives nor a staging folder remain beside the
  // runtime.
  EXPECT_EQ(binaries_listing(), std::vector<std::string>{"cuda"});
  std::vector<std::string> installed;
  for (const auto& e : fs::directory_iterator(gpu_dir() / "bin")) {
    installed.push_back(e.path().filename());
    // The files must come out with mode 0755 whatever the archive says, libraries included.
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms(0755));
  }
  std::sort(installed.begin(), installed.end());
  EXPECT_EQ(installed, (std::vector<std::string>{"engine", "libengine.so", "libhelper.so",
                                                 "libnva.so.11", "libnvb.so.10", "libnvc.so.8"}));
  // One request per archive: nothing is fetched twice, and no extra request asks for a size.
  EXPECT_EQ(server.request_count(), 5u);
  EXPECT_TRUE(check_gpu_downloaded("cuda", config).value());
  EXPECT_EQ(engine_state->gpu_runtime_changes.load(), 0u);
  EXPECT_FALSE(artifact_state->gpu_download_registry.lookup("cuda").has_value());
  EXPECT_TRUE(cleanup_waits.empty());
}

TEST_F(GpuJob, TwoArchivesWithTheSystemRuntimeNeedNoConsentAndReplaceTheOldRuntime) {
  provide_system_runtime();
  fs::create_directories(gpu_dir() / "bin");
  write_file(gpu_dir() / "bin" / "engine", "old engine");
  // NVIDIA archives of an earlier attempt are neither used nor kept.
  fs::create_directories(archives());
  write_file(archives() / "nvidia-cudnn.tar.xz", "left over");

  // Consent is refused here and the run still succeeds, because no NVIDIA archive has to be
  // downloaded.
  ASSERT_TRUE(run(false));
  // Just the two engine archives count, so the progress total leaves out the libraries that the
  // system provides.
  const std::uint64_t total = size_of_rows(0, 2);
  expect_event_sequence(events_seen(), total, true);
  EXPECT_EQ(engine_calls, install_calls("old", "new"));
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(binaries_listing(), std::vector<std::string>{"cuda"});
  // The system's copy is used from where it lies and is not copied into the runtime folder.
  EXPECT_FALSE(fs::exists(gpu_dir() / "bin" / "libnva.so.11"));
  EXPECT_EQ(describe_cuda_runtime_source(gpu_dir() / "bin", search,
                                         gpu_runtime_files_of(config.artifacts)),
            "System NVIDIA runtime (library search path)");
  EXPECT_NE(kelo::testing::flush_test_log().find(
                "All required NVIDIA CUDA/cuDNN libraries were found on the library search path; "
                "reusing the system runtime"),
            std::string::npos);
}

TEST_F(GpuJob, RefusalsTouchNothing) {
  struct Case {
    std::string name;
    std::string provider;
    bool accepted;
    bool driver;
    // True when another attempt already holds the registry entry for cuda.
    bool registered;
    std::string error;
    // A pin the last archive of the table is given, after four good ones.
    std::optional<std::pair<std::uint64_t, std::string>> last_pin = std::nullopt;
  };
  const Case cases[] = {
      {"directml", "directml", true, true, false,
       "DirectML is not available on Linux; use CUDA or CPU"},
      {"upper case", "CUDA", true, true, false, "Invalid provider"},
      {"cpu", "cpu", true, true, false, "Invalid provider"},
      {"no driver", "cuda", true, false, false, "NVIDIA driver not found (libcuda.so.1)"},
      {"no consent", "cuda", false, true, false,
       "NVIDIA license terms must be accepted before downloading CUDA"},
      {"running", "cuda", true, true, true, "Download already in progress"},
      {"last archive without a size", "cuda", true, true, false,
       "Pinned size for 'NVIDIA cuDNN runtime' is zero",
       std::pair<std::uint64_t, std::string>{0, ""}},
      {"last archive with a short digest", "cuda", true, true, false,
       "Pinned SHA-256 for 'NVIDIA cuDNN runtime' is invalid",
       std::pair<std::uint64_t, std::string>{1000, "abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The system folder is empty in this test, so searching it alone means that no driver is
    // found.
    search = c.driver ? std::vector<fs::path>{driver} : std::vector<fs::path>{system_libraries};
    std::optional<GpuDownloadRegistration> other =
        c.registered ? artifact_state->gpu_download_registry.try_register(
                           "cuda", GpuRegistryUse::kDownload, &artifact_state->download_registries)
                     : std::nullopt;
    // The running attempt already has a cancellation request. The refused attempt must not clear
    // it on its way out.
    if (c.registered) artifact_state->download_registries.request_download_cancellation("gpu-cuda");
    // Starts again from the good table, so a pin changed in one case does not reach the next.
    config.artifacts = rows;
    if (c.last_pin) {
      config.artifacts.back().size = c.last_pin->first;
      config.artifacts.back().sha256 = c.last_pin->second;
    }
    const auto result = download_gpu_runtime(app, c.provider, c.accepted, config);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // No folder and no request, even where four good rows come before the bad one: the whole table
    // is checked before the first download starts.
    EXPECT_FALSE(fs::exists(local));
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(events_seen().empty());
    EXPECT_NE(kelo::testing::flush_test_log().find("CUDA download/install failed: " + c.error),
              std::string::npos);
    if (c.registered) {
      // The running attempt keeps its entry and its cancellation.
      EXPECT_EQ(artifact_state->gpu_download_registry.lookup("cuda"), GpuRegistryUse::kDownload);
      EXPECT_TRUE(artifact_state->download_registries.is_download_cancelled("gpu-cuda"));
      // Ending the running attempt is what clears its request, as the next line checks.
      other.reset();
      EXPECT_FALSE(artifact_state->download_registries.is_download_cancelled("gpu-cuda"));
    }
    EXPECT_FALSE(artifact_state->gpu_download_registry.lookup("cuda").has_value());
  }
}

TEST_F(GpuJob, CancelInTheThirdArchiveThenResume) {
  const std::uint64_t before_third = size_of_rows(0, 2);
  on_event = [&](const json& e) {
    // The comparison is strict because the third archive may first report exactly this sum. The
    // cancel comes with its first counted bytes, when part of the file has been received.
    if (e["downloaded"].get<std::uint64_t>() > before_third && !e["status"].is_string()) {
      EXPECT_TRUE(cancel_gpu_download(app, "cuda"));
      EXPECT_TRUE(cancel_gpu_download(app, "cuda")) << "a second cancel also succeeds";
    }
  };
  const auto first = run(true);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Download of 'NVIDIA cuBLAS runtime' cancelled");
  expect_event_sequence(events_seen(), size_of_rows(0, 5), false);
  EXPECT_TRUE(engine_calls.empty()) << "nothing was installed";
  // Complete archives survive the cancel byte for byte, so the next run can use them again.
  EXPECT_EQ(read_file(archives() / "engine.tar.bz2"), bodies["engine.tar.bz2"]);
  EXPECT_EQ(read_file(archives() / "helper.zip"), bodies["helper.zip"]);
  EXPECT_EQ(settled_listing(2), (std::vector<std::string>{"cuda", "cuda-archives"}))
      << "the partial cuBLAS file is gone, the staging folder too";
  std::vector<std::string> archived;
  for (const auto& e : fs::directory_iterator(archives())) archived.push_back(e.path().filename());
  std::sort(archived.begin(), archived.end());
  EXPECT_EQ(archived, (std::vector<std::string>{"engine.tar.bz2", "helper.zip"}));
  // The request ends with the attempt. Were it kept, the second run below would be cancelled as
  // well.
  EXPECT_FALSE(artifact_state->download_registries.is_download_cancelled("gpu-cuda"));
  EXPECT_EQ(cancel_gpu_download(app, "cuda").error(),
            "No active GPU download for 'cuda' to cancel");

  // The handler would cancel the second run too.
  on_event = nullptr;
  const std::size_t requests_before = server.request_count();
  ASSERT_TRUE(run(true));
  const auto seen = events_seen();
  // The two complete archives are verified without a request: one event each, at their full size.
  ASSERT_GE(seen.size(), 3u);
  // Downloaded counts are sums over all archives: the first event shows the first archive's size,
  // and the second shows both together.
  EXPECT_EQ(seen[0]["downloaded"], rows[0].size);
  EXPECT_EQ(seen[1]["downloaded"], before_third);
  EXPECT_EQ(seen[2]["downloaded"], before_third) << "the third starts from its beginning";
  expect_event_sequence(seen, size_of_rows(0, 5), true);
  const auto requests = server.requests();
  // The three NVIDIA archives are requested; the two engine archives come from disk.
  ASSERT_EQ(requests.size(), requests_before + 3);
  EXPECT_EQ(requests[requests_before].target, "/nvidia-cublas.tar.xz");
  // A cancel discards the partial file, so this download starts from the first byte, unlike after
  // a stall.
  EXPECT_FALSE(requests[requests_before].header("Range").has_value());
  EXPECT_EQ(binaries_listing(), std::vector<std::string>{"cuda"});
}

TEST_F(GpuJob, StallInTheThirdArchiveThenResume) {
  // Keeps the test short, and the number appears in the expected message.
  config.stall_timeout = 1s;
  stall_file = "nvidia-cublas.tar.xz";
  const auto first = run(true);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(),
            "Download of 'NVIDIA cuBLAS runtime' stalled for more than 1 seconds; partial data was "
            "kept");
  server.release();
  // The server sent size / 2 bytes before it went silent, with the same rounding. A file of 300401
  // bytes would resume at 150200.
  const std::uint64_t half = rows[2].size / 2;
  EXPECT_TRUE(engine_calls.empty());
  // The staging folder is removed by the background clean-up.
  EXPECT_EQ(settled_listing(2), (std::vector<std::string>{"cuda", "cuda-archives"}));

  ASSERT_TRUE(run(true));
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, "/nvidia-cudnn.tar.xz");
  bool resumed = false;
  for (const auto& r : requests) {
    // The header must name exactly the bytes that were kept: a smaller offset would fetch data
    // twice and a larger one would leave a gap.
    if (r.target == "/nvidia-cublas.tar.xz" &&
        r.header("Range") == "bytes=" + std::to_string(half) + "-") {
      resumed = true;
    }
  }
  EXPECT_TRUE(resumed);
  // The bytes kept from the stalled attempt count as downloaded, so the second run still ends at
  // the full total.
  expect_event_sequence(events_seen(), size_of_rows(0, 5), true);
}

TEST_F(GpuJob, FailedInstallationKeepsTheOldRuntimeAndStillStartsTheEngine) {
  fs::create_directories(gpu_dir() / "bin");
  write_file(gpu_dir() / "bin" / "engine", "old engine");
  // A verified archive that lacks a wanted file: the installation fails after the stops.
  rows[1].files.push_back("libmissing.so");
  config.artifacts = rows;
  const auto result = run(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Verified runtime archive is missing required files: libmissing.so");
  // The engines were stopped before the failure, so they have to be started again. Both halves of
  // the list see the old runtime, which shows that it was in place throughout.
  EXPECT_EQ(engine_calls, install_calls("old", "old"));
  EXPECT_EQ(read_file(gpu_dir() / "bin" / "engine"), "old engine");
  const auto seen = events_seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["status"], "installing") << "no event after installing on a failure";
  EXPECT_EQ(engine_state->gpu_runtime_changes.load(), 0u);
  // The verified archives stay for the next attempt.
  EXPECT_TRUE(fs::exists(archives() / "nvidia-cudnn.tar.xz"));
}

// Covers the gap between the last downloaded byte and the installation. A cancel that arrives
// there must still prevent the engine stops and leave no bin folder.
TEST_F(GpuJob, CancelAfterTheLastArchiveInstallsNothing) {
  const std::uint64_t total = size_of_rows(0, 5);
  on_event = [&](const json& e) {
    // The full-size report of the last archive comes before the final cancellation check.
    if (e["downloaded"].get<std::uint64_t>() == total && e["status"].is_null()) {
      (void)cancel_gpu_download(app, "cuda");
    }
  };
  const auto result = run(true);
  ASSERT_FALSE(result);
  // Just the word is checked, so the test does not depend on which step notices the cancel.
  EXPECT_NE(result.error().find("cancelled"), std::string::npos) << result.error();
  EXPECT_TRUE(engine_calls.empty());
  EXPECT_FALSE(fs::exists(gpu_dir() / "bin"));
}

}  // namespace
