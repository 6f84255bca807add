// Gemini's model order and stop rules, the mended clean-up failures, unreadable recordings,
// abandonment and the key and speech-text rules of the log.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "cloud_test_support.h"
#include "engines/cloud/ai_client.h"
#include "engines/cloud/cloud_providers.h"
#include "engines/cloud/prompts.h"

using namespace std::chrono_literals;
using namespace kelo::engines;
namespace net = kelo::net;
using namespace kelo::testing;
using kelo::settings::ApiProvider;

namespace {

// Runs the cloud transcription client against a scripted HTTP service and checks three things: the
// text or error it returns, the requests the service recorded and the lines it logged. A test
// scripts replies by path, builds a request from its fixture, runs it and then reads back the
// requests and the log; the scripts and the LogWindow have to be in place before the run. Expected
// results for Gemini follow kGeminiModels, so most of them adapt when that list changes. The
// fixtures share one recognisable key, which the last tests search for in errors and logs.
constexpr const char* kKey = "AIza-LEAK-CHECK-77";

// Serves both to script a reply and to check the recorded path, so the two agree by construction.
// RequestShape therefore spells out the first model's path in full, which ties the format to
// something other than this helper.
std::string model_path(std::string_view model) {
  return "/v1beta/models/" + std::string(model) + ":generateContent";
}

constexpr std::size_t kModels = std::size(kGeminiModels);
// When every model fails, the client's summary quotes only the last failure, so the expected "All
// Gemini models failed" texts name this model.
const std::string kLastModel(kGeminiModels[kModels - 1]);

struct Fixture : CloudCallFixture {
  Fixture() : CloudCallFixture(kKey) {}
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

TEST(CloudGemini, RequestShape) {
  for (const bool post_process : {true, false}) {
    // A new fixture for each mode, so that requests().at(0) below is this round's request.
    Fixture f;
    f.service.script(model_path(kGeminiModels[0]), {gemini_text("Hallo.")});
    auto r = f.request(ApiProvider::Gemini, post_process);
    r.language = "de";
    r.dictionary = "Kelo";
    r.selected_text = "sel";
    auto text = f.run(r);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text.value(), "Hallo.");
    const auto rec = f.service.requests().at(0);
    EXPECT_EQ(rec.path, "/v1beta/models/gemini-3.8-flash:generateContent");
    EXPECT_EQ(rec.header("x-goog-api-key"), kKey);
    // Gemini takes the key in its own header; a bearer header as well would send the key twice.
    EXPECT_FALSE(rec.has_header("Authorization"));
    EXPECT_EQ(rec.header("Content-Type"), "application/json");
    const auto body = nlohmann::json::parse(rec.body);
    const auto& parts = body["contents"][0]["parts"];
    ASSERT_EQ(body["contents"].size(), 1u);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["inlineData"]["mimeType"], "audio/wav");
    EXPECT_EQ(parts[0]["inlineData"]["data"], encode_base64(read_file(f.wav_path)));
    // The audio part may hold nothing beside inlineData. The body is const, so the lookups above
    // cannot have added keys to it.
    EXPECT_EQ(parts[0].size(), 1u);
    // A preview uses the transcription prompt even with text selected.
    EXPECT_EQ(parts[1]["text"], build_gemini_prompt("de", "Kelo", "sel", post_process));
    // Pins the bytes sent to what the builder makes of the same file and request. The field checks
    // above are still needed: they would catch a mistake in the builder itself, which this
    // comparison would not.
    EXPECT_EQ(rec.body, build_gemini_request_body(read_file(f.wav_path), r));
  }
}

TEST(CloudGemini, Base64Table) {
  // Inputs of 0, 1, 2 and 3 bytes cover each padding length. The last pair covers the two symbols
  // in which the standard alphabet differs from the URL-safe one: fb ff splits into the six-bit
  // groups 62, 63 and 60, which give "+", "/" and "8", then one "=" as padding.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& [in, out] : cases) EXPECT_EQ(encode_base64(in), out);
}

