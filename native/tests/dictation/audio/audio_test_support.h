// Shared by the audio tests: one application handle for the whole test process (owner threads
// that outlive a test case, and the level tasks they start, may still use it), a recorder of every
// event, and WAV reading.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/app_handle.h"
#include "dictation/audio/audio_services.h"
#include "dictation/audio/wav_writer.h"
#include "dictation/session/session_state.h"
#include "support/temp_dir.h"
#include "util/runtime.h"
#include "util/wav_pcm16.h"

namespace kelo::testing {

class EventLog {
 public:
  void add(const std::string& event, const nlohmann::json& payload) {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(event, payload);
    }
    changed_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::vector<nlohmann::json> payloads(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : events_) {
      if (name == event) out.push_back(payload);
    }
    return out;
  }
  // Waits until `count` events of that name have arrived.
  bool wait_for(const std::string& event, std::size_t count,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& entry : events_) seen += entry.first == event ? 1 : 0;
      return seen >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// The process-wide handle, its session state, the audio services it hands out and its events.
struct AudioTestApp {
  core::AppHandle app{std::make_shared<util::Runtime>()};
  std::shared_ptr<dictation::SessionState> state = std::make_shared<dictation::SessionState>(false);
  std::shared_ptr<dictation::AudioServices> services = std::make_shared<dictation::AudioServices>();
  EventLog events;

  static AudioTestApp& get() {
    static AudioTestApp* instance = [] {
      auto* created = new AudioTestApp();  // never destroyed: detached threads may still use it
      created->app.manage<dictation::SessionState>(created->state);
      created->app.manage<dictation::AudioServices>(created->services);
      for (const char* event : {"volume-level", "mic-meter-level"}) {
        created->app.events().listen(
            event, [created, name = std::string(event)](const nlohmann::json& payload) {
              created->events.add(name, payload);
            });
      }
      return created;
    }();
    return *instance;
  }
};

// The samples of a 16 kHz mono 16-bit WAV file written by Kelo, read by the program's own reader;
// empty unless the header is exactly the 44-byte one that describes them.
inline std::vector<std::int16_t> read_wav_samples(const std::filesystem::path& path) {
  auto wav = util::read_wav_pcm16(path);
  if (!wav.ok() || wav->format.channels != 1 || wav->format.sample_rate != 16000) return {};
  const std::string bytes = read_file(path);
  const auto data_bytes = static_cast<std::uint32_t>(wav->samples.size() * 2);
  if (bytes.size() != dictation::kWavHeaderBytes + data_bytes ||
      bytes.compare(0, dictation::kWavHeaderBytes, dictation::pcm16_wav_header(data_bytes)) != 0) {
    return {};
  }
  return std::move(wav->samples);
}

}  // namespace kelo::testing
