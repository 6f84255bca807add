// get_engine_health is polled every 700 ms by the settings page and runs on the UI thread: one
// settings load (the real settings file and key store, in private XDG folders) and one slot lookup.
// - BM_ReadSettingsFile: the baseline, reading settings.json's bytes alone;
// - BM_GetEngineHealth: the whole body, load, decryption of the key store and slot lookup included.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "commands/engine_health.h"
#include "settings/settings_store.h"
#include "support/temp_dir.h"

namespace {
using namespace kelo;

struct Home {
  testing::TempDir dir;
  std::shared_ptr<util::Runtime> runtime = std::make_shared<util::Runtime>();
  core::AppHandle app{runtime};
  std::filesystem::path settings_file;
  Home() {
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    settings::Settings record = settings::default_settings();
    if (!settings::save_settings(record).ok()) std::abort();
    if (!settings::store_provider_key("groq", "gsk-bench-key").ok()) std::abort();
    settings_file = settings::default_settings_store().settings_file_path().value();
  }
};

Home& home() {
  static Home instance;
  return instance;
}

void BM_ReadSettingsFile(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(home().settings_file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(text);
  }
}

void BM_GetEngineHealth(benchmark::State& state) {
  for (auto _ : state) {
    auto health = commands::get_engine_health(home().app);
    benchmark::DoNotOptimize(health);
  }
}

}  // namespace

BENCHMARK(BM_ReadSettingsFile);
BENCHMARK(BM_GetEngineHealth);
BENCHMARK_MAIN();