TEST(CloudGemini, ModelOrderAndStopRules) {
  struct Case {
    const char* name;
    std::vector<Reply> first;  // replies of the first model; the others answer `rest`
    Reply rest;
    // No value means the call must fail with `error`. An empty string is a success with empty
    // text, which is a different outcome.
    std::optional<std::string> text;
    std::string error;
    std::size_t requests;
    // Each failed attempt logs one warning, so this is `requests` less the attempt that succeeded,
    // if there was one.
    std::size_t warns;
    std::size_t infos_calling;
  };
  // A 503, a 500, a reply without candidates and unparsable JSON all move on to the next model. A
  // 401 ends the call at once, since the other models would get the same key. An empty text part
  // counts as an answer: the call returns "" after one request and does not ask the next model.
  const Case cases[] = {
      {"503 then 200", {json("busy", 503)}, gemini_text("second"), "second", "", 2, 1, 2},
      {"401 stops",
       {json(R"({"error":"API key not valid"})", 401)},
       gemini_text("never"),
       std::nullopt,
       R"(Gemini request rejected with 401 Unauthorized; skipping remaining models: {"error":"API key not valid"})",
       1,
       1,
       1},
      {"six empty candidates",
       {json(R"({"candidates":[]})")},
       json(R"({"candidates":[]})"),
       std::nullopt,
       "All Gemini models failed: Gemini model '" + kLastModel +
           "' returned no text: no candidates",
       kModels,
       kModels,
       kModels},
      {"empty text part", {gemini_text("")}, gemini_text("x"), "", "", 1, 0, 1},
      {"parse failure then success", {json("{oops")}, gemini_text("ok"), "ok", "", 2, 1, 2},
      {"all 500",
       {json("e", 500)},
       json("last", 500),
       std::nullopt,
       "All Gemini models failed: Gemini API model '" + kLastModel +
           "' returned 500 Internal Server Error: last",
       kModels,
       kModels,
       kModels},
  };
  for (const auto& c : cases) {
    Fixture f;
    LogWindow log;
    f.service.script(model_path(kGeminiModels[0]), c.first);
    for (std::size_t i = 1; i < kModels; ++i)
      f.service.script(model_path(kGeminiModels[i]), {c.rest});
    auto text = f.run(f.request(ApiProvider::Gemini));
    if (c.text) {
      // A failed ASSERT leaves the whole test, so later cases do not run; it is used where the
      // next line would read a value that is not there.
      ASSERT_TRUE(text) << c.name << ": " << text.error();
      EXPECT_EQ(text.value(), *c.text) << c.name;
    } else {
      ASSERT_FALSE(text) << c.name;
      EXPECT_EQ(text.error(), c.error) << c.name;
    }
    const auto recs = f.service.requests();
    ASSERT_EQ(recs.size(), c.requests) << c.name;
    // Request i must have gone to model i. Together with the count above, this shows that the
    // models are asked in list order, none of them twice, and all with the same body.
    for (std::size_t i = 0; i < recs.size(); ++i) {
      EXPECT_EQ(recs[i].path, model_path(kGeminiModels[i])) << c.name;
      EXPECT_EQ(recs[i].body, recs[0].body) << c.name;
    }
    const auto lines = log.lines();
    EXPECT_EQ(count_occurrences(lines, "[WARN] [LLM] "), c.warns) << c.name << "\n" << lines;
    EXPECT_EQ(count_occurrences(lines, "[INFO] [LLM] Calling Gemini generateContent with model '"),
              c.infos_calling)
        << c.name;
  }
}

