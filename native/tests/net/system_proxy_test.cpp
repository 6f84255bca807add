#include "net/system_proxy.h"

#include <gtest/gtest.h>

#include <map>

using namespace kelo::net;
using kelo::platform::dword_value;
using kelo::platform::InternetSettings;
using kelo::platform::SettingValue;
using kelo::platform::SettingValueKind;
using kelo::platform::text_value;

namespace {

// Stores the most significant byte first: 0x01020304 becomes the bytes 1, 2, 3, 4, and
// big_endian(1) becomes 0, 0, 0, 1. Each cast keeps only the low 8 bits of its shifted value.
SettingValue big_endian(std::uint32_t v) {
  return {SettingValueKind::kDwordBigEndian,
          {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
           static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}};
}

// A nullopt argument stands for a value that is absent, which the table keeps apart from one that
// is present with the wrong type or size.
InternetSettings settings(std::optional<SettingValue> enable, std::optional<SettingValue> server) {
  InternetSettings s;
  s.proxy_enable = std::move(enable);
  s.proxy_server = std::move(server);
  return s;
}

}  // namespace

TEST(SystemProxy, RegistryValueTable) {
  SettingValue multi = text_value("https=a:1", SettingValueKind::kMultiString);
  // Two bytes where a 32-bit number needs four. The low byte is 1, so a reader that ignored the
  // length would take the proxy as enabled; the table expects none.
  SettingValue short_dword{SettingValueKind::kDword, {1, 0}};
  // Three bytes cannot be whole UTF-16 units: 'a' is complete, 'b' lacks its second byte. The
  // value must be refused as a whole, not cut down to "a".
  SettingValue odd_text{SettingValueKind::kString, {'a', 0, 'b'}};
  // Bytes 0x00, 0xD8 are the little-endian unit 0xD800, a high surrogate. It needs a low surrogate
  // after it, but 'a' follows, so the text is not valid UTF-16.
  SettingValue lone_surrogate{SettingValueKind::kString, {0x00, 0xD8, 'a', 0}};
  struct Case {
    const char* name;
    InternetSettings input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"enable 0 with a server", settings(dword_value(0), text_value("proxy:8080")), std::nullopt},
      {"enable as a string", settings(text_value("1"), text_value("proxy:8080")), std::nullopt},
      {"enable missing", settings(std::nullopt, text_value("proxy:8080")), std::nullopt},
      {"enable of 2 bytes", settings(short_dword, text_value("proxy:8080")), std::nullopt},
      {"enable big-endian", settings(big_endian(1), text_value("proxy:8080")), "http://proxy:8080"},
      {"big-endian zero", settings(big_endian(0), text_value("proxy:8080")), std::nullopt},
      {"any non-zero number", settings(dword_value(7), text_value("proxy:8080")),
       "http://proxy:8080"},
      {"server missing", settings(dword_value(1), std::nullopt), std::nullopt},
      {"server as a number", settings(dword_value(1), dword_value(5)), std::nullopt},
      {"address and port alone", settings(dword_value(1), text_value("10.1.2.3:3128")),
       "http://10.1.2.3:3128"},
      {"surrounding blanks", settings(dword_value(1), text_value("  proxy:80 \n")),
       "http://proxy:80"},
      {"blank server", settings(dword_value(1), text_value(" \t ")), std::nullopt},
      {"expand string kept unexpanded",
       settings(dword_value(1), text_value("%HOST%:1", SettingValueKind::kExpandString)),
       "http://%HOST%:1"},
      {"multi string", settings(dword_value(1), multi), "http://a:1"},
      {"http before https: https wins",
       settings(dword_value(1), text_value("http=h1:80;https=h2:443")), "http://h2:443"},
      {"http only", settings(dword_value(1), text_value("ftp=f:21;http=h1:80")), "http://h1:80"},
      {"socks only", settings(dword_value(1), text_value("socks=s:1080")), "socks5://s:1080"},
      {"http before socks", settings(dword_value(1), text_value("socks=s:1;http=h:2")),
       "http://h:2"},
      {"other protocols only", settings(dword_value(1), text_value("ftp=f:21;gopher=g:70")),
       std::nullopt},
      {"upper-case prefixes", settings(dword_value(1), text_value("HTTPS=h:1;HTTP=h:2")),
       std::nullopt},
      {"empty https entry", settings(dword_value(1), text_value("https=;http=h:2")), "http://"},
      {"entries trimmed", settings(dword_value(1), text_value("ftp=x ;  https=h:3 ")),
       "http://h:3"},
      {"first of two https entries", settings(dword_value(1), text_value("https=a:1;https=b:2")),
       "http://a:1"},
      {"odd byte count", settings(dword_value(1), odd_text), std::nullopt},
      {"unpaired surrogate", settings(dword_value(1), lone_surrogate), std::nullopt},
      {"non-ASCII host", settings(dword_value(1), text_value("прокси:8080")), "http://прокси:8080"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kelo::net::system_proxy_location(c.input), c.expected) << c.name;
}

