/*
 * Checks the JSON text that cloud calls send and receive, using strings alone and no server.
 * Request structs go through to_json and are compared byte for byte with the expected body. Reply
 * bodies go through a parse function first, and a body that parses then has its text taken out,
 * for chat and Gemini by a second function that can fail with its own message. Every test builds
 * its own data, so they can run in any order.
 */
#include "engines/cloud/cloud_wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace kelo::engines;

namespace {
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
}  // namespace

// The comparison is on the exact text, so key order, the lack of spaces and the left-out optional
// keys are all part of what is checked. A chat request without a third value writes no
// reasoning_effort key, while "none" is written out like any other value.
TEST(CloudWire, WrittenBodiesTable) {
  GeminiPart audio{GeminiInlineData{"audio/wav", "UklGRg=="}, std::nullopt};
  GeminiPart text{std::nullopt, std::string("Say \"hi\"")};
  // One part holding both members becomes a single object with inlineData before text. A part
  // holding neither still takes its place in the array as {}.
  GeminiPart both{GeminiInlineData{"audio/wav", "AA=="}, std::string("t")};
  GeminiPart neither{};
  const std::pair<std::string, std::string> cases[] = {
      {to_json(ChatCompletionRequest{"gpt-4o-mini",
                                     {{"system", "Rules:\n1. x"}, {"user", "\"q\" \\ é — 世界"}}}),
       R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"Rules:\n1. x"},)"
       R"({"role":"user","content":"\"q\" \\ é — 世界"}]})"},
      {to_json(ChatCompletionRequest{"m", {}}), R"({"model":"m","messages":[]})"},
      {to_json(ChatCompletionRequest{"gpt-6-luna", {{"user", "u"}}, "none"}),
       R"({"model":"gpt-6-luna","messages":[{"role":"user","content":"u"}],)"
       R"("reasoning_effort":"none"})"},
      {to_json(GeminiRequest{{GeminiContent{{audio, text}}}}),
       R"({"contents":[{"parts":[{"inlineData":{"mimeType":"audio/wav","data":"UklGRg=="}},)"
       R"({"text":"Say \"hi\""}]}]})"},
      {to_json(GeminiRequest{{GeminiContent{{both, neither}}}}),
       R"({"contents":[{"parts":[{"inlineData":{"mimeType":"audio/wav","data":"AA=="},"text":"t"},{}]}]})"},
      {to_json(ChatCompletionRequest{std::string("a\x01\x1f\b\f\r\t\x7f", 8), {}}),
       "{\"model\":\"a\\u0001\\u001f\\b\\f\\r\\t\x7f\",\"messages\":[]}"},
      {to_json(ChatCompletionRequest{"bad \xff\xc3 end \xed\xa0\x80!", {}}),
       "{\"model\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!\","
       "\"messages\":[]}"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

// Reads the written string back with nlohmann::json, an independent parser, so a mistake shared by
// this project's own writer and reader can't hide here.
TEST(CloudWire, WrittenStringsRoundTrip) {
  std::string all;
  for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
  // Adds UTF-8 sequences of two, three and four bytes (ÿ, €, 𝄞) to the ASCII range above.
  all += "ÿ€𝄞 Переведи";
  std::string out;
  // The appended text has to include the surrounding quotes, since out is parsed as a complete
  // JSON document.
  append_json_string(out, all);
  EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), all);
}