// Replies as the service writes them: a thought signature before the text, the text split over
// parts, the model's own reasoning beside the answer, a blocked prompt, a candidate stopped for
// safety. A model without text records why as its error.
TEST(CloudGemini, RepliesOfNewerModels) {
  // The first part has no text field, so a client that reads only parts[0] would find no answer
  // here.
  const Reply signature_first = json(
      R"({"candidates":[{"content":{"parts":[{"thoughtSignature":"CiQBcsjafBl8k3t1hZ2Q=="},)"
      R"({"text":"Hello, world."}],"role":"model"},"finishReason":"STOP","index":0}],)"
      R"("usageMetadata":{"promptTokenCount":812,"candidatesTokenCount":4,"totalTokenCount":901,)"
      R"("thoughtsTokenCount":85},"modelVersion":"gemini-3.8-flash","responseId":"r1"})");
  // The parts are joined with nothing between them: "Hello, " and "world." must give "Hello,
  // world.".
  const Reply two_parts = json(
      R"({"candidates":[{"content":{"parts":[{"text":"Hello, "},{"text":"world."}],)"
      R"("role":"model"},"finishReason":"STOP","index":0}],"modelVersion":"gemini-3.8-flash"})");
  // The part marked "thought" must be left out of the transcript. A thoughtSignature beside the
  // text does not make a part reasoning, so the second part is the answer.
  const Reply with_thought = json(
      R"({"candidates":[{"content":{"parts":[{"text":"**Transcribing** the clip","thought":true},)"
      R"({"text":"Hello, world.","thoughtSignature":"Cg=="}],"role":"model"},)"
      R"("finishReason":"STOP","index":0}]})");
  // There is no candidates field at all; the reason has to come from promptFeedback.
  const Reply blocked =
      json(R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"},"usageMetadata":)"
           R"({"promptTokenCount":812,"totalTokenCount":812},"modelVersion":"gemini-3.8-flash",)"
           R"("responseId":"r2"})");
  // Here a candidate exists but has no content, so the reason comes from its finishReason.
  const Reply safety =
      json(R"({"candidates":[{"finishReason":"SAFETY","index":0,"safetyRatings":[{"category":)"
           R"("HARM_CATEGORY_HARASSMENT","probability":"HIGH","blocked":true}]}],)"
           R"("usageMetadata":{"promptTokenCount":812,"totalTokenCount":812}})");
  struct Case {
    const char* name;
    Reply first;  // the first model's reply; the others answer `rest`
    Reply rest;
    std::optional<std::string> text;
    std::string error;
    std::size_t requests;
    std::vector<std::string> warns;  // WARN lines that must be among those logged
  };
  // Names the first model, because the warnings looked for below come from the first attempt. The
  // model is written out here and must change with the head of kGeminiModels.
  const std::string no_text = "Gemini model 'gemini-3.8-flash' returned no text: ";
  const Case cases[] = {
      {"a thought signature first",
       signature_first,
       gemini_text("never"),
       "Hello, world.",
       "",
       1,
       {}},
      {"text in two parts", two_parts, gemini_text("never"), "Hello, world.", "", 1, {}},
      {"reasoning beside the answer",
       with_thought,
       gemini_text("never"),
       "Hello, world.",
       "",
       1,
       {}},
      {"a blocked prompt, then a model that answers",
       blocked,
       gemini_text("second"),
       "second",
       "",
       2,
       {no_text + "the prompt was blocked (PROHIBITED_CONTENT)"}},
      {"a safety stop, then a model that answers",
       safety,
       gemini_text("second"),
       "second",
       "",
       2,
       {no_text + "finish reason SAFETY"}},
      {"every model blocks",
       blocked,
       blocked,
       std::nullopt,
       "All Gemini models failed: Gemini model '" + kLastModel +
           "' returned no text: the prompt was blocked (PROHIBITED_CONTENT)",
       kModels,
       {no_text + "the prompt was blocked (PROHIBITED_CONTENT)"}},
      {"safety stops to the end",
       safety,
       safety,
       std::nullopt,
       "All Gemini models failed: Gemini model '" + kLastModel +
           "' returned no text: finish reason SAFETY",
       kModels,
       {no_text + "finish reason SAFETY"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    LogWindow log;
    f.service.script(model_path(kGeminiModels[0]), {c.first});
    for (std::size_t i = 1; i < kModels; ++i)
      f.service.script(model_path(kGeminiModels[i]), {c.rest});
    auto text = f.run(f.request(ApiProvider::Gemini));
    // EXPECT rather than ASSERT, so one wrong reply shape does not hide the results of the cases
    // after it.
    EXPECT_EQ(outcome(text), outcome(c.text, c.error));
    EXPECT_EQ(f.service.requests().size(), c.requests);
    const auto lines = log.lines();
    // One warning for each model that gave no text: two requests ending in "second" give 2 - 1 =
    // 1, and a run in which every model blocks gives kModels.
    EXPECT_EQ(count_occurrences(lines, "[WARN] [LLM] "), c.requests - (c.text ? 1 : 0)) << lines;
    for (const auto& warn : c.warns) {
      // The closing newline makes the reason the end of its log line, so anything appended to it
      // fails the check.
      EXPECT_TRUE(contains(lines, "[WARN] [LLM] " + warn + "\n")) << lines;
    }
  }
}

TEST(CloudGemini, UnreachableModelsAreRequestFailures) {
  Fixture f;
  CloudEndpoints dead = f.endpoints;
  {
    // The server lives only for this block. Its address was real a moment ago, but by the time of
    // the call nothing is left to answer there, so the connection itself fails instead of yielding
    // an HTTP status.
    StubHttpServer gone([](const RecordedRequest&, httplib::Response&) {});
    dead.gemini = gone.base_url();
  }
  CloudCallOptions options = f.options();
  // Options hold a pointer to the endpoints, so `dead` has to outlive the call.
  options.endpoints = &dead;
  auto text =
      transcribe_with_cloud_provider(f.runtime, f.request(ApiProvider::Gemini), {}, options);
  ASSERT_FALSE(text);
  // rfind with position 0 is a prefix test. The rest of the message is left open, as it depends on
  // the address and the system's own wording.
  EXPECT_EQ(text.error().rfind("All Gemini models failed: Gemini API request failed for '" +
                                   kLastModel + "': error sending request",
                               0),
            0u)
      << text.error();
}

TEST(CloudMend, OptionalCleanUpNeverLosesTheTranscript) {
  struct Case {
    ApiProvider provider;
    std::string transcription_path;
    std::string chat_path;
    const char* selected;
    std::optional<std::string> text;
    std::string error;
  };
  const std::string openai_500 =
      "OpenAI Chat Completions API returned status code 500 Internal Server Error. Response "
      "body: down";
  // The selection decides what a failed chat step means. Without one the step only tidies the
  // text, so the raw transcript is returned; a selection of blanks counts as none, as the " " case
  // shows. With a selection the transcript is an instruction for editing it, and returning "raw"
  // would put the instruction in place of the edited text, so the call fails.
  const Case cases[] = {
      {ApiProvider::OpenAi, "/v1/audio/transcriptions", "/v1/chat/completions", "", "raw", ""},
      {ApiProvider::Groq, "/openai/v1/audio/transcriptions", "/openai/v1/chat/completions", " ",
       "raw", ""},
      {ApiProvider::OpenAi, "/v1/audio/transcriptions", "/v1/chat/completions", "the selection",
       std::nullopt, "Failed to apply the spoken edit to the selected text: " + openai_500},
      {ApiProvider::Custom, "/v1/openai/audio/transcriptions", "/v1/openai/chat/completions",
       "the selection", std::nullopt,
       "Failed to apply the spoken edit to the selected text: Custom Chat Completions API "
       "returned status code 500 Internal Server Error. Response body: down"},
  };
  for (const auto& c : cases) {
    Fixture f;
    LogWindow log;
    f.service.script(c.transcription_path, {whisper_text("raw")});
    f.service.script(c.chat_path, {json("down", 500)});
    auto r = f.request(c.provider);
    r.selected_text = c.selected;
    auto text = f.run(r);
    // One transcription and one chat request: the failed chat step is not tried again.
    EXPECT_EQ(f.service.requests().size(), 2u);
    if (c.text) {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(text.value(), *c.text);
      EXPECT_TRUE(contains(log.lines(), " chat cleanup failed; using the raw transcript: "))
          << log.lines();
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), c.error);
    }
  }
}

