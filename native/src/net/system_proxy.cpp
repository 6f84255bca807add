/*
 * Reduces the platform's raw proxy settings to one proxy URL, giving nullopt as soon as a step has
 * no usable answer. The enable value is decoded as a number and checked before the server value is
 * looked at; the server bytes then become UTF-8 text, from which one address is picked. The
 * overloads that read a source only fetch the settings and hand them on, and nothing is kept
 * between calls. Redaction is a separate string helper that needs none of this.
 */
#include "net/system_proxy.h"

#include <array>
#include <string_view>

#include "util/text_util.h"
#include "util/utf8.h"

namespace kelo::net {
namespace {

using platform::SettingValue;
using platform::SettingValueKind;

// The size check comes first so that d[0] to d[3] exist. Bytes 01 00 00 00 read as 1 in the
// little-endian kind and as 0x01000000 in the big-endian one.
std::optional<std::uint32_t> read_number(const SettingValue& value) {
  if (value.data.size() != 4) return std::nullopt;
  const auto& d = value.data;
  switch (value.kind) {
    case SettingValueKind::kDword:
      return std::uint32_t{d[0]} | std::uint32_t{d[1]} << 8 | std::uint32_t{d[2]} << 16 |
             std::uint32_t{d[3]} << 24;
    case SettingValueKind::kDwordBigEndian:
      return std::uint32_t{d[3]} | std::uint32_t{d[2]} << 8 | std::uint32_t{d[1]} << 16 |
             std::uint32_t{d[0]} << 24;
    default:
      return std::nullopt;
  }
}

// UTF-16LE to UTF-8; an odd byte count or an unpaired surrogate makes the value unreadable.
std::optional<std::string> decode_utf16(const std::vector<std::uint8_t>& data) {
  if (data.size() % 2 != 0) return std::nullopt;
  std::vector<char16_t> units;
  units.reserve(data.size() / 2);
  for (std::size_t i = 0; i < data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  while (!units.empty() && units.back() == 0) units.pop_back();
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        return std::nullopt;
      }
      // Each half carries 10 bits above 0x10000: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600. The extra ++i below skips the low half, which would otherwise be rejected as
      // unpaired.
      const char32_t cp = 0x10000 + ((char32_t{u} - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      util::append_utf8(out, cp);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      util::append_utf8(out, u);
    }
  }
  return out;
}

std::optional<std::string> read_text(const SettingValue& value) {
  switch (value.kind) {
    case SettingValueKind::kString:
    case SettingValueKind::kExpandString:
      return decode_utf16(value.data);
    case SettingValueKind::kMultiString: {
      auto text = decode_utf16(value.data);
      if (!text) return std::nullopt;
      // Trailing NULs are already stripped, so those left separate strings: "a\0b\0\0" becomes
      // "a\nb".
      for (char& c : *text) {
        if (c == '\0') c = '\n';
      }
      return text;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> system_proxy_location(const platform::InternetSettings& settings) {
  if (!settings.proxy_enable) return std::nullopt;
  const auto enabled = read_number(*settings.proxy_enable);
  if (!enabled || *enabled == 0) return std::nullopt;
  if (!settings.proxy_server) return std::nullopt;
  const auto raw = read_text(*settings.proxy_server);
  if (!raw) return std::nullopt;
  const std::string_view value = util::trim_white_space(*raw);
  if (value.empty()) return std::nullopt;
  if (value.find('=') == std::string_view::npos) return "http://" + std::string(value);

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPrefixes{{
      {"https=", "http://"},
      {"http=", "http://"},
      {"socks=", "socks5://"},
  }};
  for (const auto& [prefix, scheme] : kPrefixes) {
    std::size_t pos = 0;
    // The last entry sets next to size(), so pos becomes size() + 1 and the loop ends. After a
    // trailing ';' pos equals size(), which substr accepts, and the empty entry matches no prefix.
    while (pos <= value.size()) {
      auto next = value.find(';', pos);
      if (next == std::string_view::npos) next = value.size();
      const std::string_view entry = util::trim_white_space(value.substr(pos, next - pos));
      if (entry.substr(0, prefix.size()) == prefix) {
        return std::string(scheme) + std::string(entry.substr(prefix.size()));
      }
      pos = next + 1;
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_windows_system_proxy(const platform::ProxySource& source) {
  const auto settings = source.read_internet_settings();
  if (!settings) return std::nullopt;
  return system_proxy_location(*settings);
}

std::optional<std::string> read_windows_system_proxy() {
  const auto source = platform::make_system_proxy_source();
  return read_windows_system_proxy(*source);
}

std::string redact_proxy_location(const std::string& location) {
  const auto scheme_end = location.find("://");
  const std::size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const auto at = location.rfind('@');
  if (at == std::string::npos || at < host_start) return location;
  return location.substr(0, host_start) + "***" + location.substr(at);
}

}  // namespace kelo::net
