// `reprocess_history_text` through the real command table and settings store (private folders),
// with a scripted loopback stub standing in for every cloud service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../engines/cloud/cloud_test_support.h"
#include "command_harness.h"
#include "commands/command_table.h"
#include "engines/cloud/history_reprocess.h"
#include "engines/cloud/prompts.h"
#include "settings/settings_store.h"
#include "support/refused_port.h"
#include "support/scoped_env.h"
#include "text/transcript_normalizer.h"
#include "util/text_util.h"

using namespace kelo;
using kelo::testing::Reply;
using nlohmann::json;

namespace {

// Distinctive enough to search for: the tests look for this exact string in answers and log lines
// to show that the key does not leak.
constexpr const char* kKey = "sk-REPROCESS-LEAK-41";
// Contains a bracketed tag, doubled words and a misplaced comma, so normalised and untouched text
// differ and the rows can tell the two paths apart.
constexpr const char* kStutter = "[музыка] ну ну вот это это тест  ,проверка";

// One row holds the stored settings, the command's arguments, the stub's replies and the expected
// outcome. The trailing defaults let rows that send no request leave out the model and prompt
// language.
struct Case {
  const char* name;
  std::string mode;
  std::string provider;
  std::string key;
  std::string text;
  std::string language;
  // The one expected request (empty path: none).
  std::string path;
  std::vector<Reply> replies;
  bool ok;
  std::string answer;  // the exact answer or error text; "=normalised" for the local path
  // Left empty in the Gemini rows, because there the model is named in the path and not in the
  // body.
  std::string model = {};
  std::string prompt_language = {};  // the language the prompts were built for
};

// Gemini names its model in the URL. The first test also compares against this path to decide
// which request format to check.
std::string gemini_path() {
  return "/v1beta/models/" + std::string(engines::kReprocessGeminiModel) + ":generateContent";
}

// A plain struct, not a gtest fixture, so a loop can build a new one for each row and no settings,
// scripts or recorded requests carry over. The constructor sets the folders first, because
// `settings` reads and writes the store beneath them.
struct Fixture {
  kelo::testing::TempDir dir;
  kelo::testing::ScopedEnv env;
  kelo::testing::ScriptedService service;
  kelo::testing::CommandHarness harness;

  Fixture() {
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    env.set("XDG_DATA_HOME", (dir / "data").string());
    harness.table = commands::build_command_table();
    auto services = std::make_shared<engines::CloudServices>();
    // Every cloud address is replaced by the stub's, while the client is built from the program's
    // own API configuration.
    services->endpoints = service.endpoints();
    services->client = net::HttpClient::build(net::api_client_config()).value();
    harness.app().manage(services);
  }

  // Only the mode, provider and key of the row are used here; the key is stored apart from the
  // other settings. A failed ASSERT leaves just this helper, not the test that called it.
  void settings(const Case& c) {
    auto s = settings::load_settings().value();
    s.transcription_mode = c.mode;
    s.api_provider = c.provider;
    // Must stay the same as the dictionary passed to `build_llm_system_prompt` in the first test,
    // or the expected prompt no longer matches the one sent.
    s.dictionary = "Kelo, Pulse";
    ASSERT_TRUE(settings::save_settings(s));
    ASSERT_TRUE(settings::store_provider_key(c.provider, c.key));
  }
};

}  // namespace

