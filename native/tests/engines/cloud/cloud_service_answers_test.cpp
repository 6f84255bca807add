// What the services answer when something is wrong for good: a retired model (OpenAI's and Groq's
// 404 "model_not_found", Groq's 400 "model_decommissioned") is logged as such on every path that
// names one; and a reply body of megabytes is quoted in an error or a log line only by its first
// few KiB, with the key that was sent scrubbed out first.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud_test_support.h"
#include "engines/cloud/cloud_providers.h"
#include "util/text_util.h"
#include "util/utf8.h"
#include "util/utf8_lossy.h"

using namespace kelo::engines;
using namespace kelo::testing;
using kelo::settings::ApiProvider;

namespace {

// Long enough to be cut in two by the quote limit in the last test, which looks for its first six
// characters as a leftover.
constexpr const char* kKey = "sk-RETIRED-CUT-5150";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The services' own bodies (OpenAI pretty-prints its errors).
const std::string kOpenAiDeprecated =
    "{\n    \"error\": {\n        \"message\": \"The model `gpt-6-luna` has been deprecated, learn "
    "more here: https://platform.openai.com/docs/deprecations\",\n        \"type\": "
    "\"invalid_request_error\",\n        \"param\": null,\n        \"code\": "
    "\"model_not_found\"\n    }\n}\n";
// Has the same code as the body above but another message; the log must use the same "retired"
// wording for both.
const std::string kOpenAiMissing =
    "{\n    \"error\": {\n        \"message\": \"The model `gpt-transcribe` does not exist or you "
    "do not have access to it.\",\n        \"type\": \"invalid_request_error\",\n        "
    "\"param\": null,\n        \"code\": \"model_not_found\"\n    }\n}\n";
// Used with two statuses below: with 404 it means a retired model, with 400 it is an ordinary
// failure.
const std::string kGroqMissing =
    R"({"error":{"message":"The model `openai/gpt-oss-120b` does not exist or you do not have )"
    R"(access to it.","type":"invalid_request_error","code":"model_not_found"}})";
// Here the code alone names the retirement, and it comes with a 400 rather than a 404.
const std::string kGroqDecommissioned =
    R"({"error":{"message":"The model `openai/gpt-oss-120b` has been decommissioned and is no )"
    R"(longer supported. Please refer to https://console.groq.com/docs/deprecations for a )"
    R"(recommendation on which model to use instead.","type":"invalid_request_error",)"
    R"("code":"model_decommissioned"}})";
// A 404 whose code is not "model_not_found", to show that the status alone does not mark a model
// as retired.
const std::string kPlainNotFound = R"({"error":{"message":"Not found","code":"not_found"}})";

}  // namespace