TEST(CloudMend, UnreachableChatEndpoint) {
  // The same timeout with both meanings: "x" must give an error, "" the raw transcript.
  for (const char* selected : {"x", ""}) {
    Fixture f;
    f.service.script("/v1/audio/transcriptions", {whisper_text("raw")});
    f.service.script("/v1/chat/completions", {Reply{200, "", false, /*hold=*/true}});
    // The held chat request times out; the transcription before it, under the same limit, must not.
    auto config = kelo::net::api_client_config();
    config.total_timeout = std::chrono::seconds(3);
    f.client = kelo::net::HttpClient::build(config).value();
    auto r = f.request(ApiProvider::OpenAi);
    r.selected_text = selected;
    auto text = f.run(r);
    if (*selected == '\0') {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(text.value(), "raw");
      continue;
    }
    ASSERT_FALSE(text);
    EXPECT_EQ(
        text.error().rfind("Failed to apply the spoken edit to the selected text: OpenAI Chat "
                           "Completion API request failed: error sending request for url (",
                           0),
        0u)
        << text.error();
    // Checked apart from the prefix because the URL, which changes with the stub's address, stands
    // between them.
    EXPECT_TRUE(contains(text.error(), "operation timed out")) << text.error();
  }
}

TEST(CloudTranscription, UnreadableRecording) {
  Fixture f;
  auto r = f.request(ApiProvider::Gemini);
  const std::string missing = (f.dir / "missing.wav").string();
  r.wav_path = missing;
  auto text = f.run(r);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(),
            "Failed to read WAV file at " + missing + ": No such file or directory (os error 2)");

  CloudCallOptions failing = f.options();
  // This reader throws instead of returning an error. The exception must not escape the call: it
  // becomes an error that names the file, and the exact comparison below shows that the
  // exception's own text is not passed on.
  failing.read_file = [](const std::string&) -> kelo::util::Result<std::string> {
    throw std::runtime_error("disk on fire");
  };
  auto job = transcribe_with_cloud_provider(f.runtime, f.request(ApiProvider::Gemini), {}, failing);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), "Failed to read WAV file at " + f.wav_path + ": background task failed");
  // Covers both runs above: the recording is read before anything is sent.
  EXPECT_TRUE(f.service.requests().empty());
}