TEST(ReprocessHistoryText, ProvidersLocalPathAndErrors) {
  // OpenAI and Hugging Face share this path on the stub, so their rows are told apart by the model
  // in the body. Groq has a path of its own.
  const std::string chat = "/v1/chat/completions";
  const std::string groq = "/openai/v1/chat/completions";
  using kelo::testing::chat_text;
  using kelo::testing::gemini_text;
  using kelo::testing::json;
  // The language and prompt language columns show the mapping: "auto", "layout" and an empty
  // string give prompts for "ru", while "de", "en", "fr" and even the unknown "xx" pass through.
  // In this function `json(...)` builds a stub reply, yet `json::parse` still means the nlohmann
  // type, because a name before `::` is looked up only among types and namespaces.
  const Case cases[] = {
      {"local mode ignores provider and key",
       "local",
       "openai",
       kKey,
       kStutter,
       "de",
       "",
       {},
       true,
       "=normalised"},
      {"blank key normalises",
       "cloud",
       "openai",
       "   ",
       kStutter,
       "auto",
       "",
       {},
       true,
       "=normalised"},
      {"custom answers the text byte for byte",
       "cloud",
       "custom",
       kKey,
       kStutter,
       "en",
       "",
       {},
       true,
       kStutter},
      {"openai",
       "cloud",
       "openai",
       kKey,
       "привет мир",
       "de",
       chat,
       {chat_text(" Hallo Welt. ")},
       true,
       " Hallo Welt. ",
       "gpt-6-luna",
       "de"},
      {"groq with auto",
       "cloud",
       "groq",
       kKey,
       "раз два",
       "auto",
       groq,
       {chat_text("Раз, два.")},
       true,
       "Раз, два.",
       "openai/gpt-oss-120b",
       "ru"},
      {"hugging face with layout",
       "cloud",
       "huggingface",
       kKey,
       "a b",
       "layout",
       chat,
       {chat_text("A b.")},
       true,
       "A b.",
       std::string(engines::kHuggingFaceChatModels[0]),
       "ru"},
      {"unknown language passes unchanged",
       "cloud",
       "openai",
       kKey,
       "x",
       "xx",
       chat,
       {chat_text("X.")},
       true,
       "X.",
       "gpt-6-luna",
       "xx"},
      {"empty text is still sent",
       "cloud",
       "groq",
       kKey,
       "",
       "en",
       groq,
       {chat_text("")},
       true,
       "",
       "openai/gpt-oss-120b",
       "en"},
      {"chat status error",
       "cloud",
       "openai",
       kKey,
       "x",
       "en",
       chat,
       {json(R"({"error":"down"})", 500)},
       false,
       "OpenAI Chat Completions API returned status code 500 Internal Server Error. Response "
       "body: {\"error\":\"down\"}",
       "gpt-6-luna",
       "en"},
      {"chat without choices",
       "cloud",
       "groq",
       kKey,
       "x",
       "en",
       groq,
       {json("{}")},
       false,
       "Groq Chat Completion response did not contain expected text content structure.",
       "openai/gpt-oss-120b",
       "en"},
      {"gemini with an empty language",
       "cloud",
       "gemini",
       kKey,
       "ну вот",
       "",
       gemini_path(),
       {gemini_text("Ну вот.")},
       true,
       "Ну вот.",
       "",
       "ru"},
      {"gemini 429",
       "cloud",
       "gemini",
       kKey,
       "x",
       "fr",
       gemini_path(),
       {json(R"({"error":{"code":429}})", 429)},
       false,
       "Gemini API returned status code 429 Too Many Requests. Response body: "
       R"({"error":{"code":429}})",
       "",
       "fr"},
      {"gemini without text",
       "cloud",
       "gemini",
       kKey,
       "x",
       "fr",
       gemini_path(),
       {json(R"({"candidates":[{"content":{"parts":[]}}]})")},
       false,
       "Gemini model 'gemini-3.8-flash' returned no text: no text parts",
       "",
       "fr"},
      {"gemini blocks the text and says why",
       "cloud",
       "gemini",
       kKey,
       "x",
       "fr",
       gemini_path(),
       {json(R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"},"usageMetadata":)"
             R"({"promptTokenCount":81,"totalTokenCount":81},"modelVersion":"gemini-3.8-flash"})")},
       false,
       "Gemini model 'gemini-3.8-flash' returned no text: the prompt was blocked "
       "(PROHIBITED_CONTENT)",
       "",
       "fr"},
      {"gemini stops for safety and says why",
       "cloud",
       "gemini",
       kKey,
       "x",
       "fr",
       gemini_path(),
       {json(R"({"candidates":[{"finishReason":"SAFETY","index":0}]})")},
       false,
       "Gemini model 'gemini-3.8-flash' returned no text: finish reason SAFETY",
       "",
       "fr"},
      {"gemini not JSON",
       "cloud",
       "gemini",
       kKey,
       "x",
       "fr",
       gemini_path(),
       {json("<html>")},
       false,
       "Failed to parse Gemini JSON response: ",
       "",
       "fr"},
  };
  // The custom row shows a text the normaliser would have changed.
  ASSERT_NE(text::normalize_transcript(kStutter, "ru"), kStutter);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.settings(c);
    // Rows with an empty path leave the stub unscripted; for them the test later requires that no
    // request arrived at all.
    if (!c.path.empty()) f.service.script(c.path, c.replies);
    auto answered =
        f.harness.dispatch("reprocess_history_text", {{"text", c.text}, {"language", c.language}});
    ASSERT_TRUE(answered);
    // Stops the row here on a wrong outcome, since the next branch would otherwise parse an error
    // text as JSON.
    ASSERT_EQ(answered->ok, c.ok) << answered->text;
    if (c.ok) {
      // The local path is compared with normalisation for "ru" in both of its rows, including the
      // one that passes "de".
      const std::string expected =
          c.answer == "=normalised" ? text::normalize_transcript(c.text, "ru") : c.answer;
      // A successful answer is a JSON string and has to be decoded first. The OpenAI row expects "
      // Hallo Welt. " with its outer spaces, so a model's reply is neither trimmed nor normalised.
      EXPECT_EQ(json::parse(answered->text), expected);
    } else if (c.answer.ends_with(": ")) {
      // An expected error ending in ": " is only a prefix. It is used for the reply that is not
      // JSON, where the rest is the parser's own message.
      EXPECT_TRUE(answered->text.starts_with(c.answer)) << answered->text;
    } else {
      EXPECT_EQ(answered->text, c.answer);
    }
    EXPECT_EQ(answered->text.find(kKey), std::string::npos);

    const auto requests = f.service.requests();
    if (c.path.empty()) {
      EXPECT_TRUE(requests.empty());
      continue;
    }
    // Holds for the 429 and 500 rows too, so a failed request is not repeated for these providers.
    ASSERT_EQ(requests.size(), 1u);
    const auto& rec = requests[0];
    EXPECT_EQ(rec.path, c.path);
    EXPECT_EQ(rec.header("Content-Type"), "application/json");
    const auto body = json::parse(rec.body);
    // Built with the program's own function, so the check is that the right language and
    // dictionary go in, not how the prompt is worded. Changing the wording does not break this
    // test.
    const std::string system =
        engines::build_llm_system_prompt(c.prompt_language, "Kelo, Pulse", false);
    const std::string user = engines::build_chat_user_message(c.text, "");
    if (c.path == gemini_path()) {
      // Gemini takes the key in its own header, and it must not be sent a second time as a bearer
      // token.
      EXPECT_EQ(rec.header("x-goog-api-key"), kKey);
      EXPECT_FALSE(rec.has_header("Authorization"));
      ASSERT_EQ(body["contents"].size(), 1u);
      // Prompt and text travel as two parts of a single `contents` entry, prompt first. The chat
      // services get them as two separate messages instead.
      EXPECT_EQ(body["contents"][0]["parts"],
                json::parse(json::array({{{"text", system}}, {{"text", user}}}).dump()));
    } else {
      EXPECT_EQ(rec.header("Authorization"), std::string("Bearer ") + kKey);
      EXPECT_EQ(body["model"], c.model);
      // Only OpenAI's reasoning model is told to skip its reasoning.
      if (c.provider == "openai") {
        // The empty default makes a missing field fail the comparison instead of throwing.
        EXPECT_EQ(body.value("reasoning_effort", ""), "none");
      } else {
        EXPECT_FALSE(body.contains("reasoning_effort"));
      }
      ASSERT_EQ(body["messages"].size(), 2u);
      EXPECT_EQ(body["messages"][0]["content"], system);
      EXPECT_EQ(body["messages"][1]["content"], user);
    }
    // Of the rows that get this far only "xx" has no hint sentence: an unknown code is passed on,
    // but the prompt says nothing about its language.
    EXPECT_EQ(engines::language_hint_sentence(c.prompt_language).empty(),
              c.prompt_language == "xx");
  }
}