// Each body passes two stages, parsing and then text extraction, and a row without a text may fail
// at either one. The loop compares differently for each stage, so a row also settles where the
// failure must occur.
TEST(CloudWire, ChatReadingTable) {
  struct Case {
    const char* body;
    // An empty string here is a successful result, as in the row with "content":"", and differs
    // from std::nullopt, which stands for an error.
    std::optional<std::string> text;  // extracted text, when the body parses and has one
    std::string error_part;           // part of the parse or extraction error otherwise
  };
  // The complete extraction error for the provider name "OpenAI" that the loop passes in. Absent,
  // null and empty choices all parse and end in this same message.
  const std::string missing =
      "OpenAI Chat Completion response did not contain expected text content structure.";
  const Case cases[] = {
      {R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":" Hi \n"}},)"
       R"({"message":{"content":"second"}}],"usage":{"a":[1,2.5,{"b":null}],"c":true}})",
       " Hi \n", ""},
      {R"({"choices":[{"message":{"content":""}}]})", "", ""},
      {R"({"choices":[]})", std::nullopt, missing},
      {R"({"choices":null})", std::nullopt, missing},
      {R"({})", std::nullopt, missing},
      {R"({"choices":[{"message":{"content":null}}]})", std::nullopt, missing},
      {R"({"choices":[{"message":null}]})", std::nullopt, missing},
      {R"({"choices":[{}]})", std::nullopt, missing},
      {R"({"choices":[{"message":{"content":"a"}}],"choices":[]})", std::nullopt,
       "duplicate field `choices` at line 1 column"},
      {R"({"choices":[{"message":{"content":"a","content":"b"}}]})", std::nullopt,
       "duplicate field `content`"},
      {R"({"choices":"x"})", std::nullopt, "invalid type: string, expected a sequence"},
      {R"({"choices":["x"]})", std::nullopt, "expected struct ChatChoice"},
      {R"({"choices":[{"message":5}]})", std::nullopt,
       "invalid type: integer `5`, expected struct ChatMessageResponse"},
      {R"({"choices":[{"message":{"content":5}}]})", std::nullopt, "expected a string"},
      {R"("text")", std::nullopt, "expected struct ChatCompletionResponse"},
      {R"({"choices":[]} x)", std::nullopt, "trailing characters at line 1 column"},
      {"{\"choices\":[]}{}", std::nullopt, "trailing characters"},
      {" \n\t{\"choices\":[{\"message\":{\"content\":\"ok\"}}]} \r\n", "ok", ""},
      {"", std::nullopt, "EOF while parsing a value"},
      {"{\n  \"choices\": 1\n}", std::nullopt, "at line 2 column"},
      {R"({"choices":[{"message":{"content":"a"}})", std::nullopt, "EOF while parsing"},
      {R"({"Choices":[{"message":{"content":"a"}}]})", std::nullopt, missing},
      {R"({"cho\u0069ces":[{"message":{"content":"\u00e9\ud83d\ude00"}}]})", "é😀", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_chat_completion_response(c.body);
    if (!parsed) {
      // A parse failure is acceptable only in a row that expects no text. The error is matched by
      // a part of it, which lets most rows leave out the column number.
      EXPECT_FALSE(c.text.has_value()) << c.body << " -> " << parsed.error();
      EXPECT_TRUE(contains(parsed.error(), c.error_part)) << c.body << " -> " << parsed.error();
      continue;
    }
    // The choices are moved out of the parsed value, so they must not be read from it again after
    // this call.
    auto text = extract_chat_completion_text(std::move(parsed.value().choices), "OpenAI");
    if (c.text) {
      // ASSERT leaves the whole test, not just this row, because the next line needs a value to
      // read.
      ASSERT_TRUE(text) << c.body << " -> " << text.error();
      EXPECT_EQ(text.value(), *c.text) << c.body;
    } else {
      ASSERT_FALSE(text) << c.body;
      // Extraction errors are compared in full, so a row meant to fail in parsing can't pass by
      // getting this far.
      EXPECT_EQ(text.error(), c.error_part) << c.body;
    }
  }
}

// Feeds the same body to both transcript readers to show where they differ: for {} the Whisper
// reader reports a missing field, while the Hugging Face reader returns an empty text. An explicit
// null is an error for both.
TEST(CloudWire, TranscriptReadingTable) {
  struct Case {
    const char* body;
    std::optional<std::string> whisper;  // text, or none for an error
    std::optional<std::string> hugging_face;
    // Shared by both readers, so it holds only wording common to their messages. The sequence row
    // stops at "expected struct" because the struct name that follows differs.
    std::string error_part;  // expected inside each error
  };
  const Case cases[] = {
      {R"({"text":"hi"})", "hi", "hi", ""},
      {R"({})", std::nullopt, "", "missing field `text`"},
      {R"({"text":null})", std::nullopt, std::nullopt, "invalid type: null, expected a string"},
      {R"({"text":7})", std::nullopt, std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"({"x":[[1,{"y":[{}]}],{"z":"w"}],"text":" spaced ","task":"transcribe"})", " spaced ",
       " spaced ", ""},
      // gpt-transcribe's reply: the languages it heard and the usage beside the text.
      {R"({"text":"Hallo Welt.","languages":["de"],"usage":{"type":"tokens","input_tokens":14,)"
       R"("input_token_details":{"text_tokens":0,"audio_tokens":14},"output_tokens":45,)"
       R"("total_tokens":59}})",
       "Hallo Welt.", "Hallo Welt.", ""},
      {R"({"text":"a","text":"b"})", std::nullopt, std::nullopt, "duplicate field `text`"},
      {R"([{"text":"a"}])", std::nullopt, std::nullopt, "invalid type: sequence, expected struct"},
      {R"({"text":"a"} trailing)", std::nullopt, std::nullopt, "trailing characters"},
      {"not json", std::nullopt, std::nullopt, "expected"},
  };
  for (const auto& c : cases) {
    auto whisper = parse_whisper_response(c.body);
    auto hf = parse_hugging_face_response(c.body);
    if (c.whisper) {
      ASSERT_TRUE(whisper) << c.body << " -> " << whisper.error();
      EXPECT_EQ(whisper->text, *c.whisper);
    } else {
      ASSERT_FALSE(whisper) << c.body;
      EXPECT_TRUE(contains(whisper.error(), c.error_part)) << whisper.error();
    }
    if (c.hugging_face) {
      ASSERT_TRUE(hf) << c.body << " -> " << hf.error();
      EXPECT_EQ(hf->text, *c.hugging_face);
    } else {
      ASSERT_FALSE(hf) << c.body;
      EXPECT_TRUE(contains(hf.error(), c.error_part)) << hf.error();
    }
  }
  // The struct names differ between the two readers, so these two checks can't be rows of the
  // table with its single error_part.
  EXPECT_TRUE(contains(parse_whisper_response("5").error(), "expected struct WhisperResponse"));
  EXPECT_TRUE(
      contains(parse_hugging_face_response("5").error(), "expected struct HuggingFaceResponse"));
}

// Follows a reply through parsing and then gemini_reply_text, which gives either the answer or the
// reason there is none.
TEST(CloudWire, GeminiReadingTable) {
  struct Case {
    const char* body;
    bool parses;
    // The "!" keeps a reason apart from a text within one column: "" is a successful empty answer,
    // while "!no candidates" is an error.
    std::string outcome;  // the reply text, "!" + why there is none, or a part of the parse error
  };
  // Text parts of the first candidate are joined without a separator, so "t1" and "t2" give "t1t2"
  // and the second candidate is ignored. Parts with "thought":true are left out, and if nothing
  // else remains the result is the same as for no parts. Without a text, a block reason or finish
  // reason is reported when the reply has one, otherwise the message says what was absent.
  const Case cases[] = {
      {R"({"candidates":[{"content":{"parts":[{"text":"t1"},{"text":"t2"}],"role":"model"},)"
       R"("finishReason":"STOP"},{"content":{"parts":[{"text":"other"}]}}],"usageMetadata":{}})",
       true, "t1t2"},
      {R"({"candidates":[{"content":{"parts":[{"text":""}]}}]})", true, ""},
      // A part with only a thought signature, and the model's reasoning, are not the answer.
      {R"({"candidates":[{"content":{"parts":[{"thoughtSignature":"CiQBcsjafA=="},)"
       R"({"text":"Hello.","thoughtSignature":"Cg=="}],"role":"model"},"finishReason":"STOP"}]})",
       true, "Hello."},
      {R"({"candidates":[{"content":{"parts":[{"text":"Let me think.","thought":true},)"
       R"({"text":"Answer.","thought":false},{"text":"!"}]}}]})",
       true, "Answer.!"},
      {R"({"candidates":[]})", true, "!no candidates"},
      {R"({})", true, "!no candidates"},
      {R"({"candidates":[{}]})", true, "!no text parts"},
      {R"({"candidates":[{"content":{"parts":[]}}]})", true, "!no text parts"},
      {R"({"candidates":[{"content":{"parts":[{"inlineData":{"x":1}}]}}]})", true,
       "!no text parts"},
      {R"({"candidates":[{"content":{"parts":[{"text":"only a thought","thought":true}]}}]})", true,
       "!no text parts"},
      {R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"},"usageMetadata":{}})", true,
       "!the prompt was blocked (PROHIBITED_CONTENT)"},
      {R"({"candidates":[{"finishReason":"SAFETY","index":0,"safetyRatings":[]}]})", true,
       "!finish reason SAFETY"},
      {R"({"candidates":[{"content":{"role":"model"},"finishReason":"MAX_TOKENS"}]})", true,
       "!finish reason MAX_TOKENS"},
      {R"({"candidates":[{"content":null,"finishReason":null}],"promptFeedback":null})", true,
       "!no text parts"},
      {R"({"candidates":{}})", false, "invalid type: map, expected a sequence"},
      {R"({"candidates":[{"content":"x"}]})", false, "expected struct GeminiResponseContent"},
      {R"({"candidates":[1]})", false, "expected struct GeminiCandidate"},
      {R"({"candidates":[{"content":{"parts":[1]}}]})", false,
       "expected struct GeminiResponsePart"},
      {R"({"candidates":[{"content":{"parts":[{"text":"a","text":"b"}]}}]})", false,
       "duplicate field `text`"},
      {R"({"candidates":[{"content":{"parts":[{"text":"a","thought":"yes"}]}}]})", false,
       "expected a boolean"},
      {R"({"candidates":[{"finishReason":1}]})", false, "expected a string"},
      {R"({"promptFeedback":[]})", false, "expected struct GeminiPromptFeedback"},
      {R"({"candidates":[],"candidates":[]})", false, "duplicate field `candidates`"},
      {R"(null)", false, "invalid type: null, expected struct GeminiResponse"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_gemini_response(c.body);
    // Compared before the branch below, so a body that parses against expectation fails here and
    // its outcome is never read as a parse error.
    ASSERT_EQ(parsed.ok(), c.parses) << c.body << (parsed ? "" : parsed.error());
    if (!parsed) {
      EXPECT_TRUE(contains(parsed.error(), c.outcome)) << parsed.error();
      continue;
    }
    auto text = gemini_reply_text(std::move(parsed.value()));
    EXPECT_EQ(text ? text.value() : "!" + text.error(), c.outcome) << c.body;
  }
}

// The nesting sits under a key the reader doesn't know, so the depth limit has to hold while
// skipping a value as well. Without a limit, a recursive reader could exhaust the stack and end
// the test process at 100000 levels.
TEST(CloudWire, DeepNestingIsAnErrorNotACrash) {
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto parsed = parse_chat_completion_response(deep);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(contains(parsed.error(), "recursion limit exceeded")) << parsed.error();
}
