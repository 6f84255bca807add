/*
 * Runs whole dictations through the cloud client against scripted HTTP replies and checks both the
 * outcome and the requests that were sent. A test scripts replies per path, takes a request from
 * the fixture, runs it and compares the recorded requests with what the provider should receive.
 * Requests are recorded in sending order, the transcription first and the clean-up calls after it,
 * so an index also pins the order. Scripts and recordings belong to one fixture, which is why the
 * table tests build a fresh one per case. Tests of fallbacks also open a log window before the run
 * and read it afterwards.
 */
#include "engines/cloud/ai_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud_test_support.h"
#include "engines/cloud/cloud_wire.h"
#include "engines/cloud/prompts.h"

using namespace std::chrono_literals;
using namespace kelo::engines;
namespace net = kelo::net;
using namespace kelo::testing;
using kelo::settings::ApiProvider;

namespace {

// Feeds both the fixture and the expected bearer headers, so the sent key and the checked key
// change together.
constexpr const char* kKey = "sk-LEAK-CHECK-4242";

// Binds the key so that tests can write `Fixture f;`. A new object starts with no recorded
// requests, which the request counts below rely on.
struct Fixture : CloudCallFixture {
  Fixture() : CloudCallFixture(kKey) {}
};

// Throws on a body that is not JSON, which fails the test at that point. It suits checks of single
// fields; key order is lost here, so a check of the exact bytes has to compare the strings
// instead.
nlohmann::json body_json(const RecordedRequest& rec) { return nlohmann::json::parse(rec.body); }

// An empty part is found in any text, so an empty expectation would pass a positive check without
// testing anything.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// Follows the text through both steps: the transcript "raw words" must reappear in the user
// message of the chat request, and the chat reply, not the transcript, must be the result.
TEST(CloudTranscription, OpenAiTranscribesThenCleansUp) {
  Fixture f;
  f.service.script("/v1/audio/transcriptions", {whisper_text("raw words")});
  f.service.script("/v1/chat/completions", {chat_text("Clean words.")});
  auto r = f.request(ApiProvider::OpenAi);
  r.language = "de";
  // The outer spaces tell two uses apart: the transcription's prompt part must carry the trimmed
  // "Kelo", while the system prompt is built from the dictionary as it was typed.
  r.dictionary = "  Kelo  ";
  auto text = f.run(r);
  // An assertion, so that value() is never read from a failed result; the error text is printed
  // instead.
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text.value(), "Clean words.");
  const auto recs = f.service.requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].header("Authorization"), std::string("Bearer ") + kKey);
  // The recording, the model, the language and the dictionary prompt. The count is asserted first
  // because the indexes below would otherwise run past the end of a shorter list.
  ASSERT_EQ(recs[0].parts.size(), 4u);
  EXPECT_EQ(recs[0].parts[0].content, f.wav_bytes());
  EXPECT_EQ(recs[0].parts[1].content, "gpt-transcribe");
  EXPECT_EQ(recs[0].parts[2].name, "languages[]");
  EXPECT_EQ(recs[0].parts[2].content, "de");
  EXPECT_EQ(recs[0].parts[3].content, "Kelo");
  EXPECT_EQ(recs[1].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(recs[1].header("Content-Type"), "application/json");
  // Compared as a string, so key order and spacing count too. The `false` tells the prompt builder
  // that no text is selected, in step with the empty second argument of the user message; "none"
  // is the reasoning effort.
  EXPECT_EQ(recs[1].body, to_json(ChatCompletionRequest{
                              "gpt-6-luna",
                              {{"system", build_llm_system_prompt("de", "  Kelo  ", false)},
                               {"user", build_chat_user_message("raw words", "")}},
                              "none"}));
}

// Passing false to request() turns the clean-up off. The transcript then has to come back
// untouched, with its leading and trailing space.
TEST(CloudTranscription, GroqPreviewMakesNoChatRequest) {
  Fixture f;
  f.service.script("/openai/v1/audio/transcriptions", {whisper_text(" words ")});
  auto text = f.run(f.request(ApiProvider::Groq, false));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text.value(), " words ");
  const auto recs = f.service.requests();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].parts.at(1).content, "whisper-large-v3");
  // Just the recording and the model: with no language or dictionary set by the test, no empty
  // parts may be sent for them.
  EXPECT_EQ(recs[0].parts.size(), 2u);
}