TEST(SystemProxy, EnvironmentTable) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> expected;
    // Checked for each row, also where no location is expected: the bypass list must survive when
    // the proxy itself is left to the client.
    std::string bypass;
  };
  // Rows with two variables pin the precedence: https_proxy before all_proxy, and the lower-case
  // name before the upper-case one unless it is blank.
  const Case cases[] = {
      {"nothing set", {}, std::nullopt, ""},
      {"https_proxy", {{"https_proxy", "http://p:3128"}}, "http://p:3128", ""},
      {"upper-case HTTPS_PROXY", {{"HTTPS_PROXY", "http://p:3128/"}}, "http://p:3128", ""},
      {"lower case wins",
       {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}},
       "http://a:1",
       ""},
      {"upper-case scheme", {{"https_proxy", "HTTP://p:1"}}, "http://p:1", ""},
      {"https_proxy without scheme", {{"https_proxy", "p:8080"}}, "http://p:8080", ""},
      // http_proxy is for plain HTTP: alone it carries no HTTPS traffic.
      {"http_proxy alone", {{"http_proxy", "p:8080"}}, std::nullopt, ""},
      {"https beats http", {{"http_proxy", "h:1"}, {"https_proxy", "s:2"}}, "http://s:2", ""},
      {"all_proxy beats http", {{"http_proxy", "h:1"}, {"all_proxy", "a:2"}}, "http://a:2", ""},
      {"https beats all", {{"all_proxy", "a:1"}, {"https_proxy", "s:2"}}, "http://s:2", ""},
      {"all_proxy socks5", {{"all_proxy", "socks5://s:1080"}}, "socks5://s:1080", ""},
      {"ALL_PROXY http", {{"ALL_PROXY", "http://a:3"}}, "http://a:3", ""},
      // Schemes the settings form cannot hold are left to the client's own handling.
      {"all_proxy socks5h", {{"all_proxy", "socks5h://s:1080"}}, std::nullopt, ""},
      {"https_proxy socks4", {{"https_proxy", "socks4://s:1080"}}, std::nullopt, ""},
      {"https_proxy socks4a", {{"https_proxy", "socks4a://s:1080"}}, std::nullopt, ""},
      {"https_proxy over TLS", {{"https_proxy", "https://p:443"}}, std::nullopt, ""},
      {"blank variable ignored",
       {{"https_proxy", "  "}, {"HTTPS_PROXY", "http://b:2"}},
       "http://b:2",
       ""},
      {"unknown scheme", {{"https_proxy", "ftp://f:21"}}, std::nullopt, ""},
      {"user info kept", {{"https_proxy", "http://u:pw@p:3128"}}, "http://u:pw@p:3128", ""},
      {"no_proxy carried",
       {{"https_proxy", "p:1"}, {"no_proxy", " .corp,10.0.0.0/8 "}},
       "http://p:1",
       ".corp,10.0.0.0/8"},
      {"no_proxy carried when left to the client",
       {{"https_proxy", "socks5h://p:1"}, {"NO_PROXY", ".corp"}},
       std::nullopt,
       ".corp"},
  };
  for (const auto& c : cases) {
    // The lookup answers from the row's own map instead of the process environment, so rows need
    // no setenv and leave nothing behind for the next one.
    const auto s = kelo::platform::internet_settings_from_environment(
        [&](const char* name) -> std::optional<std::string> {
          // Map keys are case-sensitive, so https_proxy and HTTPS_PROXY can hold different values
          // in one row.
          auto it = c.env.find(name);
          // An unset variable is nullopt, whereas a blank one comes back as its blanks; the "blank
          // variable ignored" row depends on that difference.
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        });
    EXPECT_EQ(kelo::net::system_proxy_location(s), c.expected) << c.name;
    EXPECT_EQ(s.proxy_bypass, c.bypass) << c.name;
  }
}

TEST(SystemProxy, RedactsUserInfo) {
  // The name and password together become a single ***, while scheme, host and port stay readable.
  EXPECT_EQ(kelo::net::redact_proxy_location("http://u:pw@p:3128"), "http://***@p:3128");
  EXPECT_EQ(kelo::net::redact_proxy_location("http://p:3128"), "http://p:3128");
  // A user name without a password is hidden as well, and the scheme need not be http.
  EXPECT_EQ(kelo::net::redact_proxy_location("socks5://user@s:1"), "socks5://***@s:1");
}
