// A proxy source that returns fixed settings (or nothing), for tests.
#pragma once

#include <optional>
#include <utility>

#include "platform/proxy_source.h"

namespace kelo::platform::fake {

class StaticProxySource final : public ProxySource {
 public:
  explicit StaticProxySource(std::optional<InternetSettings> settings)
      : settings_(std::move(settings)) {}
  std::optional<InternetSettings> read_internet_settings() const override { return settings_; }

 private:
  std::optional<InternetSettings> settings_;
};

}  // namespace kelo::platform::fake
