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

// What the Internet Settings form can say of a proxy variable: a plain HTTP proxy (no scheme, or
// "http://") or a SOCKS5 proxy that resolves host names locally ("socks5://"). Anything else
// ("https://", "socks4://", "socks4a://", "socks5h://", ...) it cannot hold without changing how
// the proxy is spoken to.
struct ProxyAddress {
  bool socks = false;
  std::string address;  // host:port, with user info when given
};

std::optional<ProxyAddress> expressible_proxy(std::string_view raw) {
  std::string value = trim_ascii(raw);
  if (value.empty()) return std::nullopt;
  ProxyAddress out;
  const auto scheme_end = value.find("://");
  if (scheme_end != std::string::npos) {
    std::string scheme = value.substr(0, scheme_end);
    for (char& c : scheme) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (scheme == "socks5") {
      out.socks = true;
    } else if (scheme != "http") {
      return std::nullopt;
    }
    value.erase(0, scheme_end + 3);
  }
  while (!value.empty() && value.back() == '/') value.pop_back();
  if (value.empty()) return std::nullopt;
  out.address = std::move(value);
  return out;
}

// The first of the two variables that holds a value; `found` names it.
std::optional<std::string> lookup_pair(const EnvironmentLookup& lookup, const char* lower,
                                       const char* upper, const char** found = nullptr) {
  for (const char* name : {lower, upper}) {
    if (auto v = lookup(name); v && !trim_ascii(*v).empty()) {
      if (found != nullptr) *found = name;
      return v;
    }
  }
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
  settings.proxy_enable = dword_value(0);
  // Kelo's requests through a proxy are all HTTPS, which the variables send through https_proxy,
  // else all_proxy (http_proxy is for plain HTTP only). When that proxy fits the form, it is
  // expressed there; otherwise (only http_proxy, or a scheme the form cannot hold) nothing is, and
  // the HTTP client reads the variables itself, unchanged, by libcurl's own rules.
  const char* variable = nullptr;
  auto for_https = lookup_pair(lookup, "https_proxy", "HTTPS_PROXY", &variable);
  if (!for_https) for_https = lookup_pair(lookup, "all_proxy", "ALL_PROXY", &variable);
  if (for_https) {
    if (auto proxy = expressible_proxy(*for_https)) {
      settings.proxy_enable = dword_value(1);
      settings.proxy_server = text_value((proxy->socks ? "socks=" : "https=") + proxy->address);
      settings.origin = std::string("environment variable ") + variable;
    }
  }
  if (auto bypass = lookup_pair(lookup, "no_proxy", "NO_PROXY")) {
    settings.proxy_bypass = trim_ascii(*bypass);
  }
  return settings;
}

}  // namespace kelo::platform
