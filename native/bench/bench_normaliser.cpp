// The transcript normaliser on a typical 30-word dictation and on a 10,000-word mixed-language text
// (Russian, English, German; numbers, file names, stutters, line breaks, noise tags), and the
// hallucination filter on both. The baselines do one ICU lower-casing pass over the same text and
// copy it word by word, so the ratios show what the eight stages cost against a single pass of
// Unicode work. The "faults" counter gives the page faults per iteration: where they cost as much
// as on a sandboxed VM (about 0.1 ms each), the large texts' figures are mostly the kernel's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <string>
#include <string_view>

#include "text/hallucination_filter.h"
#include "text/transcript_normalizer.h"

namespace {

using namespace kelo::text;

const std::string kDictation =
    "ну я думаю Что нам стоит перенести встречу на 15:30 , потому что Однако отчёт по версии "
    "v 2.5 ещё не готов и файл report.pdf лежит в папке";

// Sentences of recogniser output in three languages, with the faults the stages repair.
const char* const kSentences[] = {
    "я пришел Однако было поздно , и мы решили остаться дома\n",
    "So the meeting is at 10: 30 and the build v 1.2 is in main.rs ,right?",
    "Ich glaube , Das stimmt nicht ganz.. ganz sicher bin ich nicht",
    "[Music] он сказал И ушел , а потом Вернулся через 3 . 5 часа",
    "Please open config.json and example.com then check the logs..",
    "Я... я... я думаю что это хорошая идея!Правда",
    "Die Datei heißt Größe.txt und liegt neben setup.sh im Ordner\r\n\r\n",
    "We need 1, 2, 3 items from the store before Friday",
};

std::string mixed_text(std::size_t words) {
  std::string text;
  std::size_t count = 0;
  for (std::size_t i = 0; count < words; ++i) {
    const std::string_view sentence = kSentences[i % std::size(kSentences)];
    text += sentence;
    text += ' ';
    for (const char c : sentence) count += c == ' ';
    ++count;
  }
  return text;
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Reports the page faults taken per iteration while `state` ran.
class FaultCounter {
 public:
  explicit FaultCounter(benchmark::State& state) : state_(state), start_(minor_faults()) {}
  ~FaultCounter() {
    state_.counters["faults"] = benchmark::Counter(static_cast<double>(minor_faults() - start_),
                                                   benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  long start_;
};

const std::string& long_text() {
  static const std::string text = mixed_text(10000);
  return text;
}

void BM_NormalizeDictation30Words(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(normalize_transcript(kDictation, "ru"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDictation.size()));
}
BENCHMARK(BM_NormalizeDictation30Words)->Unit(benchmark::kMicrosecond);

void BM_NormalizeMixed10kWords(benchmark::State& state) {
  long_text();
  const FaultCounter faults(state);
  for (auto _ : state) benchmark::DoNotOptimize(normalize_transcript(long_text(), "auto"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * long_text().size()));
  state.counters["bytes"] = static_cast<double>(long_text().size());
}
BENCHMARK(BM_NormalizeMixed10kWords)->Unit(benchmark::kMillisecond);

void BM_HallucinationFilterDictation(benchmark::State& state) {
  const std::string text = normalize_transcript(kDictation, "ru");
  for (auto _ : state) benchmark::DoNotOptimize(is_hallucinated_transcript(text));
}
BENCHMARK(BM_HallucinationFilterDictation)->Unit(benchmark::kMicrosecond);

void BM_HallucinationFilterMixed10kWords(benchmark::State& state) {
  const std::string text = normalize_transcript(long_text(), "auto");
  const FaultCounter faults(state);
  for (auto _ : state) benchmark::DoNotOptimize(is_hallucinated_transcript(text));
}
BENCHMARK(BM_HallucinationFilterMixed10kWords)->Unit(benchmark::kMillisecond);

// Baseline: one lower-casing pass of ICU and a word-by-word copy of the same text.
std::string baseline_pass(std::string_view text) {
  std::string lower;
  icu::StringByteSink<std::string> sink(&lower, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  std::string words;
  words.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      if (!words.empty()) words += ' ';
      words.append(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return lower + words;
}

void BM_BaselineDictation30Words(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(baseline_pass(kDictation));
}
BENCHMARK(BM_BaselineDictation30Words)->Unit(benchmark::kMicrosecond);

void BM_BaselineMixed10kWords(benchmark::State& state) {
  long_text();
  const FaultCounter faults(state);
  for (auto _ : state) benchmark::DoNotOptimize(baseline_pass(long_text()));
}
BENCHMARK(BM_BaselineMixed10kWords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
