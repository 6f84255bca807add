// The user's proxy as one location ("http://host:port" or "socks5://host:port"), read afresh from
// the platform's proxy settings at every client build.
#pragma once

#include <optional>
#include <string>

#include "platform/proxy_source.h"

namespace kelo::net {

// The Internet Settings rules: ProxyEnable must be a non-zero 32-bit number; ProxyServer a text
// that is either one address for every protocol or "proto=address" entries, where "https=", then
// "http=", then "socks=" decide. Anything unreadable gives no proxy.
std::optional<std::string> system_proxy_location(const platform::InternetSettings& settings);

// The system proxy of the platform's source (the environment on Linux); never cached.
std::optional<std::string> read_windows_system_proxy(const platform::ProxySource& source);
std::optional<std::string> read_windows_system_proxy();

// The location with any user info replaced by "***", for messages.
std::string redact_proxy_location(const std::string& location);

}  // namespace kelo::net