TEST(CloudServiceAnswers, RetiredModelsAreLoggedAsSuch) {
  const std::string openai_404 =
      "OpenAI Chat Completions API returned status code 404 Not Found. Response body: ";
  const std::string groq_404 =
      "Groq Chat Completions API returned status code 404 Not Found. Response body: ";
  const std::string groq_400 =
      "Groq Chat Completions API returned status code 400 Bad Request. Response body: ";
  const std::string openai_whisper_404 =
      "OpenAI Whisper API returned status code 404 Not Found. Response body: ";
  // Begins with the quote that closes the model's name and ends before the consequence, so an
  // expected line is the name, this text, the consequence and the quoted error.
  const std::string retired = "' has been retired by the service or is not open to this key; ";
  struct Case {
    const char* name;
    ApiProvider provider;
    bool post_process;
    const char* selected;
    Reply transcription;
    Reply chat;
    std::string outcome;
    std::string logged;  // a whole WARN line; empty: no retired-model line at all
  };
  // The consequence depends on where the model failed: a failed clean-up keeps the transcript, or
  // leaves the selected text alone and returns an error, while a failed transcription yields
  // nothing. In the transcription cases chat_text("never") would show up if the run went on to the
  // chat. The preview has the same error as the final run but must not write the retired line. The
  // last two cases pair a code and a status that do not belong together.
  const Case cases[] = {
      {"openai chat: deprecated", ApiProvider::OpenAi, true, "", whisper_text("raw words"),
       json(kOpenAiDeprecated, 404), "text: raw words",
       "[WARN] [LLM] OpenAI chat model 'gpt-6-luna" + retired +
           "using the raw transcript: " + openai_404 + kOpenAiDeprecated},
      {"openai chat: deprecated, with selected text", ApiProvider::OpenAi, true, "sel",
       whisper_text("raw words"), json(kOpenAiDeprecated, 404),
       "error: Failed to apply the spoken edit to the selected text: " + openai_404 +
           kOpenAiDeprecated,
       "[WARN] [LLM] OpenAI chat model 'gpt-6-luna" + retired +
           "the selected text is left as it was: " + openai_404 + kOpenAiDeprecated},
      {"openai transcription: no such model", ApiProvider::OpenAi, true, "",
       json(kOpenAiMissing, 404), chat_text("never"),
       "error: " + openai_whisper_404 + kOpenAiMissing,
       "[WARN] [LLM] OpenAI transcription model 'gpt-transcribe" + retired +
           "nothing is transcribed: " + openai_whisper_404 + kOpenAiMissing},
      {"openai preview: said by the final transcription only", ApiProvider::OpenAi, false, "",
       json(kOpenAiMissing, 404), chat_text("never"),
       "error: " + openai_whisper_404 + kOpenAiMissing, ""},
      {"groq chat: 404", ApiProvider::Groq, true, "", whisper_text("raw words"),
       json(kGroqMissing, 404), "text: raw words",
       "[WARN] [LLM] Groq chat model 'openai/gpt-oss-120b" + retired +
           "using the raw transcript: " + groq_404 + kGroqMissing},
      {"groq chat: 400 decommissioned", ApiProvider::Groq, true, "", whisper_text("raw words"),
       json(kGroqDecommissioned, 400), "text: raw words",
       "[WARN] [LLM] Groq chat model 'openai/gpt-oss-120b' has been decommissioned by the "
       "service; using the raw transcript: " +
           groq_400 + kGroqDecommissioned},
      {"a 404 of another kind is an ordinary failure", ApiProvider::Groq, true, "",
       whisper_text("raw words"), json(kPlainNotFound, 404), "text: raw words", ""},
      {"model_not_found under another status is not a retirement", ApiProvider::Groq, true, "",
       whisper_text("raw words"), json(kGroqMissing, 400), "text: raw words", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudCallFixture f(kKey);
    // One window per case, so that a line from an earlier case cannot satisfy or spoil this one.
    LogWindow log;
    const bool groq = c.provider == ApiProvider::Groq;
    f.service.script(groq ? "/openai/v1/audio/transcriptions" : "/v1/audio/transcriptions",
                     {c.transcription});
    f.service.script(groq ? "/openai/v1/chat/completions" : "/v1/chat/completions", {c.chat});
    auto r = f.request(c.provider, c.post_process);
    r.selected_text = c.selected;
    EXPECT_EQ(outcome(f.run(r)), c.outcome);
    const auto lines = log.lines();
    if (c.logged.empty()) {
      // These phrases are the client's own, and none of the replies in the cases without a logged
      // line contains them, so a quoted body cannot trip the check.
      EXPECT_FALSE(contains(lines, "retired")) << lines;
      EXPECT_FALSE(contains(lines, "decommissioned by")) << lines;
    } else {
      // The added "\n" is the end of the log line. The OpenAI bodies contain line breaks and end
      // with one themselves, so their expected text closes with two.
      EXPECT_TRUE(contains(lines, c.logged + "\n")) << lines;
    }
  }
}

// A retired model in the Hugging Face list says nothing about the next one: the walk goes on.
TEST(CloudServiceAnswers, HuggingFaceWalksPastARetiredModel) {
  // Both answers name a Groq model that this provider was not asked for. The warning must
  // therefore take the model's name from the client's own list, not from the reply.
  const std::pair<int, std::string> answers[] = {{404, kGroqMissing}, {400, kGroqDecommissioned}};
  for (const auto& [status, body] : answers) {
    CloudCallFixture f(kKey);
    LogWindow log;
    f.service.script("/hf-inference/models/openai/whisper-large-v3-turbo",
                     {whisper_text("make it formal")});
    f.service.script("/v1/chat/completions", {json(body, status), chat_text("Formal.")});
    auto r = f.request(ApiProvider::HuggingFace);
    r.selected_text = "hey";
    EXPECT_EQ(outcome(f.run(r)), "text: Formal.");
    const auto recs = f.service.requests();
    // The transcription, the retired model and the one that answered.
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(recs[2].body)["model"], kHuggingFaceChatModels[1]);
    const auto lines = log.lines();
    // Stops at "has been " because the two answers go on differently, with "retired" or
    // "decommissioned". An ordinary failure has another wording: "Hugging Face model '...'
    // failed".
    EXPECT_TRUE(contains(lines, "[WARN] [LLM] Hugging Face chat model '" +
                                    std::string(kHuggingFaceChatModels[0]) + "' has been "))
        << lines;
    EXPECT_TRUE(contains(lines,
                         "; trying the next model: Hugging Face Chat Completions API "
                         "returned status code " +
                             std::to_string(status)))
        << lines;
  }
}

