/*
 * Checks two conversions against tables: status_text() turns a code into text such as "429 Too
 * Many Requests", and parse_status_code_from_error() finds the code again inside an error message.
 */
#include "net/http_status.h"

#include <gtest/gtest.h>

using namespace kelo::net;

TEST(HttpStatus, StatusTextTable) {
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(kelo::net::status_text(code), text) << code;
}

TEST(HttpStatus, ParseStatusCodeFromErrorTable) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> expected;
  };
  // The phrase is matched with its case, its first occurrence wins (500, not 401), and digits are
  // read up to the first other character, so "0042x" gives 42. 65535 just fits the 16-bit result;
  // 70000 does not and gives none.
  const Case cases[] = {
      {"Groq Chat Completions API returned status code 403 Forbidden. Response body: x", 403},
      {"returned status code 401", 401},
      {"returned status code X", std::nullopt},
      {"returned status code 70000 Nope", std::nullopt},
      {"returned status code 65535", 65535},
      {"a returned status code 500 b returned status code 401", 500},
      {"returned status code", std::nullopt},
      {"Returned Status Code 403", std::nullopt},
      {"", std::nullopt},
      {"returned status code 0042x", 42},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kelo::net::parse_status_code_from_error(c.text), c.expected) << c.text;
}
