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

using namespace kelo;
using kelo::testing::Reply;
using nlohmann::json;

namespace {

constexpr const char* kKey = "sk-REPROCESS-LEAK-41";
constexpr const char* kStutter = "[музыка] ну ну вот это это тест  ,проверка";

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
  std::string model = {};
  std::string prompt_language = {};  // the language the prompts were built for
};

std::string gemini_path() {
  return "/v1beta/models/" + std::string(engines::kReprocessGeminiModel) + ":generateContent";
}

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
    services->endpoints = service.endpoints();
    services->client = net::HttpClient::build(net::api_client_config()).value();
    harness.app().manage(services);
  }

  void settings(const Case& c) {
    auto s = settings::load_settings().value();
    s.transcription_mode = c.mode;
    s.api_provider = c.provider;
    s.dictionary = "Kelo, Pulse";
    ASSERT_TRUE(settings::save_settings(s));
    ASSERT_TRUE(settings::store_provider_key(c.provider, c.key));
  }
};

}  // namespace

TEST(ReprocessHistoryText, ProvidersLocalPathAndErrors) {
  const std::string chat = "/v1/chat/completions";
  const std::string groq = "/openai/v1/chat/completions";
  using kelo::testing::chat_text;
  using kelo::testing::gemini_text;
  using kelo::testing::json;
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
       "gpt-4o-mini",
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
       std::string(engines::kReprocessHuggingFaceModel),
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
       "gpt-4o-mini",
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
       "gpt-4o-mini",
       "en"},
      {"chat without choices",
       "cloud",
       "huggingface",
       kKey,
       "x",
       "en",
       chat,
       {json("{}")},
       false,
       "Hugging Face Chat Completion response did not contain expected text content structure.",
       std::string(engines::kReprocessHuggingFaceModel),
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
       "Gemini response did not contain expected text content structure.",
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
    if (!c.path.empty()) f.service.script(c.path, c.replies);
    auto answered =
        f.harness.dispatch("reprocess_history_text", {{"text", c.text}, {"language", c.language}});
    ASSERT_TRUE(answered);
    ASSERT_EQ(answered->ok, c.ok) << answered->text;
    if (c.ok) {
      const std::string expected =
          c.answer == "=normalised" ? text::normalize_transcript(c.text, "ru") : c.answer;
      EXPECT_EQ(json::parse(answered->text), expected);
    } else if (c.answer.ends_with(": ")) {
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
    ASSERT_EQ(requests.size(), 1u);
    const auto& rec = requests[0];
    EXPECT_EQ(rec.path, c.path);
    EXPECT_EQ(rec.header("Content-Type"), "application/json");
    const auto body = json::parse(rec.body);
    const std::string system =
        engines::build_llm_system_prompt(c.prompt_language, "Kelo, Pulse", false);
    const std::string user = engines::build_chat_user_message(c.text, "");
    if (c.path == gemini_path()) {
      EXPECT_EQ(rec.header("x-goog-api-key"), kKey);
      EXPECT_FALSE(rec.has_header("Authorization"));
      ASSERT_EQ(body["contents"].size(), 1u);
      EXPECT_EQ(body["contents"][0]["parts"],
                json::parse(json::array({{{"text", system}}, {{"text", user}}}).dump()));
    } else {
      EXPECT_EQ(rec.header("Authorization"), std::string("Bearer ") + kKey);
      EXPECT_EQ(body["model"], c.model);
      ASSERT_EQ(body["messages"].size(), 2u);
      EXPECT_EQ(body["messages"][0]["content"], system);
      EXPECT_EQ(body["messages"][1]["content"], user);
    }
    EXPECT_EQ(engines::language_hint_sentence(c.prompt_language).empty(),
              c.prompt_language == "xx");
  }
}

// The Gemini request that reaches no server, and the argument error that stops the command before
// any work.
TEST(ReprocessHistoryText, UnreachableServiceAndMissingArgument) {
  Fixture f;
  f.settings({"gemini", "cloud", "gemini", kKey, "", "", "", {}, false, ""});
  const kelo::testing::RefusedPort nowhere;
  f.harness.app().try_state<engines::CloudServices>()->endpoints.gemini = nowhere.base_url();
  auto answered = f.harness.dispatch("reprocess_history_text", {{"text", "x"}, {"language", "en"}});
  ASSERT_TRUE(answered);
  EXPECT_FALSE(answered->ok);
  EXPECT_TRUE(answered->text.starts_with("Gemini API request failed: ")) << answered->text;

  auto missing = f.harness.dispatch("reprocess_history_text", {{"text", "x"}});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->text,
            "invalid args `language` for command `reprocess_history_text`: command "
            "reprocess_history_text missing required key language");
  auto wrong = f.harness.dispatch("reprocess_history_text", {{"text", 5}, {"language", "en"}});
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->ok);
}