TEST(CloudTranscription, GroqCleanUpUsesItsChatModel) {
  Fixture f;
  f.service.script("/openai/v1/audio/transcriptions", {whisper_text("w")});
  f.service.script("/openai/v1/chat/completions", {chat_text("W.")});
  auto r = f.request(ApiProvider::Groq);
  r.selected_text = "old text";
  auto text = f.run(r);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text.value(), "W.");
  // at(1) throws if the clean-up request was never sent, so a missing call fails here rather than
  // reading past the list.
  const auto chat = body_json(f.service.requests().at(1));
  EXPECT_EQ(chat["model"], "openai/gpt-oss-120b");
  // Index 1 is the user message, after the system message. The expected text comes from the same
  // builder the client's prompt must match, so this checks that the transcript and the selection
  // both reach it.
  EXPECT_EQ(chat["messages"][1]["content"], build_chat_user_message("w", "old text"));
}

// Shows how one configured address yields both endpoints, and how the configured model is chosen
// and sent to both.
TEST(CloudTranscription, CustomAddressTable) {
  struct Case {
    std::optional<std::string> base_path;  // appended to the stub's address; none = default
    // No value leaves the request's model unset, which differs from a value that is present but
    // blank.
    std::optional<std::string> model;
    std::string transcription_path;
    std::string chat_path;
    std::string sent_model;
  };
  // Trailing slashes are dropped, so "/v1//" gives "/v1/audio/transcriptions". An address that
  // already ends in the transcription path is cut back to its base first, so
  // "/v1/audio/transcriptions///" still gives "/v1/chat/completions" for the chat. "/api" stays as
  // it is, with no "/v1" added. A blank model ("   " or "") falls back to the default, but "
  // my-model " is sent with its spaces: blankness is tested on the trimmed name, and the name
  // itself is not trimmed.
  const Case cases[] = {
      {"/v1//", std::nullopt, "/v1/audio/transcriptions", "/v1/chat/completions",
       "openai/whisper-large-v3-turbo"},
      {"/v1/audio/transcriptions", "   ", "/v1/audio/transcriptions", "/v1/chat/completions",
       "openai/whisper-large-v3-turbo"},
      {"/v1/audio/transcriptions///", " my-model ", "/v1/audio/transcriptions",
       "/v1/chat/completions", " my-model "},
      {"/api", "m", "/api/audio/transcriptions", "/api/chat/completions", "m"},
      {std::nullopt, "", "/v1/openai/audio/transcriptions", "/v1/openai/chat/completions",
       "openai/whisper-large-v3-turbo"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.service.script(c.transcription_path, {whisper_text("say hi")});
    f.service.script(c.chat_path, {chat_text("Hi!")});
    auto r = f.request(ApiProvider::Custom);
    // A custom server is asked for a clean-up only when text is selected; without this line the
    // second request would be missing.
    r.selected_text = " selected ";
    // Declared outside the block so that the string outlives f.run(); the address field can be
    // assigned from a string_view, so nothing here may rely on it keeping a copy.
    std::string base;
    if (c.base_path) {
      base = f.service.stub().base_url() + *c.base_path;
      r.custom_api_url = base;
    }
    // Skipped when the case has no model, so that the default is reached through an unset field as
    // well as through a blank one.
    if (c.model) r.custom_model_name = *c.model;
    auto text = f.run(r);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text.value(), "Hi!");
    const auto recs = f.service.requests();
    ASSERT_EQ(recs.size(), 2u) << c.transcription_path;
    EXPECT_EQ(recs[0].path, c.transcription_path);
    EXPECT_EQ(recs[0].parts.at(1).content, c.sent_model);
    EXPECT_EQ(recs[1].path, c.chat_path);
    // The chat request has no model setting of its own: it names the same model as the
    // transcription.
    EXPECT_EQ(body_json(recs[1])["model"], c.sent_model);
  }
}