TEST(CloudTranscription, AbandonedCallEndsItsTransferPromptly) {
  for (const auto provider : {ApiProvider::Gemini, ApiProvider::OpenAi, ApiProvider::HuggingFace}) {
    Fixture f;
    // Every path that the three providers could call first holds its reply open, so whichever
    // provider is tested, its transfer hangs.
    for (const auto& model : kGeminiModels)
      f.service.script(model_path(model), {Reply{200, "", false, true}});
    f.service.script("/v1/audio/transcriptions", {Reply{200, "", false, true}});
    f.service.script("/hf-inference/models/openai/whisper-large-v3-turbo",
                     {Reply{200, "", false, true}});
    OwnedCloudTranscriptionRequest owned;
    owned.api_key = kelo::util::SecretString(kKey);
    owned.wav_path = f.wav_path;
    owned.provider = provider;
    owned.post_process = true;
    auto task = spawn_cloud_transcription(f.runtime, std::move(owned), f.options());
    // Waits until the request has reached the stub, so that the call is abandoned during a
    // transfer and not before it began.
    ASSERT_TRUE(f.service.stub().wait_for_requests(1));
    EXPECT_FALSE(task.wait_for(10ms).has_value());  // abandons
    const auto cancelled_at = std::chrono::steady_clock::now();
    auto result = task.wait();
    // The stub would hold the transfer for 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
    ASSERT_FALSE(result);
    EXPECT_TRUE(contains(result.error(), "abandoned")) << result.error();
    // Leaves time for a wrongly started follow-up request to arrive; counting at once could miss
    // it.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.service.requests().size(), 1u);  // no next model, no clean-up
  }
}

