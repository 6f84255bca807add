// Our own work per cloud request for a 30 s recording (16 kHz mono 16-bit: 960,044 bytes): building
// the bodies, base64 for Gemini, reading the answers; and whole calls against a loopback stub next
// to a plain libcurl POST of the same bytes to the same stub (the baseline), so the ratio shows
// what the client adds on top of moving the bytes.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "engines/cloud/ai_client.h"
#include "engines/cloud/chat_model.h"
#include "engines/cloud/cloud_providers.h"
#include "engines/cloud/cloud_wire.h"
#include "engines/cloud/whisper_api.h"
#include "net/api_clients.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"
#include "support/wav_file.h"

using namespace kelo::engines;

namespace {

// 480,000 samples of 2 bytes plus the 44-byte WAV header give the 960,044 bytes.
constexpr std::size_t kSamples = 30 * 16000;

const std::string& recording() {
  static const std::string wav = [] {
    std::uint32_t x = 12345;
    // Speech-like noise: no run-length shortcuts anywhere.
    return kelo::testing::pcm16_wav(kSamples, 16000, 1, [&x](std::size_t) {
      // Unsigned arithmetic wraps at 32 bits, and the fixed start value gives the same recording
      // in every run. The upper 16 bits are kept because the low bits of such a generator repeat
      // quickly; as int16 they span the full sample range.
      x = x * 1664525 + 1013904223;
      return static_cast<std::int16_t>(x >> 16);
    });
  }();
  return wav;
}

// Pasted into the JSON answers without escaping, so it must stay free of double quotes,
// backslashes and control characters.
const std::string kTranscript =
    "So this is roughly what thirty seconds of dictation turns into, a few sentences of plain "
    "text with some punctuation, names like Kelo and numbers like 42, and a second sentence "
    "that goes on for a while before it ends. And a third one, because people talk quickly.";

std::string gemini_answer() {
  return R"({"candidates":[{"content":{"parts":[{"text":")" + kTranscript +
         R"("}],"role":"model"},"finishReason":"STOP","index":0}],"usageMetadata":)"
         R"({"promptTokenCount":1024,"candidatesTokenCount":64,"totalTokenCount":1088},)"
         R"("modelVersion":"gemini-2.5-flash"})";
}

std::string chat_answer() {
  return R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-4o-mini",)"
         R"("choices":[{"index":0,"message":{"role":"assistant","content":")" +
         kTranscript + R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":400}})";
}

// Leaves wav_path unset: BM_GeminiBody passes the bytes itself, and BM_GeminiCall fills the path
// in.
CloudTranscriptionRequest gemini_request() {
  CloudTranscriptionRequest r;
  r.api_key = "bench";
  r.language = "en";
  r.dictionary = "Kelo, gRPC, Müller";
  r.provider = kelo::settings::ApiProvider::Gemini;
  r.post_process = true;
  return r;
}

// --- pure work
// ----------------------------------------------------------------------------------------

void BM_Base64Recording(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(encode_base64(recording()));
  // Counts the bytes going in, not the text coming out: 960,044 bytes become 1,280,060 base64
  // characters.
  state.SetBytesProcessed(state.iterations() * recording().size());
}
BENCHMARK(BM_Base64Recording)->Unit(benchmark::kMillisecond);

void BM_GeminiBody(benchmark::State& state) {
  const auto r = gemini_request();
  for (auto _ : state) benchmark::DoNotOptimize(build_gemini_request_body(recording(), r));
  // The same byte count as in BM_Base64Recording, so the two throughputs can be compared directly.
  state.SetBytesProcessed(state.iterations() * recording().size());
}
BENCHMARK(BM_GeminiBody)->Unit(benchmark::kMillisecond);

void BM_ChatBody(benchmark::State& state) {
  ChatModelCall call;
  call.model = kOpenAiChatModel;
  call.transcript = kTranscript;
  call.language = "en";
  call.dictionary = "Kelo, gRPC, Müller";
  call.label = "OpenAI";
  call.reasoning_effort = kOpenAiChatReasoningEffort;
  // Times both steps, building the request and turning it into JSON.
  for (auto _ : state) benchmark::DoNotOptimize(to_json(build_chat_completion_request(call)));
}
BENCHMARK(BM_ChatBody)->Unit(benchmark::kMicrosecond);

void BM_ParseGeminiAnswer(benchmark::State& state) {
  const std::string body = gemini_answer();
  for (auto _ : state) {
    auto parsed = parse_gemini_response(body);
    // The parsed answer is moved into the text extraction, so each round has to parse afresh.
    benchmark::DoNotOptimize(gemini_reply_text(std::move(parsed.value())));
  }
}
BENCHMARK(BM_ParseGeminiAnswer)->Unit(benchmark::kMicrosecond);

