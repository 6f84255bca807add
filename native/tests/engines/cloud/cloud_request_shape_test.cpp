// What each service receives, one table per service: the multipart parts (names and values) and
// the JSON bodies, byte for byte, with a language set and with "auto", as a loopback stub records
// them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud_test_support.h"
#include "engines/cloud/cloud_providers.h"
#include "engines/cloud/prompts.h"

using namespace kelo::engines;
using namespace kelo::testing;
using kelo::settings::ApiProvider;
using ordered = nlohmann::ordered_json;

namespace {

// Used for the fixtures and for the expected key headers alike.
constexpr const char* kKey = "sk-SHAPE-0707";

using Parts = std::vector<std::pair<std::string, std::string>>;  // after the file part

// One dictation's settings and the form fields they must produce. The same row also feeds the
// expected chat body, so a setting that is left out of the form can still be required in the
// prompt.
struct Row {
  const char* language;
  const char* dictionary;
  const char* selected;
  Parts parts;
};

// The chat body as the service must receive it: keys in this order, compact, nothing else.
std::string chat_body(std::string_view model, const Row& row, std::string_view transcript,
                      std::optional<std::string_view> reasoning_effort) {
  // Tells the prompt builder whether text is selected. A plain test for emptiness is enough
  // because the rows hold either "" or real words, never just white space.
  const bool selected = !std::string_view(row.selected).empty();
  // The ordered type keeps the keys as they are inserted. Plain nlohmann::json sorts them, which
  // would put "messages" before "model" and "content" before "role" and break the comparison of
  // bytes.
  ordered body;
  body["model"] = model;
  body["messages"] = ordered::array(
      {ordered{{"role", "system"},
               {"content", build_llm_system_prompt(row.language, row.dictionary, selected)}},
       ordered{{"role", "user"}, {"content", build_chat_user_message(transcript, row.selected)}}});
  // Without a value the key is left out altogether, not sent as null; the string "none" is a value
  // and is sent.
  if (reasoning_effort) body["reasoning_effort"] = *reasoning_effort;
  // dump() without an indent writes no spaces or line breaks, which is the compact form expected
  // from the client.
  return body.dump();
}

// Checks a multipart upload: the recording first, then the row's fields in order. The assertion on
// the count leaves only this helper, not the calling test, so the caller's later checks still run.
void expect_form(const RecordedRequest& rec, const std::string& wav, const Parts& parts) {
  EXPECT_TRUE(rec.multipart);
  EXPECT_EQ(rec.header("Authorization"), std::string("Bearer ") + kKey);
  ASSERT_EQ(rec.parts.size(), 1 + parts.size());
  EXPECT_EQ(rec.parts[0].name, "file");
  EXPECT_EQ(rec.parts[0].filename, "audio.wav");
  EXPECT_EQ(rec.parts[0].content_type, "audio/wav");
  EXPECT_EQ(rec.parts[0].content, wav);
  // Field i of the row is part 1 + i of the request, because the recording takes part 0.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(rec.parts[1 + i].name, parts[i].first);
    EXPECT_EQ(rec.parts[1 + i].content, parts[i].second);
    // A file name would mark the part as a file rather than a text field.
    EXPECT_TRUE(rec.parts[1 + i].filename.empty());
  }
}

// Checks a JSON request against the exact bytes that chat_body() or a caller built.
void expect_chat(const RecordedRequest& rec, const std::string& path, const std::string& body) {
  EXPECT_EQ(rec.path, path);
  EXPECT_EQ(rec.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(rec.header("Content-Type"), "application/json");
  EXPECT_FALSE(rec.multipart);
  EXPECT_EQ(rec.body, body);
}

// OpenAI's transcription reply today: the text, the languages it heard and the usage.
Reply gpt_transcribe_reply(const std::string& text) {
  // The text is pasted in without escaping, so a quote or a backslash in it would break the JSON.
  // The extra keys are there to show that the client takes "text" and gets by with the rest
  // present.
  return json(R"({"text":")" + text +
              R"(","languages":["de"],"usage":{"type":"tokens","input_tokens":14,)"
              R"("input_token_details":{"text_tokens":0,"audio_tokens":14},"output_tokens":45,)"
              R"("total_tokens":59}})");
}

// Runs the row's dictation through the stub, checks its outcome, returns what the stub received.
std::vector<RecordedRequest> run_row(CloudCallFixture& f, ApiProvider provider, const Row& row,
                                     const std::string& outcome_text, bool post_process = true) {
  // Sets all three values from the row, also when they are empty, so an empty string must act like
  // an absent setting.
  auto r = f.request(provider, post_process);
  r.language = row.language;
  r.dictionary = row.dictionary;
  r.selected_text = row.selected;
  // An expectation, not an assertion: a wrong outcome is reported, and the recorded requests are
  // still returned for the caller to check. The string starts with "text: " or "error: ".
  EXPECT_EQ(outcome(f.run(r)), outcome_text);
  return f.service.requests();
}

}  // namespace