TEST(CloudTranscription, KeysStayOutOfErrorsAndLogs) {
  // Opened once, outside the loops, so the search at the end covers the log of all ten runs: five
  // providers with two statuses each.
  LogWindow log;
  std::vector<std::string> errors;
  for (const auto provider : {ApiProvider::OpenAi, ApiProvider::Groq, ApiProvider::Custom,
                              ApiProvider::HuggingFace, ApiProvider::Gemini}) {
    // The status reaches only the Gemini replies. The other providers get a transcript for their
    // audio, and their chat paths have no script.
    for (const int status : {401, 500}) {
      Fixture f;
      for (const auto& path :
           {std::string("/v1/audio/transcriptions"), std::string("/openai/v1/audio/transcriptions"),
            std::string("/v1/openai/audio/transcriptions"),
            std::string("/hf-inference/models/openai/whisper-large-v3-turbo")}) {
        f.service.script(path, {whisper_text("words")});
      }
      for (const auto& model : kGeminiModels)
        f.service.script(model_path(model), {json("no", status)});
      auto r = f.request(provider);
      // With text selected, a failed chat step becomes the call's error instead of falling back to
      // the transcript, which gives this test more error texts to search.
      r.selected_text = "sel";
      auto text = f.run(r);
      if (!text) errors.push_back(text.error());
    }
  }
  // Guards against searching an empty list. Gemini can add at most two errors, so at least three
  // must come from the other providers.
  EXPECT_GE(errors.size(), 5u);
  for (const auto& e : errors) EXPECT_FALSE(contains(e, kKey)) << e;
  const auto lines = log.lines();
  EXPECT_FALSE(contains(lines, kKey));
  // A fragment from the middle of the key, which catches a key printed with only its ends masked.
  EXPECT_FALSE(contains(lines, "LEAK-CHECK"));
}