// An error reply of 8 MiB (the most the client keeps) becomes a quote of at most 4 KiB in every
// error text and log line, cut on a character boundary and marked; the key it quotes, twice, once
// across the cut, is scrubbed before the cut, so no piece of it is left.
TEST(CloudServiceAnswers, HugeReplyBodiesAreQuotedByTheirStart) {
  const std::string key = kKey;
  const std::size_t straddle_at = 4090;  // the second key runs across the first 4 KiB
  std::string body = R"({"error":{"message":"Incorrect API key provided: Bearer )" + key + ". ";
  while (body.size() + 3 <= straddle_at) body += "\xE2\x82\xAC";  // "€": cuts fall inside one
  // The loop stops when another three-byte character would not fit, up to two bytes short, and
  // this fills the gap so that the key starts at exactly 4090.
  body.append(straddle_at - body.size(), 'x');
  // The key has 19 bytes, so a cut at 4096 would fall after its first six. A client that cut
  // before scrubbing would leave those six behind.
  body += key;
  while (body.size() + 3 <= kelo::net::kMaxResponseBodyBytes) body += "\xE2\x82\xAC";
  // Fills the last bytes so that the body has exactly the largest size the client keeps, and not
  // one byte more.
  body.append(kelo::net::kMaxResponseBodyBytes - body.size(), '.');
  ASSERT_EQ(body.size(), kelo::net::kMaxResponseBodyBytes);
  // What the quote must be the start of: the body with both keys replaced.
  std::string scrubbed = body;
  // Starts again from the front each time; it ends because "***" does not contain the key. Each
  // replacement shortens the text by 16 bytes, so the second mark moves from 4090 to 4074 and
  // falls wholly inside the first 4096 bytes.
  for (auto at = scrubbed.find(key); at != std::string::npos; at = scrubbed.find(key)) {
    scrubbed.replace(at, key.size(), "***");
  }

  const std::string marker(kelo::util::kQuotedTextCutMarker);
  // Checks the quote that follows `prefix` in `text` (up to the marker).
  auto expect_quote = [&](const std::string& text, const std::string& prefix) {
    // A failed assertion in here leaves only the lambda, so the remaining checks of the case still
    // run.
    const auto at = text.find(prefix);
    // Prints only the start, since a text that was not cut could be megabytes long.
    ASSERT_NE(at, std::string::npos) << text.substr(0, 300);
    // Searched from the prefix onwards, so in a log with several quotes this finds the end of the
    // right one.
    const auto end = text.find(marker, at);
    ASSERT_NE(end, std::string::npos) << text.substr(0, 300);
    const std::string quote = text.substr(at + prefix.size(), end - at - prefix.size());
    EXPECT_LE(quote.size(), kelo::util::kMaxQuotedTextBytes);
    // The characters around the cut have three bytes, so at most two bytes may be lost. With a
    // limit of 4096, the second "***" ends at 4077, six more characters reach 4095, and the quote
    // has 4095 bytes.
    EXPECT_GT(quote.size(), kelo::util::kMaxQuotedTextBytes - 3);  // no more cut than a character
    EXPECT_EQ(scrubbed.compare(0, quote.size(), quote), 0);
    EXPECT_TRUE(kelo::util::is_valid_utf8(quote));
    // Two marks show that both keys were replaced before the cut, including the one that ran
    // across it.
    EXPECT_EQ(count_occurrences(quote, "***"), 2u);
    // Searches the whole text and not just the quote, for the six characters that a cut at 4096
    // would have left.
    EXPECT_FALSE(contains(text, key.substr(0, 6))) << "a piece of the key is left";
  };

  struct Case {
    const char* name;
    ApiProvider provider;
    const char* selected;
    // The replies by path. Where the large body belongs to the clean-up, the transcription needs a
    // good reply first, or the run would end before reaching it.
    std::vector<std::pair<std::string, Reply>> script;
    std::string prefix;      // what comes before the quote in the error text
    std::string log_prefix;  // what comes before the quote in a log line (empty: none logged)
  };
  // Built from the client's own model list, so the test follows a change of the names.
  const std::string gemini = "/v1beta/models/" + std::string(kGeminiModels[0]) + ":generateContent";
  // Covers the separate places where an error is put together. When both Gemini models fail, the
  // error quotes the second and the log is checked for the first. The 400 case scripts one model
  // only, because a rejected request skips the rest.
  const Case cases[] = {
      {"openai transcription",
       ApiProvider::OpenAi,
       "",
       {{"/v1/audio/transcriptions", json(body, 500)}},
       "OpenAI Whisper API returned status code 500 Internal Server Error. Response body: ",
       ""},
      {"groq clean-up of selected text",
       ApiProvider::Groq,
       "sel",
       {{"/openai/v1/audio/transcriptions", whisper_text("w")},
        {"/openai/v1/chat/completions", json(body, 503)}},
       "Failed to apply the spoken edit to the selected text: Groq Chat Completions API returned "
       "status code 503 Service Unavailable. Response body: ",
       ""},
      {"hugging face transcription",
       ApiProvider::HuggingFace,
       "",
       {{"/hf-inference/models/openai/whisper-large-v3-turbo", json(body, 502)}},
       "Hugging Face API returned status code 502 Bad Gateway. Response body: ",
       ""},
      {"gemini: every model fails",
       ApiProvider::Gemini,
       "",
       {{gemini, json(body, 500)},
        {"/v1beta/models/" + std::string(kGeminiModels[1]) + ":generateContent", json(body, 500)}},
       "All Gemini models failed: Gemini API model '" + std::string(kGeminiModels[1]) +
           "' returned 500 Internal Server Error: ",
       "[WARN] [LLM] Gemini API model '" + std::string(kGeminiModels[0]) +
           "' returned 500 Internal Server Error: "},
      {"gemini: rejected",
       ApiProvider::Gemini,
       "",
       {{gemini, json(body, 400)}},
       "Gemini request rejected with 400 Bad Request; skipping remaining models: ",
       "[WARN] [LLM] Gemini API model '" + std::string(kGeminiModels[0]) +
           "' returned 400 Bad Request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudCallFixture f(key);
    LogWindow log;
    for (const auto& [path, reply] : c.script) f.service.script(path, {reply});
    auto r = f.request(c.provider);
    r.selected_text = c.selected;
    auto text = f.run(r);
    ASSERT_FALSE(text);
    // Room for one quote of 4096 bytes, the text before it and the marker, but not for a second
    // quote.
    EXPECT_LT(text.error().size(), 5000u);
    expect_quote(text.error(), c.prefix);
    // The marker must be the very end: nothing from the reply may follow the cut.
    EXPECT_TRUE(text.error().ends_with(marker));
    if (!c.log_prefix.empty()) {
      const auto lines = log.lines();
      // Allows for a few quotes with the words around them, far below the size of the reply.
      EXPECT_LT(lines.size(), 20000u);
      expect_quote(lines, c.log_prefix);
    }
  }

  // A 2xx Gemini reply that names an 8 MiB reason for giving no text.
  CloudCallFixture f(key);
  // Starts at "Bearer", so the first key comes right at the beginning. The limit of 6 MiB leaves
  // room for the JSON around it within what the client keeps of a reply, and the cut falls on a
  // character boundary.
  const std::string reason(
      kelo::util::utf8_prefix_within(std::string_view(body).substr(body.find("Bearer")), 6 << 20));
  // dump() of a string adds the quotes and the escapes. It throws on invalid UTF-8, which is why
  // the reason must not end inside a character.
  const std::string reply_body =
      R"({"candidates":[{"finishReason":)" + nlohmann::json(reason).dump() + R"(,"index":0}]})";
  // Scripted for every model in the list, so the outcome does not depend on whether the client
  // tries the next one after a reply without text.
  for (const auto& model : kGeminiModels) {
    f.service.script("/v1beta/models/" + std::string(model) + ":generateContent",
                     {json(reply_body)});
  }
  auto text = f.run(f.request(ApiProvider::Gemini));
  ASSERT_FALSE(text);
  EXPECT_LT(text.error().size(), 5000u);
  EXPECT_FALSE(contains(text.error(), key.substr(0, 6)));
  EXPECT_TRUE(text.error().ends_with(marker)) << text.error().substr(0, 300);
  // Checks the whole message, since the cut could also split a character when the quote comes from
  // a JSON field rather than from the raw body.
  EXPECT_TRUE(kelo::util::is_valid_utf8(text.error()));
}
