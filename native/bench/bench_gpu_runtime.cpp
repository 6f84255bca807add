// Runtime archive extraction: about 300 MB of test archives (a tar.bz2 laid out as the sherpa-onnx
// release and a tar.xz laid out as an NVIDIA redistributable, each with entries that are skipped),
// unpacked by extract_runtime_archive against `bsdtar -xf` of the same archives and the same
// wanted entries in the same run (ratio = kelo time / bsdtar time). Kelo also syncs each file it
// writes; bsdtar does not.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "artifacts/gpu/runtime_archive.h"
#include "platform/process.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kelo::artifacts::ArchiveLayout;

// Two extractors are compared on the same pair of generated archives. The static fixture writes
// them on first use from tables that list the entries, the wanted names for kelo and the matching
// paths for bsdtar. time_kelo and time_bsdtar unpack both archives into a new directory, stop the
// clock and then delete the output, so clean-up is not counted. Only the kelo time becomes the
// iteration time; the bsdtar time goes into the counters.
constexpr std::size_t kMiB = 1 << 20;

struct Entry {
  std::string path;
  std::size_t mib;
};

// wanted and wanted_paths must stand for the same files, or the two extractors would do different
// work. An entry in neither list, such as sherpa/include/skipped.a, is archived but not asked for.
struct Archive {
  fs::path file;
  std::vector<Entry> entries;
  std::vector<std::string> wanted;        // the names the runtime takes
  std::vector<std::string> wanted_paths;  // their entry paths, for bsdtar
  ArchiveLayout layout;
};

// Bytes of four bits of entropy each: they compress about as well as shared libraries do.
std::string filler(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::mt19937_64 random(seed);
  // One 64-bit value fills 16 bytes with four bits each, lowest first: a value ending in 0x3a
  // gives the bytes 10 and then 3. The check on i + k cuts the last group short when size is not a
  // multiple of 16.
  for (std::size_t i = 0; i < size; i += 16) {
    auto value = random();
    for (std::size_t k = 0; k < 16 && i + k < size; ++k, value >>= 4) {
      out[i + k] = static_cast<char>(value & 0xf);
    }
  }
  return out;
}

void write_archive(const Archive& a, bool xz) {
  archive* w = archive_write_new();
  archive_write_set_format_pax_restricted(w);
  if (xz) {
    archive_write_add_filter_xz(w);
    archive_write_set_filter_option(w, "xz", "compression-level", "1");
  } else {
    archive_write_add_filter_bzip2(w);
    archive_write_set_filter_option(w, "bzip2", "compression-level", "1");
  }
  // Format, filter and options have to be set before the open, which puts them to use.
  if (archive_write_open_filename(w, a.file.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(w));
  }
  // A new seed per entry keeps the contents different, so the compressor cannot shrink one entry
  // as a repeat of another; starting from 1 gives the same contents on each start.
  unsigned seed = 1;
  for (const auto& e : a.entries) {
    const std::string body = filler(e.mib * kMiB, seed++);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(body.size()));
    archive_write_header(w, entry);
    archive_write_data(w, body.data(), body.size());
    archive_entry_free(entry);
  }
  archive_write_close(w);
  archive_write_free(w);
}