// Two runs share one fixture and one request object, so the second count includes the first run's
// request.
TEST(CloudTranscription, CustomWithoutSelectionOrWithEmptyAddress) {
  Fixture f;
  f.service.script("/v1/audio/transcriptions", {whisper_text("plain")});
  auto r = f.request(ApiProvider::Custom);
  const std::string base = f.service.stub().base_url() + "/v1";
  r.custom_api_url = base;
  // Only white space, which counts as no selection: the transcript is returned as it is and no
  // chat request follows.
  r.selected_text = "  \n ";
  auto text = f.run(r);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text.value(), "plain");
  EXPECT_EQ(f.service.requests().size(), 1u);

  // An address that is set but empty is not the same as an unset one. It does not fall back to the
  // default address; the run fails.
  r.custom_api_url = std::string_view();
  auto empty = f.run(r);
  ASSERT_FALSE(empty);
  // rfind with position 0 can match only at the start, so this is a prefix check; the rest of the
  // message is left open.
  EXPECT_EQ(empty.error().rfind("Custom Whisper API request failed: ", 0), 0u) << empty.error();
  // Still the one request of the first run: the failed run never reached the stub.
  EXPECT_EQ(f.service.requests().size(), 1u);
}

// Covers the raw upload and the ways its reply is read. Nothing is selected, so no chat request
// follows even when the transcription succeeds.
TEST(CloudTranscription, HuggingFaceTranscription) {
  struct Case {
    Reply reply;
    // No value means the run must fail with `error`; an empty string is a success with no words.
    std::optional<std::string> text;
    std::string error;
  };
  // An object without "text" is a success with empty text, whereas a JSON array is a parse error
  // that names the position. A failure status is quoted with its body. In the last case the body
  // cannot be read to its end, so a placeholder stands in the message and the fragment that did
  // arrive is not quoted.
  const Case cases[] = {
      {whisper_text("hf words"), "hf words", ""},
      {json(R"({"other":1})"), "", ""},
      {json(R"({"error":"loading"})", 503), std::nullopt,
       R"(Hugging Face API returned status code 503 Service Unavailable. Response body: {"error":"loading"})"},
      {json("[]"), std::nullopt,
       "Failed to parse Hugging Face JSON response: invalid type: sequence, expected struct "
       "HuggingFaceResponse at line 1 column 1"},
      {Reply{500, "{\"err", true}, std::nullopt,
       "Hugging Face API returned status code 500 Internal Server Error. Response body: <failed "
       "to read response body>"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.service.script("/hf-inference/models/openai/whisper-large-v3-turbo", {c.reply});
    auto r = f.request(ApiProvider::HuggingFace);
    // Set only to show that neither value reaches the service: the body below must equal the
    // recording, byte for byte.
    r.language = "de";
    r.dictionary = "terms";
    auto text = f.run(r);
    // outcome() turns success or failure into one string, so a single comparison covers both kinds
    // of case.
    EXPECT_EQ(outcome(text), outcome(c.text, c.error));
    const auto recs = f.service.requests();
    // One request in the failing cases too: a 503 or a 500 does not make the client send the
    // recording again.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].body, f.wav_bytes());
    EXPECT_EQ(recs[0].header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(recs[0].header("Content-Type"), "audio/wav");
    EXPECT_EQ(recs[0].header("x-wait-for-model"), "true");
    EXPECT_FALSE(recs[0].multipart);
  }
}

// The clean-up tries a list of chat models in order. The blocks show when it moves on, when it
// stops and what it reports; each has its own fixture because the scripted replies are used up in
// order.
TEST(CloudTranscription, HuggingFaceCleanUpLoop) {
  const std::string chat = "/v1/chat/completions";
  const std::string transcription = "/hf-inference/models/openai/whisper-large-v3-turbo";
  {
    // The first model fails with 500, the second answers.
    Fixture f;
    // Opened before the run, so that the lines written during it are the ones read back below.
    LogWindow log;
    f.service.script(transcription, {whisper_text("translate this")});
    f.service.script(chat, {json(R"({"error":"x"})", 500), chat_text("Translated.")});
    auto r = f.request(ApiProvider::HuggingFace);
    // Ten characters but 19 bytes in UTF-8 (nine Cyrillic letters of two bytes and a space). The
    // log line below must say 10, so this selection tells a count of characters from a count of
    // bytes.
    r.selected_text = "Привет мир";
    auto text = f.run(r);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text.value(), "Translated.");
    const auto recs = f.service.requests();
    // The transcription, the model that failed and the model that answered.
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(body_json(recs[1])["model"], "meta-llama/Llama-3.3-70B-Instruct");
    EXPECT_EQ(body_json(recs[2])["model"], "Qwen/Qwen2.5-72B-Instruct");
    const auto lines = log.lines();
    EXPECT_TRUE(contains(lines,
                         "[INFO] [LLM] Executing Hugging Face context editing for selected "
                         "text (10 chars, prompt: 14 chars)..."))
        << lines;
    EXPECT_TRUE(contains(lines,
                         "[WARN] [LLM] Hugging Face model 'meta-llama/Llama-3.3-70B-Instruct' "
                         "failed: Hugging Face Chat Completions API returned status code "
                         "500 Internal Server Error"));
    EXPECT_TRUE(contains(lines,
                         "Hugging Face context editing succeeded with model "
                         "'Qwen/Qwen2.5-72B-Instruct'"));
    // The log may give the lengths of the selection and of the spoken instruction, but not their
    // words.
    EXPECT_FALSE(contains(lines, "Привет"));
    EXPECT_FALSE(contains(lines, "translate this"));
  }
  {
    // 403 stops the loop at once; the selection is not replaced by the spoken instruction.
    Fixture f;
    f.service.script(transcription, {whisper_text("make it formal")});
    f.service.script(chat, {json(R"({"error":"forbidden"})", 403)});
    auto r = f.request(ApiProvider::HuggingFace);
    r.selected_text = "hey";
    auto text = f.run(r);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(),
              "Failed to apply the spoken edit to the selected text: Hugging Face Chat Completions "
              "API returned status code 403 Forbidden. Response body: {\"error\":\"forbidden\"}");
    // The transcription and one chat request; had the loop gone on after the 403, there would be
    // more.
    EXPECT_EQ(f.service.requests().size(), 2u);
  }
  {
    // All six fail with 500.
    Fixture f;
    LogWindow log;
    f.service.script(transcription, {whisper_text("make it formal")});
    // A single scripted reply answers all six chat requests: the stub repeats the last one it has.
    f.service.script(chat, {json("boom", 500)});
    auto r = f.request(ApiProvider::HuggingFace);
    r.selected_text = "hey";
    auto text = f.run(r);
    ASSERT_FALSE(text);
    const auto recs = f.service.requests();
    // One transcription plus six chat models. Asserted, because the loop below reads recs[1] to
    // recs[6].
    ASSERT_EQ(recs.size(), 7u);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(body_json(recs[1 + i])["model"], kHuggingFaceChatModels[i]);
    }
    const std::string sixth =
        "Hugging Face Chat Completions API returned status code 500 Internal Server Error. "
        "Response body: boom";
    // With every model failed, the error carries the last model's answer, not a list of all of
    // them.
    EXPECT_EQ(text.error(), "Failed to apply the spoken edit to the selected text: " + sixth);
    const auto lines = log.lines();
    // The closing summary reads "Hugging Face all LLM models failed", so it does not match this
    // text and the count stays at one line per model.
    EXPECT_EQ(count_occurrences(lines, "[WARN] [LLM] Hugging Face model '"), 6u);
    EXPECT_TRUE(contains(lines, "[WARN] [LLM] Hugging Face all LLM models failed: " + sixth));
  }
  {
    // No selection: no chat request at all.
    Fixture f;
    f.service.script(transcription, {whisper_text("just words")});
    auto r = f.request(ApiProvider::HuggingFace);
    // A space and a tab: a selection of white space is treated like none. Leaving the chat path
    // unscripted and counting one request shows that the loop is never entered.
    r.selected_text = " \t";
    auto text = f.run(r);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text.value(), "just words");
    EXPECT_EQ(f.service.requests().size(), 1u);
  }
}

