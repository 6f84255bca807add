// Where the user's proxy settings come from. The settings arrive in the shape of the Windows
// Internet Settings values (a ProxyEnable number and a ProxyServer text, raw as stored) so that one
// parser gives the same result on every platform. The Linux backend builds them from the usual
// proxy environment variables where the shape can hold them, and otherwise leaves the variables to
// the HTTP client's own handling.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelo::platform {

enum class SettingValueKind {
  kDword,           // 32-bit little-endian number
  kDwordBigEndian,  // 32-bit big-endian number
  kString,          // UTF-16LE text, NUL-terminated
  kExpandString,    // UTF-16LE text with unexpanded %VARIABLES%
  kMultiString,     // UTF-16LE texts separated by NULs, ending with two NULs
  kBinary,
  kOther,
};

struct SettingValue {
  SettingValueKind kind = SettingValueKind::kOther;
  std::vector<std::uint8_t> data;
};

struct InternetSettings {
  std::optional<SettingValue> proxy_enable;
  std::optional<SettingValue> proxy_server;
  // Hosts that bypass the proxy, comma separated (from no_proxy; empty when none).
  std::string proxy_bypass;
  // Where the proxy was read, for the log line that announces it ("environment variable
  // https_proxy"); empty for the desktop's own proxy settings.
  std::string origin;
};

class ProxySource {
 public:
  virtual ~ProxySource() = default;
  // None when the settings cannot be read at all (which counts as "no proxy").
  virtual std::optional<InternetSettings> read_internet_settings() const = 0;
};

// The platform's own source: the proxy environment variables on Linux.
std::unique_ptr<ProxySource> make_system_proxy_source();

// --- helpers shared by backends and tests
// ---------------------------------------------------------------
SettingValue dword_value(std::uint32_t value);
SettingValue text_value(const std::string& utf8, SettingValueKind kind = SettingValueKind::kString);

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
// The proxy that the variables give HTTPS traffic (https_proxy, else all_proxy; lower case first,
// then upper case) in the Internet Settings shape, with the scheme kept: "https=host:port" for an
// HTTP proxy, "socks=host:port" for a "socks5://" one, ProxyEnable 1. What the shape cannot hold
// without changing the proxy's protocol ("https://", "socks4://", "socks4a://", "socks5h://"), or
// http_proxy alone, gives ProxyEnable 0: the HTTP client then applies the variables itself,
// unchanged. no_proxy becomes the bypass list either way.
InternetSettings internet_settings_from_environment(const EnvironmentLookup& lookup);

}  // namespace kelo::platform
