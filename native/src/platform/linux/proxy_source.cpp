// Linux: the proxy environment variables stand in for the desktop's proxy settings.
#include <cstdlib>

#include "platform/proxy_source.h"

namespace kelo::platform {
namespace {

class EnvironmentProxySource final : public ProxySource {
 public:
  std::optional<InternetSettings> read_internet_settings() const override {
    return internet_settings_from_environment([](const char* name) -> std::optional<std::string> {
      const char* value = std::getenv(name);
      if (value == nullptr) return std::nullopt;
      return std::string(value);
    });
  }
};

}  // namespace

std::unique_ptr<ProxySource> make_system_proxy_source() {
  return std::make_unique<EnvironmentProxySource>();
}

}  // namespace kelo::platform