void BM_ParseChatAnswer(benchmark::State& state) {
  const std::string body = chat_answer();
  for (auto _ : state) {
    auto parsed = parse_chat_completion_response(body);
    benchmark::DoNotOptimize(extract_chat_completion_text(std::move(parsed.value().choices), "x"));
  }
}
BENCHMARK(BM_ParseChatAnswer)->Unit(benchmark::kMicrosecond);

// --- whole requests on loopback
// -----------------------------------------------------------------------

struct Loopback {
  // One stub serves all three callers and picks the answer by path: a path with "generateContent"
  // gets the Gemini form, while /baseline and the transcription path get the short {"text": ...}
  // form.
  kelo::testing::StubHttpServer stub{
      [](const kelo::testing::RecordedRequest& rec, httplib::Response& res) {
        if (rec.path.find("generateContent") != std::string::npos) {
          res.set_content(gemini_answer(), "application/json");
        } else {
          res.set_content(R"({"text":")" + kTranscript + R"("})", "application/json");
        }
      },
      "127.0.0.1", /*keep_alive=*/true};
  // Shared by the Whisper and Gemini calls, so building the client is not part of any iteration.
  std::shared_ptr<kelo::net::HttpClient> client =
      kelo::net::HttpClient::build(kelo::net::api_client_config()).value();
  std::shared_ptr<const std::string> wav = std::make_shared<const std::string>(recording());
};

Loopback& loopback() {
  // Never deleted: the stub and the client live until the process ends, and no destructor order at
  // exit has to be considered.
  static Loopback* instance = new Loopback();
  return *instance;
}

// The baseline: libcurl alone posting the raw recording and collecting the answer.
void BM_BaselineRawPost(benchmark::State& state) {
  auto& lb = loopback();
  // One handle for all rounds lets libcurl reuse its connection, so connecting is not paid for
  // each time.
  CURL* easy = curl_easy_init();
  const std::string url = lb.stub.url("/baseline");
  std::string answer;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer and does not copy the data, so the recording must outlive the
  // transfers; the Loopback object guarantees that.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, lb.wav->data());
  // The size must be given, because otherwise libcurl would take the body as a C string and stop
  // at the first zero byte of the WAV.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(lb.wav->size()));
  // An empty value removes the Expect header, which could make libcurl pause for a "100 Continue"
  // before sending a large body.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // curl_easy_setopt is variadic, so the plus sign is needed to turn the lambda into a plain
  // function pointer. The callback must return the full byte count, or libcurl aborts the
  // transfer.
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  for (auto _ : state) {
    answer.clear();
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("baseline request failed");
  }
  // Freed only after the last transfer, as the handle refers to the list without copying it.
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_BaselineRawPost)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WhisperUploadCall(benchmark::State& state) {
  auto& lb = loopback();
  const std::string location = lb.stub.url("/v1/audio/transcriptions");
  for (auto _ : state) {
    // Takes the recording from memory, through the same shared string the baseline posts.
    auto text = transcribe_with_whisper_api(
        *lb.client, lb.wav, {location, "bench", "whisper-1", "en", "Kelo", "OpenAI"});
    if (!text) state.SkipWithError(text.error().c_str());
  }
}
BENCHMARK(BM_WhisperUploadCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GeminiCall(benchmark::State& state) {
  auto& lb = loopback();
  kelo::testing::TempDir dir;
  const std::string path = (dir / "rec.wav").string();
  // This path starts from a recording on disk, unlike the Whisper call; the file is written once,
  // before timing starts.
  kelo::testing::write_file(path, recording());
  CloudEndpoints endpoints;
  endpoints.gemini = lb.stub.base_url();
  CloudCallOptions options;
  // The options hold only a pointer, so endpoints must stay alive for as long as calls are made
  // with them.
  options.endpoints = &endpoints;
  options.client = lb.client;
  // Created once outside the loop, so starting the runtime is not timed.
  kelo::util::Runtime runtime;
  auto r = gemini_request();
  r.wav_path = path;
  for (auto _ : state) {
    auto text = transcribe_with_cloud_provider(runtime, r, {}, options);
    if (!text) state.SkipWithError(text.error().c_str());
  }
}
// Wall time, because waiting for the stub's answer would not show up as CPU time of this thread.
BENCHMARK(BM_GeminiCall)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
