#include "platform/proxy_source.h"

#include <string_view>

#include "util/utf8.h"

namespace kelo::platform {
namespace {

std::string trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

struct ProxyAddress {
  bool socks = false;
  std::string address;  // host:port, with user info when given
};

// "http://user@host:3128/" -> http, "user@host:3128"; "socks5h://h:1080" -> socks, "h:1080".
std::optional<ProxyAddress> parse_proxy_variable(std::string_view raw) {
  std::string value = trim_ascii(raw);
  if (value.empty()) return std::nullopt;
  ProxyAddress out;
  const auto scheme_end = value.find("://");
  if (scheme_end != std::string::npos) {
    const std::string_view scheme(value.data(), scheme_end);
    if (starts_with_ci(scheme, "socks")) {
      out.socks = true;
    } else if (!starts_with_ci(scheme, "http")) {
      return std::nullopt;  // a scheme we cannot express in the settings
    }
    value.erase(0, scheme_end + 3);
  }
  while (!value.empty() && value.back() == '/') value.pop_back();
  if (value.empty()) return std::nullopt;
  out.address = std::move(value);
  return out;
}

std::optional<std::string> lookup_pair(const EnvironmentLookup& lookup, const char* lower,
                                       const char* upper) {
  if (auto v = lookup(lower); v && !trim_ascii(*v).empty()) return v;
  if (auto v = lookup(upper); v && !trim_ascii(*v).empty()) return v;
  return std::nullopt;
}

}  // namespace

SettingValue dword_value(std::uint32_t value) {
  SettingValue out{SettingValueKind::kDword, {}};
  for (int i = 0; i < 4; ++i) out.data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

SettingValue text_value(const std::string& utf8, SettingValueKind kind) {
  SettingValue out{kind, {}};
  auto put = [&](char16_t unit) {
    out.data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.data.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  util::for_each_code_point(utf8, [&](char32_t cp) {
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      put(static_cast<char16_t>(0xD800 + (v >> 10)));
      put(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      put(static_cast<char16_t>(cp));
    }
  });
  put(0);
  if (kind == SettingValueKind::kMultiString) put(0);
  return out;
}

InternetSettings internet_settings_from_environment(const EnvironmentLookup& lookup) {
  InternetSettings settings;
  std::string server;
  auto add = [&](const char* protocol, const std::optional<std::string>& raw) {
    if (!raw) return;
    auto parsed = parse_proxy_variable(*raw);
    if (!parsed) return;
    if (!server.empty()) server += ';';
    server += parsed->socks ? "socks" : protocol;
    server += '=';
    server += parsed->address;
  };
  add("https", lookup_pair(lookup, "https_proxy", "HTTPS_PROXY"));
  add("http", lookup_pair(lookup, "http_proxy", "HTTP_PROXY"));
  add("http", lookup_pair(lookup, "all_proxy", "ALL_PROXY"));
  settings.proxy_enable = dword_value(server.empty() ? 0 : 1);
  if (!server.empty()) settings.proxy_server = text_value(server);
  if (auto bypass = lookup_pair(lookup, "no_proxy", "NO_PROXY")) {
    settings.proxy_bypass = trim_ascii(*bypass);
  }
  return settings;
}

}  // namespace kelo::platform
