/*
 * Drives the speech-to-text client and the chat-model clean-up over real HTTP and checks both
 * directions: the multipart form that reaches the server, and the text or error that comes back. A
 * table row supplies the reply, a stub server started for that row plays it, and the stub's URL is
 * passed to the client as the service address. The HTTP client is shared by the tests while each
 * row has its own stub, so recorded request 0 belongs to the current row. Tests of failed calls
 * pin the wording, and nearly all of them also search the error for the API key.
 */
#include "engines/cloud/whisper_api.h"

#include <gtest/gtest.h>

#include "engines/cloud/chat_model.h"
#include "support/refused_port.h"
#include "support/stub_http_server.h"

using namespace kelo::engines;
namespace net = kelo::net;
using kelo::testing::RecordedRequest;
using kelo::testing::StubHttpServer;

namespace {

// Distinctive enough that finding it in an error text can only mean the key was copied there. The
// form test expects it behind "Bearer " in the Authorization header.
constexpr const char* kKey = "sk-SECRET-whisper-0123";

// The function-local static is built on the first call and lives until the process ends; callers
// get a shared_ptr to that one client.
std::shared_ptr<kelo::net::HttpClient> client() {
  static auto shared = kelo::net::HttpClient::build({}).value();
  return shared;
}

// The explicit length 12 keeps the three zero bytes of the size field: without it the string would
// end at the first zero, after "RIFF$". With the 64000 filler bytes the upload is 64012 bytes.
// Each call builds a new but equal buffer, so uploads are compared by content.
std::shared_ptr<const std::string> wav() {
  return std::make_shared<const std::string>(std::string("RIFF\x24\x00\x00\x00WAVE", 12) +
                                             std::string(64000, '\x01'));
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Promises a 50-byte body but sends 4 bytes. The first call, at offset 0, writes them; the next
// call comes with offset 4 and returns false, which makes httplib drop the transfer, so the client
// has a status and headers but a body that ends early.
void truncated(httplib::Response& res, int status) {
  res.status = status;
  res.set_content_provider(50, "application/json",
                           [](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset > 0) return false;
                             sink.write("{\"te", 4);
                             return true;
                           });
}

}  // namespace

TEST(WhisperApi, FormTable) {
  struct Case {
    const char* language;
    const char* dictionary;
    // Order matters, because the parts are compared by index: the language part comes before the
    // prompt.
    std::vector<std::pair<std::string, std::string>> extra;  // parts after file and model
    // Rows that leave out the fourth value expect the plain "language" part name.
    const char* language_field = "language";
  };
  // An empty language, "auto" and also "uk" send no language part. The dictionary is trimmed at
  // its ends only, so "  Kelo, gRPC  \n" arrives as "Kelo, gRPC", and one made of blanks sends no
  // prompt at all.
  const Case cases[] = {
      {"", "", {}},
      {"uk", "", {}},
      {"de", "", {{"language", "de"}}},
      {"en", " \n\t ", {{"language", "en"}}},
      {"", "  Kelo, gRPC  \n", {{"prompt", "Kelo, gRPC"}}},
      {"zh", "术语", {{"language", "zh"}, {"prompt", "术语"}}},
      {"auto", "x", {{"prompt", "x"}}},
      // A model that reads the language as an array gets it as one "languages[]" part.
      {"de", "Kelo", {{"languages[]", "de"}, {"prompt", "Kelo"}}, "languages[]"},
      {"auto", "", {}, "languages[]"},
  };
  for (const auto& c : cases) {
    StubHttpServer stub([](const RecordedRequest&, httplib::Response& res) {
      res.set_content(R"({"text":" Hello, world. ","duration":1.5})", "application/json");
    });
    const std::string location = stub.url("/v1/audio/transcriptions");
    auto text = transcribe_with_whisper_api(
        *client(), wav(),
        {location, kKey, "whisper-1", c.language, c.dictionary, "OpenAI", c.language_field});
    ASSERT_TRUE(text) << text.error();
    // The blanks around the text survive: the client hands back the field as the service wrote it.
    EXPECT_EQ(text.value(), " Hello, world. ");
    const auto rec = stub.requests().at(0);
    EXPECT_EQ(rec.path, "/v1/audio/transcriptions");
    EXPECT_EQ(rec.header("Authorization"), std::string("Bearer ") + kKey);
    // Asserted before the parts are indexed, so a missing part stops the test instead of being
    // read past the end. The "zh" row expects 2 + 2 = 4 parts.
    ASSERT_EQ(rec.parts.size(), 2 + c.extra.size()) << c.language << "/" << c.dictionary;
    EXPECT_EQ(rec.parts[0].name, "file");
    EXPECT_EQ(rec.parts[0].filename, "audio.wav");
    EXPECT_EQ(rec.parts[0].content_type, "audio/wav");
    EXPECT_EQ(rec.parts[0].content, *wav());
    EXPECT_EQ(rec.parts[1].name, "model");
    EXPECT_EQ(rec.parts[1].content, "whisper-1");
    for (std::size_t i = 0; i < c.extra.size(); ++i) {
      EXPECT_EQ(rec.parts[2 + i].name, c.extra[i].first);
      EXPECT_EQ(rec.parts[2 + i].content, c.extra[i].second);
    }
  }
}