// The Gemini request that reaches no server, and the argument error that stops the command before
// any work.
TEST(ReprocessHistoryText, UnreachableServiceAndMissingArgument) {
  Fixture f;
  // Only the mode, provider and key matter in this row; the other values fill the remaining fields
  // and are not read.
  f.settings({"gemini", "cloud", "gemini", kKey, "", "", "", {}, false, ""});
  const kelo::testing::RefusedPort nowhere;
  // The state is shared with the command, so changing the address after the fixture is built still
  // takes effect at dispatch. `nowhere` has to stay alive until then.
  f.harness.app().try_state<engines::CloudServices>()->endpoints.gemini = nowhere.base_url();
  auto answered = f.harness.dispatch("reprocess_history_text", {{"text", "x"}, {"language", "en"}});
  ASSERT_TRUE(answered);
  EXPECT_FALSE(answered->ok);
  // Only the start is fixed, since what follows describes the connection failure and can differ
  // between systems.
  EXPECT_TRUE(answered->text.starts_with("Gemini API request failed: ")) << answered->text;

  // An empty language is accepted, as the Gemini row above shows, but leaving the key out is an
  // error.
  auto missing = f.harness.dispatch("reprocess_history_text", {{"text", "x"}});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->text,
            "invalid args `language` for command `reprocess_history_text`: command "
            "reprocess_history_text missing required key language");
  // A number is refused and not turned into the text "5".
  auto wrong = f.harness.dispatch("reprocess_history_text", {{"text", 5}, {"language", "en"}});
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->ok);
}