// Some services quote the authorization they received in an error reply: the key that was sent
// must not reach an error text or the log through it, on any provider's path.
TEST(CloudTranscription, ARejectionThatQuotesTheKeyLeavesNoTraceOfIt) {
  // As sent, and as a JSON encoder may write it: every character a \u escape, or only some.
  std::string escaped;
  std::string partly;
  for (const char c : std::string(kKey)) {
    char unit[8];
    std::snprintf(unit, sizeof unit, "\\u%04X", static_cast<unsigned>(c));
    escaped += unit;
    // Only the hyphens are escaped here, with a lowercase hex digit, whereas the loop above writes
    // uppercase; a filter has to recognise both.
    partly += c == '-' ? std::string("\\u002d") : std::string(1, c);
  }
  for (const std::string& quoted : {std::string(kKey), escaped, partly}) {
    SCOPED_TRACE(quoted);
    // The key appears twice, once after "Bearer" and once alone in a field of its own, so masking
    // only what follows "Bearer" is not enough.
    const std::string echo =
        std::string(R"({"error":{"message":"Incorrect API key provided: Bearer )") + quoted +
        R"(","key":")" + quoted + R"("}})";
    // A 2xx Gemini reply names its refusal in fields the client decodes before it words its error.
    const std::string blocked = R"({"promptFeedback":{"blockReason":"Bearer )" + quoted + R"("}})";
    const std::string cut_short =
        R"({"candidates":[{"finishReason":"Bearer )" + quoted + R"(","index":0}]})";
    // A path under `rejecting` that is a transcription path tests a refusal of the first request;
    // a chat path, paired with an `answering` path, tests a refusal of the clean-up.
    struct Case {
      ApiProvider provider;
      std::vector<std::string> rejecting;  // paths that answer 401 with the echo
      std::vector<std::string> answering;  // paths that give a transcript
      const char* selected;
      Reply gemini{0, {}};  // every Gemini model's reply (status 0: not scripted)
    } cases[] = {
        {ApiProvider::OpenAi, {"/v1/audio/transcriptions"}, {}, ""},
        {ApiProvider::Groq,
         {"/openai/v1/chat/completions"},
         {"/openai/v1/audio/transcriptions"},
         ""},
        {ApiProvider::Custom,
         {"/v1/openai/chat/completions"},
         {"/v1/openai/audio/transcriptions"},
         "sel"},
        {ApiProvider::HuggingFace, {"/hf-inference/models/openai/whisper-large-v3-turbo"}, {}, ""},
        {ApiProvider::HuggingFace,
         {"/v1/chat/completions"},
         {"/hf-inference/models/openai/whisper-large-v3-turbo"},
         "sel"},
        {ApiProvider::Gemini, {}, {}, "", json(echo, 401)},
        {ApiProvider::Gemini, {}, {}, "", json(blocked)},
        {ApiProvider::Gemini, {}, {}, "", json(cut_short)},
    };
    for (const auto& c : cases) {
      Fixture f;
      LogWindow log;
      for (const auto& path : c.rejecting) f.service.script(path, {json(echo, 401)});
      for (const auto& path : c.answering) f.service.script(path, {whisper_text("words")});
      if (c.gemini.status != 0) {
        for (const auto& model : kGeminiModels) f.service.script(model_path(model), {c.gemini});
      }
      auto r = f.request(c.provider);
      r.selected_text = c.selected;
      auto text = f.run(r);
      // Both outcomes are searched, because the Groq case selects nothing: its refused clean-up
      // falls back to the transcript, and the refusal can then show up only in the log.
      const std::string seen = text ? text.value() : text.error();
      EXPECT_FALSE(contains(seen, kKey)) << seen;
      // An error must show the mask, which proves that the service's message was kept and cleaned
      // rather than dropped. A successful call has no such message to show.
      EXPECT_TRUE(contains(seen, "Bearer ***") || text.ok()) << seen;
      const std::string lines = log.lines();
      EXPECT_FALSE(contains(lines, kKey)) << lines;
      // The key has to be absent in the spelling the service used as well: an escaped copy would
      // pass the plain search above, yet any JSON decoder turns it back into the key.
      EXPECT_FALSE(contains(seen, quoted)) << seen;
      EXPECT_FALSE(contains(lines, quoted)) << lines;
    }
  }
}

TEST(CloudTranscription, RequestFromSettings) {
  auto settings = kelo::settings::default_settings();
  settings.api_provider = "custom";
  settings.api_key = kelo::util::SecretString("k");
  settings.dictionary = "terms";
  settings.custom_api_url = "https://example.invalid/v1";
  auto owned = cloud_request_from_settings(settings, "/tmp/a.wav", "sel", "de", true);
  // The owned request stays in a named variable so that it outlives the view taken from it.
  const auto r = owned.view();
  EXPECT_EQ(r.provider, ApiProvider::Custom);
  EXPECT_EQ(r.api_key, "k");
  EXPECT_EQ(r.dictionary, "terms");
  EXPECT_EQ(r.custom_api_url, "https://example.invalid/v1");
  // The test sets no model name, so this pins what a custom provider gets from the default
  // settings.
  EXPECT_EQ(r.custom_model_name, "openai/whisper-large-v3-turbo");
  EXPECT_EQ(r.language, "de");
  EXPECT_EQ(r.selected_text, "sel");
  EXPECT_TRUE(r.post_process);
}