// gpt-transcribe takes the language as the array "languages" (one "languages[]" part), never
// "language"; gpt-6-luna's chat body ends with "reasoning_effort":"none".
TEST(CloudRequestShape, OpenAi) {
  // The dictionary is trimmed to "Kelo, gRPC" for the prompt part. "auto" and "" send no language
  // part, and neither does "uk", so a language that is set is not always forwarded in the form. It
  // still counts for the chat body, whose system prompt is built from the row's language.
  const Row rows[] = {
      {"de",
       "  Kelo, gRPC ",
       "",
       {{"model", "gpt-transcribe"}, {"languages[]", "de"}, {"prompt", "Kelo, gRPC"}}},
      {"auto", "", "", {{"model", "gpt-transcribe"}}},
      {"", "", "", {{"model", "gpt-transcribe"}}},
      {"uk", "", "the selection", {{"model", "gpt-transcribe"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("language '") + row.language + "'");
    // A new fixture per row, so that recs[0] is this row's transcription.
    CloudCallFixture f(kKey);
    f.service.script("/v1/audio/transcriptions", {gpt_transcribe_reply("raw words")});
    f.service.script("/v1/chat/completions", {chat_text("Clean words.")});
    const auto recs = run_row(f, ApiProvider::OpenAi, row, "text: Clean words.");
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].path, "/v1/audio/transcriptions");
    expect_form(recs[0], f.wav_bytes(), row.parts);
    // The expected transcript "raw words" is the text of the scripted reply: the extra "languages"
    // and "usage" keys must not leak into the chat message.
    expect_chat(recs[1], "/v1/chat/completions", chat_body("gpt-6-luna", row, "raw words", "none"));
  }
}

TEST(CloudRequestShape, Groq) {
  // Here the language travels in a single "language" field, and "auto" and an empty dictionary
  // leave their fields out. The clean-up runs in all three rows, with or without a selection.
  const Row rows[] = {
      {"de", "Kelo", "", {{"model", "whisper-large-v3"}, {"language", "de"}, {"prompt", "Kelo"}}},
      {"auto", "", "", {{"model", "whisper-large-v3"}}},
      {"fr", "", "the selection", {{"model", "whisper-large-v3"}, {"language", "fr"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("language '") + row.language + "'");
    CloudCallFixture f(kKey);
    f.service.script("/openai/v1/audio/transcriptions", {whisper_text("raw words")});
    f.service.script("/openai/v1/chat/completions", {chat_text("Clean words.")});
    const auto recs = run_row(f, ApiProvider::Groq, row, "text: Clean words.");
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].path, "/openai/v1/audio/transcriptions");
    expect_form(recs[0], f.wav_bytes(), row.parts);
    // No value for the reasoning effort, so the body must end after "messages".
    expect_chat(recs[1], "/openai/v1/chat/completions",
                chat_body("openai/gpt-oss-120b", row, "raw words", std::nullopt));
  }
}