// The chat services' answers as they come today: Groq's for a retired model, the Hugging Face
// router's for a model none of the account's providers serves, and the refusals that still end
// the Hugging Face model loop.
TEST(CloudTranscription, ChatServicesAnswersOfToday) {
  // The bodies are kept as constants because the expected errors and log lines quote them whole.
  // Adjacent raw literals join without a separator, so a space at a break has to be inside one of
  // them.
  const std::string decommissioned =
      R"({"error":{"message":"The model `openai/gpt-oss-120b` has been decommissioned and is no )"
      R"(longer supported. Please refer to https://console.groq.com/docs/deprecations for a )"
      R"(recommendation on which model to use instead.","type":"invalid_request_error",)"
      R"("code":"model_decommissioned"}})";
  const std::string unsupported =
      R"({"error":{"message":"The requested model 'meta-llama/Llama-3.3-70B-Instruct' is not )"
      R"(supported by any provider you have enabled.","type":"invalid_request_error",)"
      R"("param":"model","code":"model_not_supported"}})";
  // Has the same status and "type" as the two bodies above but no "code", so it must be treated as
  // an ordinary 400.
  const std::string bad_request =
      R"({"error":{"message":"messages: at least one message is required",)"
      R"("type":"invalid_request_error"}})";
  const std::string groq_400 =
      "Groq Chat Completions API returned status code 400 Bad Request. Response body: ";
  const std::string hf_400 =
      "Hugging Face Chat Completions API returned status code 400 Bad Request. Response body: ";
  const std::string edit_failed = "Failed to apply the spoken edit to the selected text: ";
  // Stops after "; " because the ending depends on the case: the raw transcript is used, or the
  // selected text is left as it was.
  const std::string groq_retired =
      "[WARN] [LLM] Groq chat model 'openai/gpt-oss-120b' has been "
      "decommissioned by the service; ";
  struct Case {
    const char* name;
    ApiProvider provider;
    const char* selected;
    std::vector<Reply> chat;  // the chat endpoint's replies, in order
    // No value means the run must fail with `error`.
    std::optional<std::string> text;
    std::string error;
    std::vector<std::string> chat_models;  // the models asked, in order
    std::vector<std::string> logged;       // lines (or their starts) that must be in the log
    std::vector<std::string> not_logged;
  };
  // The body decides as well as the status. For Hugging Face a 400 with "model_not_supported"
  // leads to the next model, while another 400 or a 401 ends the loop. There chat_text("never") is
  // scripted second, so a loop that wrongly went on would return "never" and send a third request.
  // For Groq a retired model replaces the usual "chat cleanup failed" warning, and without
  // selected text the transcript is still returned.
  const Case cases[] = {
      {"groq: a retired model is logged as such; the transcript stays",
       ApiProvider::Groq,
       "",
       {json(decommissioned, 400)},
       "raw words",
       "",
       {"openai/gpt-oss-120b"},
       {groq_retired + "using the raw transcript: " + groq_400 + decommissioned + "\n"},
       {"chat cleanup failed"}},
      {"groq: a retired model with selected text",
       ApiProvider::Groq,
       "the selection",
       {json(decommissioned, 400)},
       std::nullopt,
       edit_failed + groq_400 + decommissioned,
       {"openai/gpt-oss-120b"},
       {groq_retired + "the selected text is left as it was: " + groq_400 + decommissioned + "\n"},
       {}},
      {"groq: another 400 is an ordinary failure",
       ApiProvider::Groq,
       "",
       {json(bad_request, 400)},
       "raw words",
       "",
       {"openai/gpt-oss-120b"},
       {"[WARN] [LLM] Groq chat cleanup failed; using the raw transcript: " + groq_400 +
        bad_request + "\n"},
       {"decommissioned"}},
      {"hugging face: a model no provider serves, then one that answers",
       ApiProvider::HuggingFace,
       "Hallo Welt",
       {json(unsupported, 400), chat_text("Hello world.")},
       "Hello world.",
       "",
       {"meta-llama/Llama-3.3-70B-Instruct", "Qwen/Qwen2.5-72B-Instruct"},
       {"[WARN] [LLM] Hugging Face model 'meta-llama/Llama-3.3-70B-Instruct' failed: " + hf_400 +
            unsupported + "\n",
        "[INFO] [LLM] Hugging Face context editing succeeded with model "
        "'Qwen/Qwen2.5-72B-Instruct'\n"},
       {}},
      {"hugging face: another 400 still ends the loop",
       ApiProvider::HuggingFace,
       "Hallo Welt",
       {json(bad_request, 400), chat_text("never")},
       std::nullopt,
       edit_failed + hf_400 + bad_request,
       {"meta-llama/Llama-3.3-70B-Instruct"},
       {},
       {}},
      {"hugging face: a 401 still ends the loop",
       ApiProvider::HuggingFace,
       "Hallo Welt",
       {json(R"({"error":"Invalid credentials in Authorization header"})", 401),
        chat_text("never")},
       std::nullopt,
       edit_failed +
           "Hugging Face Chat Completions API returned status code 401 Unauthorized. Response "
           "body: {\"error\":\"Invalid credentials in Authorization header\"}",
       {"meta-llama/Llama-3.3-70B-Instruct"},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    LogWindow log;
    const bool groq = c.provider == ApiProvider::Groq;
    f.service.script(groq ? "/openai/v1/audio/transcriptions"
                          : "/hf-inference/models/openai/whisper-large-v3-turbo",
                     {whisper_text("raw words")});
    f.service.script(groq ? "/openai/v1/chat/completions" : "/v1/chat/completions", c.chat);
    auto r = f.request(c.provider);
    r.selected_text = c.selected;
    auto text = f.run(r);
    EXPECT_EQ(outcome(text), outcome(c.text, c.error));
    const auto recs = f.service.requests();
    // The transcription plus one request per expected model: the case with two models must send
    // three. Asserted before the loop indexes into the list.
    ASSERT_EQ(recs.size(), 1 + c.chat_models.size());
    for (std::size_t i = 0; i < c.chat_models.size(); ++i) {
      EXPECT_EQ(body_json(recs[1 + i])["model"], c.chat_models[i]);
    }
    const auto lines = log.lines();
    // Expected lines that end in "\n" also pin that nothing follows the quoted body.
    for (const auto& line : c.logged) EXPECT_TRUE(contains(lines, line)) << line << "\n" << lines;
    for (const auto& part : c.not_logged) EXPECT_FALSE(contains(lines, part)) << lines;
  }
}