TEST(WhisperApi, ErrorTable) {
  struct Case {
    const char* name;
    std::function<void(httplib::Response&)> respond;
    const char* label;
    std::string expected;
    bool exact;  // else a prefix
  };
  const Case cases[] = {
      {"429 with a JSON body",
       [](httplib::Response& res) {
         res.status = 429;
         res.set_content(R"({"error":{"message":"Rate limit reached"}})", "application/json");
       },
       "OpenAI",
       "OpenAI Whisper API returned status code 429 Too Many Requests. Response body: "
       R"({"error":{"message":"Rate limit reached"}})",
       true},
      {"503 with an empty body", [](httplib::Response& res) { res.status = 503; }, "Groq",
       "Groq Whisper API returned status code 503 Service Unavailable. Response body: ", true},
      {"error body cut off", [](httplib::Response& res) { truncated(res, 500); }, "Custom",
       "Custom Whisper API returned status code 500 Internal Server Error. Response body: "
       "<failed to read response body>",
       true},
      {"2xx without text",
       [](httplib::Response& res) { res.set_content(R"({"task":"x"})", "application/json"); },
       "Groq", "Failed to parse Groq Whisper JSON response: missing field `text` at line 1", false},
      {"2xx body cut off", [](httplib::Response& res) { truncated(res, 200); }, "OpenAI",
       "Failed to parse OpenAI Whisper JSON response: error reading response body", false},
      {"2xx not JSON", [](httplib::Response& res) { res.set_content("<html>", "text/html"); },
       "OpenAI", "Failed to parse OpenAI Whisper JSON response: expected value", false},
  };
  for (const auto& c : cases) {
    // The handler refers to the row by reference, which holds because the stub is destroyed at the
    // end of each pass, before the row is.
    StubHttpServer stub([&](const RecordedRequest&, httplib::Response& res) { c.respond(res); });
    const std::string location = stub.url("/v1/audio/transcriptions");
    auto text =
        transcribe_with_whisper_api(*client(), wav(), {location, kKey, "m", "", "", c.label});
    ASSERT_FALSE(text) << c.name;
    if (c.exact) {
      EXPECT_EQ(text.error(), c.expected) << c.name;
    } else {
      // rfind with position 0 can match only at the start, so this is a starts-with test; what
      // follows the prefix is left open.
      EXPECT_EQ(text.error().rfind(c.expected, 0), 0u) << c.name << ": " << text.error();
    }
    EXPECT_FALSE(contains(text.error(), kKey)) << c.name;
  }
}