struct Fixture {
  fs::path dir;
  std::vector<Archive> archives;
  int serial = 0;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "kelo-bench-gpu-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    // Sizes are in MiB: 8 + 24 + 40 + 1 wanted and 20 skipped make 93 here; 90 + 80 wanted and 40
    // skipped make 210 below, 303 in all.
    archives.push_back(
        {dir / "sherpa-runtime.tar.bz2",
         {{"sherpa/bin/sherpa-onnx-offline-websocket-server", 8},
          {"sherpa/lib/libonnxruntime.so", 24},
          {"sherpa/lib/libonnxruntime_providers_cuda.so", 40},
          {"sherpa/lib/libonnxruntime_providers_shared.so", 1},
          {"sherpa/include/skipped.a", 20}},
         {"sherpa-onnx-offline-websocket-server", "libonnxruntime.so",
          "libonnxruntime_providers_cuda.so", "libonnxruntime_providers_shared.so"},
         {"sherpa/bin/sherpa-onnx-offline-websocket-server", "sherpa/lib/libonnxruntime.so",
          "sherpa/lib/libonnxruntime_providers_cuda.so",
          "sherpa/lib/libonnxruntime_providers_shared.so"},
         ArchiveLayout::kSherpaRelease});
    // kelo is asked for libcublas.so.11 although the entry is libcublas.so.11.11.3.6, while bsdtar
    // gets the full entry path.
    archives.push_back(
        {dir / "nvidia-cublas.tar.xz",
         {{"libcublas/lib/libcublas.so.11.11.3.6", 90},
          {"libcublas/lib/libcublasLt.so.11.11.3.6", 80},
          {"libcublas/lib/libcublas_static.a", 40}},
         {"libcublas.so.11", "libcublasLt.so.11"},
         {"libcublas/lib/libcublas.so.11.11.3.6", "libcublas/lib/libcublasLt.so.11.11.3.6"},
         ArchiveLayout::kRuntimeArchive});
    // The flag has to agree with the file name: index 0 is the .tar.bz2, index 1 the .tar.xz.
    write_archive(archives[0], false);
    write_archive(archives[1], true);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // One counter serves both tools, giving kelo-1, bsdtar-2, kelo-3 and so on, so no run unpacks
  // over the files of another.
  fs::path fresh(const std::string& who) {
    const fs::path out = dir / (who + "-" + std::to_string(++serial));
    fs::create_directories(out);
    return out;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double time_kelo() {
  Fixture& f = fixture();
  const fs::path out = f.fresh("kelo");
  const auto start = Clock::now();
  for (const auto& a : f.archives) {
    if (auto done = kelo::artifacts::extract_runtime_archive(a.file, out, a.wanted, a.layout);
        !done) {
      throw std::runtime_error(done.error());
    }
  }
  const auto end = Clock::now();
  fs::remove_all(out);
  return std::chrono::duration<double>(end - start).count();
}

double time_bsdtar() {
  Fixture& f = fixture();
  const fs::path out = f.fresh("bsdtar");
  const auto start = Clock::now();
  // One process runs per archive, so the time includes two start-ups of bsdtar.
  for (const auto& a : f.archives) {
    kelo::platform::ProcessSpec spec;
    spec.program = "/usr/bin/bsdtar";
    spec.args = {"-xf", a.file.string(), "-C", out.string()};
    spec.args.insert(spec.args.end(), a.wanted_paths.begin(), a.wanted_paths.end());
    spec.stdout_mode = kelo::platform::StdioMode::Null;
    spec.stderr_mode = kelo::platform::StdioMode::Null;
    auto child = kelo::platform::spawn_process(spec);
    if (!child) throw std::runtime_error(child.error());
    auto status = child->wait();
    if (!status || !status->success()) throw std::runtime_error("bsdtar failed");
  }
  const auto end = Clock::now();
  fs::remove_all(out);
  return std::chrono::duration<double>(end - start).count();
}

// Alternating runs of both, so drift of the machine hits both alike.
void BM_Extract300MBRatioToBsdtar(benchmark::State& state) {
  // These two results are dropped: the first call builds the fixture, and both tools have read the
  // archives once before measuring.
  time_kelo();
  time_bsdtar();
  double kelo_total = 0, bsdtar_total = 0;
  for (auto _ : state) {
    const double kelo = time_kelo();
    const double bsdtar = time_bsdtar();
    kelo_total += kelo;
    bsdtar_total += bsdtar;
    state.SetIterationTime(kelo);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["kelo_s"] = kelo_total / n;
  state.counters["bsdtar_s"] = bsdtar_total / n;
  state.counters["ratio"] = kelo_total / bsdtar_total;
  // 303 includes the skipped entries, so the rate is uncompressed archive content per second, not
  // bytes unpacked, which come to 243 MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 303 * kMiB));
}

}  // namespace

BENCHMARK(BM_Extract300MBRatioToBsdtar)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_MAIN();