// The custom server's clean-up runs only for selected text; without it there is one request.
TEST(CloudRequestShape, Custom) {
  // No row sets an address or a model, so these are the shapes for the defaults: the paths under
  // "/v1/openai" and the default model name.
  const Row rows[] = {
      {"de",
       "Kelo",
       "the selection",
       {{"model", "openai/whisper-large-v3-turbo"}, {"language", "de"}, {"prompt", "Kelo"}}},
      {"auto", "", "the selection", {{"model", "openai/whisper-large-v3-turbo"}}},
      {"ru", "", "", {{"model", "openai/whisper-large-v3-turbo"}, {"language", "ru"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("language '") + row.language + "'");
    CloudCallFixture f(kKey);
    f.service.script("/v1/openai/audio/transcriptions", {whisper_text("raw words")});
    f.service.script("/v1/openai/chat/completions", {chat_text("Clean words.")});
    // True when the first character is not the terminator, that is, when the row has a selection.
    // It sets both the expected text and the expected number of requests.
    const bool chat = *row.selected != '\0';
    const auto recs =
        run_row(f, ApiProvider::Custom, row, chat ? "text: Clean words." : "text: raw words");
    ASSERT_EQ(recs.size(), chat ? 2u : 1u);
    EXPECT_EQ(recs[0].path, "/v1/openai/audio/transcriptions");
    expect_form(recs[0], f.wav_bytes(), row.parts);
    // Without a selection there is no recs[1] to look at.
    if (chat) {
      // The chat request names the speech model, because the custom provider has one model for
      // both calls.
      expect_chat(recs[1], "/v1/openai/chat/completions",
                  chat_body("openai/whisper-large-v3-turbo", row, "raw words", std::nullopt));
    }
  }
}

// The recording goes as it is, without the language; the clean-up of selected text asks the first
// chat model.
TEST(CloudRequestShape, HuggingFace) {
  // The parts stay empty because this upload is no form. The language and the dictionary still
  // differ between the rows, and they show up only in the system prompt of the clean-up.
  const Row rows[] = {
      {"de", "Kelo", "the selection", {}},
      {"auto", "", "the selection", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("language '") + row.language + "'");
    CloudCallFixture f(kKey);
    f.service.script("/hf-inference/models/openai/whisper-large-v3-turbo",
                     {whisper_text("raw words")});
    f.service.script("/v1/chat/completions", {chat_text("Clean words.")});
    const auto recs = run_row(f, ApiProvider::HuggingFace, row, "text: Clean words.");
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].path, "/hf-inference/models/openai/whisper-large-v3-turbo");
    // The body is the bare file, so its type is given by the request's own Content-Type header
    // rather than by a part.
    EXPECT_FALSE(recs[0].multipart);
    EXPECT_EQ(recs[0].body, f.wav_bytes());
    EXPECT_EQ(recs[0].header("Content-Type"), "audio/wav");
    expect_chat(recs[1], "/v1/chat/completions",
                chat_body("meta-llama/Llama-3.3-70B-Instruct", row, "raw words", std::nullopt));
  }
}

// One generateContent body for the first model, gemini-3.8-flash: the audio inline, then the
// instructions in the language's form.
TEST(CloudRequestShape, Gemini) {
  // The parts stay empty and unused: this provider gets JSON with the audio in it, and the
  // settings go into the prompt text.
  const Row rows[] = {
      {"de", "Kelo", "", {}},
      {"auto", "", "", {}},
      {"es", "", "the selection", {}},
  };
  // Six runs in all. The flag changes the wording of the prompt but not the number of requests,
  // since one call both transcribes and cleans up.
  for (const bool post_process : {true, false}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string("language '") + row.language + "'");
      CloudCallFixture f(kKey);
      f.service.script("/v1beta/models/gemini-3.8-flash:generateContent", {gemini_text("Hallo.")});
      const auto recs = run_row(f, ApiProvider::Gemini, row, "text: Hallo.", post_process);
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0].path, "/v1beta/models/gemini-3.8-flash:generateContent");
      // The key goes in this provider's own header, and the next check makes sure that it is not
      // sent as a bearer token too.
      EXPECT_EQ(recs[0].header("x-goog-api-key"), kKey);
      EXPECT_FALSE(recs[0].has_header("Authorization"));
      EXPECT_EQ(recs[0].header("Content-Type"), "application/json");
      // The nested braces matter: a list of key and value pairs becomes an object, whereas
      // {"text", x} alone would become an array of two strings.
      const ordered audio = {
          {"inlineData", {{"mimeType", "audio/wav"}, {"data", encode_base64(f.wav_bytes())}}}};
      const ordered prompt = {
          {"text", build_gemini_prompt(row.language, row.dictionary, row.selected, post_process)}};
      ordered content;
      // The order is part of the contract under test: the audio comes before the instructions.
      content["parts"] = ordered::array({audio, prompt});
      ordered body;
      // The explicit array() keeps the single content as a list with one element.
      body["contents"] = ordered::array({content});
      EXPECT_EQ(recs[0].body, body.dump());
    }
  }
}

// The model order of a Gemini transcription: gemini-3.8-flash, then gemini-3.6-flash, and no other.
TEST(CloudRequestShape, GeminiModelOrder) {
  // Both models answer 503, so the walk has to go to the end of its list. Two requests in all mean
  // that no model is asked twice and no third one follows.
  CloudCallFixture f(kKey);
  f.service.script("/v1beta/models/gemini-3.8-flash:generateContent", {json("busy", 503)});
  f.service.script("/v1beta/models/gemini-3.6-flash:generateContent", {json("busy", 503)});
  auto text = f.run(f.request(ApiProvider::Gemini));
  // The final error quotes the last model only; the first model's failure is not repeated in it.
  EXPECT_EQ(outcome(text),
            "error: All Gemini models failed: Gemini API model 'gemini-3.6-flash' returned 503 "
            "Service Unavailable: busy");
  const auto recs = f.service.requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].path, "/v1beta/models/gemini-3.8-flash:generateContent");
  EXPECT_EQ(recs[1].path, "/v1beta/models/gemini-3.6-flash:generateContent");
}