// Recordings of different lengths in a row, around the warmed spare buffer's size: each upload
// carries exactly its own file, never a longer predecessor's tail or its bytes.
TEST(CloudTranscription, EachUploadCarriesExactlyItsRecording) {
  Fixture f;
  // Done before the first round, so that the uploads meet the spare buffer already in place. The
  // one fixture spans the rounds because the point is what one upload might leave for the next.
  warm_up_recording_buffer();
  // Counted in 16-bit mono samples, so 524288 of them are 1 MiB of audio. The order matters: 40
  // follows 600000 to expose a leftover tail, 1600 comes back after longer recordings, and 0 is a
  // file without any samples.
  const std::size_t lengths[] = {1600, 600000, 40, 524288, 1600, 0, 3000};
  std::vector<Reply> replies;
  for (std::size_t round = 0; round < std::size(lengths); ++round) {
    // A numbered text ties each reply to its round, so a result from another round would show.
    replies.push_back(whisper_text("take " + std::to_string(round)));
  }
  f.service.script("/hf-inference/models/openai/whisper-large-v3-turbo", replies);
  for (std::size_t round = 0; round < std::size(lengths); ++round) {
    const std::string path = (f.dir / ("take-" + std::to_string(round) + ".wav")).string();
    // The samples depend on the round as well as on the position. Rounds 0 and 4 both have 1600
    // samples, but the first starts at 0 and the other at 4 * 7919 = 31676, so old bytes of the
    // same length would be noticed. The mask keeps the value within 16 bits before the cast.
    write_pcm16_wav(path, lengths[round], 16000, 1, [round](std::size_t i) {
      return static_cast<std::int16_t>((i * 131 + round * 7919) & 0xFFFF);
    });
    // With the clean-up off a round sends exactly one request.
    auto r = f.request(ApiProvider::HuggingFace, false);
    r.wav_path = path;
    auto text = f.run(r);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text.value(), "take " + std::to_string(round));
    const auto recs = f.service.requests();
    // The list grows over the rounds, so this round's request is the last one.
    ASSERT_EQ(recs.size(), round + 1);
    EXPECT_EQ(recs.back().body, read_file(path)) << "recording " << round;
  }
}