// Both calls fail before there is any reply: one port refuses the connection, and one address has
// no scheme or host. Either way the error must carry the provider label and "request failed", not
// a status or a parse message.
TEST(WhisperApi, RequestFailures) {
  const kelo::testing::RefusedPort refusing;
  const std::string dead = refusing.url("/audio/transcriptions");
  auto refused = transcribe_with_whisper_api(*client(), wav(), {dead, kKey, "m", "", "", "Custom"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Custom Whisper API request failed: error sending request", 0),
            0u)
      << refused.error();
  EXPECT_FALSE(contains(refused.error(), kKey));

  auto relative = transcribe_with_whisper_api(
      *client(), wav(), {"/audio/transcriptions", kKey, "m", "", "", "Custom"});
  ASSERT_FALSE(relative);
  EXPECT_TRUE(contains(relative.error(), "Custom Whisper API request failed: "))
      << relative.error();
  EXPECT_TRUE(contains(relative.error(), "invalid URL")) << relative.error();
}

// The chat-model clean-up when the service answers 2xx with something that is not a usable reply.
TEST(ChatModel, ErrorsOnA2xxReply) {
  struct Case {
    const char* name;
    std::function<void(httplib::Response&)> respond;
    std::string expected;
    bool exact;  // else a prefix
  };
  // Shared by the rows whose JSON parses with the right types but holds no text: choices absent or
  // empty, message absent, content null.
  const std::string structure =
      "Groq Chat Completion response did not contain expected text content structure.";
  // Captures just the pointer, which stays valid when the server calls the handler later because
  // the rows pass string literals.
  auto body = [](const char* text) {
    return [text](httplib::Response& res) { res.set_content(text, "application/json"); };
  };
  const Case cases[] = {
      {"not JSON", body("<html>"),
       "Failed to parse Groq Chat Completion JSON response: expected value at line 1 column 1",
       true},
      {"trailing text", body(R"({"choices":[]} x)"),
       "Failed to parse Groq Chat Completion JSON response: trailing characters", false},
      {"choices of the wrong type", body(R"({"choices":{}})"),
       "Failed to parse Groq Chat Completion JSON response: invalid type: map, expected a sequence",
       false},
      {"body cut off", [](httplib::Response& res) { truncated(res, 200); },
       "Failed to parse Groq Chat Completion JSON response: error reading response body", false},
      {"no choices", body("{}"), structure, true},
      {"empty choices", body(R"({"choices":[]})"), structure, true},
      {"no message", body(R"({"choices":[{}]})"), structure, true},
      {"null content", body(R"({"choices":[{"message":{"content":null}}]})"), structure, true},
  };
  for (const auto& c : cases) {
    StubHttpServer stub([&](const RecordedRequest&, httplib::Response& res) { c.respond(res); });
    const std::string location = stub.url("/openai/v1/chat/completions");
    // An unusable reply must surface as an error; the raw words are not returned in its place.
    auto cleaned = post_process_with_chat_model(
        *client(), {location, kKey, "m", "raw words", "", "", "", "Groq"});
    ASSERT_FALSE(cleaned) << c.name;
    if (c.exact) {
      EXPECT_EQ(cleaned.error(), c.expected) << c.name;
    } else {
      EXPECT_EQ(cleaned.error().rfind(c.expected, 0), 0u) << c.name << ": " << cleaned.error();
    }
    EXPECT_FALSE(contains(cleaned.error(), kKey)) << c.name;
  }
  // An empty content is a result, not an error.
  StubHttpServer empty([](const RecordedRequest&, httplib::Response& res) {
    res.set_content(R"({"choices":[{"message":{"role":"assistant","content":""}}]})",
                    "application/json");
  });
  auto cleaned = post_process_with_chat_model(
      *client(), {empty.url("/chat/completions"), kKey, "m", "raw", "", "", "", "Groq"});
  // Read with the "null content" row above: null fails, while "" succeeds and yields an empty
  // string.
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_EQ(cleaned.value(), "");
}