// Answers that are more than a passing failure: a retired chat model is logged in words of its
// own, and Hugging Face walks its chat models in the clean-up's order and by its rules. The user's
// text never reaches the log.
TEST(ReprocessHistoryText, RetiredModelsAndTheHuggingFaceWalk) {
  using kelo::testing::chat_text;
  using kelo::testing::json;
  // The services report a lost model differently: here status 404 with code `model_not_found`,
  // below status 400 with code `model_decommissioned`. Each has to lead to its own wording in the
  // log, "retired" or "decommissioned".
  const std::string openai_missing =
      R"({"error":{"message":"The model `gpt-6-luna` does not exist or you do not have access )"
      R"(to it.","type":"invalid_request_error","param":null,"code":"model_not_found"}})";
  const std::string groq_decommissioned =
      R"({"error":{"message":"The model `openai/gpt-oss-120b` has been decommissioned and is no )"
      R"(longer supported.","type":"invalid_request_error","code":"model_decommissioned"}})";
  // Shared start of the Hugging Face errors; each row adds its own status and body.
  const std::string hf_status = "Hugging Face Chat Completions API returned status code ";
  const std::string secret_text = "мой личный текст";
  // Taken from the program's own list, so the expected order follows it when models change. The
  // rows need at least two entries.
  const auto& hf = engines::kHuggingFaceChatModels;
  struct Row {
    const char* name;
    std::string provider;
    // Served in order. The row where every model fails scripts a single 500, which has to answer
    // each request of the walk.
    std::vector<Reply> replies;
    // The length matters as much as the names: it is also the exact number of requests expected.
    std::vector<std::string> models;  // asked, in order
    bool ok;
    std::string answer;
    // Pieces that must each occur somewhere in the row's log. One that ends in a newline also
    // fixes where the log line ends.
    std::vector<std::string> logged;
  };
  // A 503 or a retired model moves the Hugging Face walk on to the next one, whereas a 401 ends
  // it, as the same key would be used again. That row scripts a second reply, "never", so a walk
  // that wrongly went on would succeed and be noticed. When the list runs out, the answer is the
  // error of the last model.
  const Row rows[] = {
      {"openai: a retired model",
       "openai",
       {json(openai_missing, 404)},
       {"gpt-6-luna"},
       false,
       "OpenAI Chat Completions API returned status code 404 Not Found. Response body: " +
           openai_missing,
       {"[WARN] [LLM] OpenAI chat model 'gpt-6-luna' has been retired by the service or is not "
        "open to this key; the history text is left as it was: OpenAI Chat Completions API "
        "returned status code 404 Not Found. Response body: " +
        openai_missing + "\n"}},
      {"groq: a decommissioned model",
       "groq",
       {json(groq_decommissioned, 400)},
       {"openai/gpt-oss-120b"},
       false,
       "Groq Chat Completions API returned status code 400 Bad Request. Response body: " +
           groq_decommissioned,
       {"[WARN] [LLM] Groq chat model 'openai/gpt-oss-120b' has been decommissioned by the "
        "service; the history text is left as it was: "}},
      {"hugging face: the first model fails, the second answers",
       "huggingface",
       {json(R"({"error":"overloaded"})", 503), chat_text("Fixed.")},
       {std::string(hf[0]), std::string(hf[1])},
       true,
       "Fixed.",
       {"[WARN] [LLM] Hugging Face model '" + std::string(hf[0]) + "' failed: " + hf_status +
        "503 Service Unavailable"}},
      {"hugging face: a retired first model",
       "huggingface",
       {json(openai_missing, 404), chat_text("Fixed.")},
       {std::string(hf[0]), std::string(hf[1])},
       true,
       "Fixed.",
       {"[WARN] [LLM] Hugging Face chat model '" + std::string(hf[0]) +
        "' has been retired by the service or is not open to this key; trying the next model: "}},
      {"hugging face: a refused key ends the walk",
       "huggingface",
       {json(R"({"error":"Invalid credentials"})", 401), chat_text("never")},
       {std::string(hf[0])},
       false,
       hf_status + "401 Unauthorized. Response body: {\"error\":\"Invalid credentials\"}",
       {}},
      {"hugging face: no model answers with text",
       "huggingface",
       {json("{}")},
       {std::begin(hf), std::end(hf)},
       false,
       "Hugging Face Chat Completion response did not contain expected text content structure.",
       {"[WARN] [LLM] Hugging Face all LLM models failed: Hugging Face Chat Completion response "
        "did not contain expected text content structure.\n"}},
      {"hugging face: every model fails",
       "huggingface",
       {json("down", 500)},
       {std::begin(hf), std::end(hf)},
       false,
       hf_status + "500 Internal Server Error. Response body: down",
       {"[WARN] [LLM] Hugging Face all LLM models failed: " + hf_status +
        "500 Internal Server Error. Response body: down\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    // Opened anew for each row and before any work, so a line logged by an earlier row cannot
    // satisfy this row's checks.
    kelo::testing::LogWindow log;
    f.settings({row.name, "cloud", row.provider, kKey, "", "", "", {}, false, ""});
    f.service.script(
        row.provider == "groq" ? "/openai/v1/chat/completions" : "/v1/chat/completions",
        row.replies);
    auto answered =
        f.harness.dispatch("reprocess_history_text", {{"text", secret_text}, {"language", "en"}});
    ASSERT_TRUE(answered);
    ASSERT_EQ(answered->ok, row.ok) << answered->text;
    // Both branches must be std::string: a success is decoded from JSON, an error is compared as
    // it is.
    EXPECT_EQ(row.ok ? json::parse(answered->text).get<std::string>() : answered->text, row.answer);
    const auto requests = f.service.requests();
    // Has to be an ASSERT, because the loop below uses the request index to read `row.models`.
    ASSERT_EQ(requests.size(), row.models.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(json::parse(requests[i].body)["model"], row.models[i]);
    }
    const std::string lines = log.lines();
    for (const auto& line : row.logged) EXPECT_NE(lines.find(line), std::string::npos) << lines;
    // The expected log lines quote the service's reply at length, so this guards against the
    // request being quoted along with it.
    EXPECT_EQ(lines.find(secret_text), std::string::npos);
    EXPECT_EQ(lines.find(kKey), std::string::npos);
  }
}

// An error reply of 8 MiB is quoted by its first few KiB, the key it quotes scrubbed.
TEST(ReprocessHistoryText, HugeErrorReplyIsQuotedByItsStart) {
  Fixture f;
  f.settings({"openai", "cloud", "openai", kKey, "", "", "", {}, false, ""});
  // The key sits at the very start, inside the part of the reply that gets quoted. Further back it
  // would be cut off, and the test would say nothing about scrubbing.
  std::string body = std::string("{\"error\":\"Bearer ") + kKey + " ";
  // 8 << 20 is 8,388,608 bytes. The filler never closes the JSON string, so the body is not valid
  // JSON and has to be quoted as raw text.
  body.resize(8 << 20, 'y');
  f.service.script("/v1/chat/completions", {kelo::testing::json(body, 500)});
  auto answered = f.harness.dispatch("reprocess_history_text", {{"text", "x"}, {"language", "en"}});
  ASSERT_TRUE(answered);
  EXPECT_FALSE(answered->ok);
  // Leaves room for the status text, the quoted start and the cut marker, yet is far below the
  // size of the reply.
  EXPECT_LT(answered->text.size(), 5000u);
  // The key has become `***`, while the word before it and the filler after it are kept, so only
  // the secret is replaced and not the whole quotation.
  EXPECT_TRUE(answered->text.starts_with(
      "OpenAI Chat Completions API returned status code 500 Internal Server Error. Response body: "
      "{\"error\":\"Bearer *** yyy"))
      << answered->text.substr(0, 200);
  // The marker tells whoever reads the error that the reply went on.
  EXPECT_TRUE(answered->text.ends_with(kelo::util::kQuotedTextCutMarker));
}
