// The application update on loopback: a 100 MB package downloaded into the private updates folder,
// hashed with BLAKE2b-512 while written and its minisign signature checked (up to the point where
// the installer would start), against `curl -o` of the same package from the same server followed
// by `minisign -V` of the file, in the same run (ratio = kelo time / (curl + minisign) time).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "artifacts/updater/updater.h"
#include "platform/process.h"
#include "support/minisign_kit.h"
#include "support/raw_http_server.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kelo::testing::RawConnection;
using kelo::testing::RawHttpServer;
using kelo::testing::RawRequest;

// A multiple of 8, so the fill loop in Fixture, which writes 12,500,000 values of 8 bytes, leaves
// no tail of zeros.
constexpr std::size_t kPackageBytes = 100 * 1000 * 1000;
constexpr std::size_t kPiece = 1 << 20;

// The server is declared last because its handler reads body: members are destroyed in reverse
// order, so the server goes before the bytes it sends. It is also built before the constructor
// body fills body, so no request may come until the constructor has returned.
struct Fixture {
  fs::path dir;
  std::string body;
  kelo::testing::MinisignKit kit;
  std::string signature_file;
  RawHttpServer server;

  Fixture() : server([this](const RawRequest& r, RawConnection& c) { serve(r, c); }) {
    // mkdtemp replaces the XXXXXX in place, hence the writable string rather than a literal.
    std::string pattern = (fs::temp_directory_path() / "kelo-bench-update-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    body.resize(kPackageBytes);
    // The fixed seed gives the same package bytes in every run of the program.
    std::mt19937_64 random(11);
    for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
      const auto value = random();
      std::memcpy(&body[i], &value, 8);
    }
    kelo::testing::write_file(dir / "package.sh", body);
    signature_file = kit.signature_file(dir / "package.sh", "kelo-update 2.0.0 linux-x86_64");
    // For minisign's -x; the updater gets the same signature text base64-encoded in its offer, so
    // both sides check one signature.
    kelo::testing::write_file(dir / "package.sh.minisig", signature_file);
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Answers any path with the package, in 96 writes: 95 of 1 MiB and a last one of 385,280 bytes,
  // where substr clamps the length. A failed write ends the answer early.
  void serve(const RawRequest&, RawConnection& c) {
    c.write(RawHttpServer::head(200, "OK", {{"Content-Length", std::to_string(body.size())}}));
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
      if (!c.write(std::string_view(body).substr(at, kPiece))) return;
    }
  }
};

// Built on the first call and then shared, so both sides fetch the same bytes from the same
// server.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Download and every check; the installer is not started (the package file is then removed).
double time_kelo() {
  Fixture& f = fixture();
  kelo::artifacts::UpdaterOptions options;
  options.allow_loopback_http = true;
  options.updates_folder = f.dir / "updates";
  options.app_dir = f.dir;
  auto updater = kelo::artifacts::Updater::create(
      {{f.server.url("/latest.json")}, f.kit.configured_pubkey(), "1.0.10"}, options);
  if (!updater) throw std::runtime_error(updater.error());
  kelo::artifacts::OfferedUpdate offer{"1.0.10",
                                       "2.0.0",
                                       "",
                                       "",
                                       f.server.url("/package.sh"),
                                       kelo::testing::base64_of(f.signature_file)};
  bool verified = false;
  kelo::artifacts::InstallCallbacks callbacks;
  // Returning false stops the update just before the installer. Since the result of
  // download_and_install is discarded, this flag alone tells a run that passed the checks from one
  // that ended early, whose short time must not count.
  callbacks.may_start_installer = [&] {
    verified = true;
    return false;
  };
  const auto start = Clock::now();
  (void)updater->download_and_install(offer, callbacks);
  const auto end = Clock::now();
  if (!verified) throw std::runtime_error("the package did not pass its checks");
  return std::chrono::duration<double>(end - start).count();
}

void run(const fs::path& program, std::vector<std::string> args) {
  kelo::platform::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.stdout_mode = kelo::platform::StdioMode::Null;
  spec.stderr_mode = kelo::platform::StdioMode::Null;
  auto child = kelo::platform::spawn_process(spec);
  if (!child) throw std::runtime_error(child.error());
  auto status = child->wait();
  // A non-zero exit throws, so a failed tool never passes for a fast one.
  if (!status || !status->success()) throw std::runtime_error(program.string() + " failed");
}

double time_curl_and_minisign() {
  Fixture& f = fixture();
  const fs::path out = f.dir / "curl.sh";
  // Outside the timing, so curl creates its file anew each time; a missing file is no error here.
  fs::remove(out);
  const auto start = Clock::now();
  run("/usr/bin/curl", {"-s", "-o", out.string(), f.server.url("/package.sh")});
  // The signature is named with -x because minisign would otherwise look for curl.sh.minisig
  // beside the download.
  run("/usr/bin/minisign", {"-V", "-q", "-p", f.kit.public_key_path().string(), "-m", out.string(),
                            "-x", (f.dir / "package.sh.minisig").string()});
  const auto end = Clock::now();
  return std::chrono::duration<double>(end - start).count();
}

// Alternating runs of both, so drift of the machine hits both alike.
void BM_UpdatePackage100MBRatioToCurlAndMinisign(benchmark::State& state) {
  // One discarded run of each, which also builds the fixture before the measured loop.
  time_kelo();
  time_curl_and_minisign();
  double kelo_total = 0, reference_total = 0;
  for (auto _ : state) {
    const double kelo = time_kelo();
    const double reference = time_curl_and_minisign();
    kelo_total += kelo;
    reference_total += reference;
    state.SetIterationTime(kelo);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["kelo_s"] = kelo_total / n;
  state.counters["curl_minisign_s"] = reference_total / n;
  // A ratio of totals, not a mean of ratios: 0.2 s and 0.6 s against 0.4 s and 0.8 s give 0.8 /
  // 1.2 = 0.67, not 0.625. Below 1 Kelo was quicker.
  state.counters["ratio"] = kelo_total / reference_total;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageBytes));
}

}  // namespace

// Manual time makes the reported time Kelo's alone, though each iteration also runs the reference.
BENCHMARK(BM_UpdatePackage100MBRatioToCurlAndMinisign)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_MAIN();
