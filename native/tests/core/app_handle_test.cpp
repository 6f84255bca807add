/*
 * Checks that state kept by an app handle is found by its type alone, and that an event bus passes
 * an emitted event first to the listener of that name and then to the window emitter.
 */
#include "core/app_handle.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct LayerPart {
  int value = 0;
};

}  // namespace

TEST(AppHandle, StateIsLookedUpByTypeAndTheFirstRegistrationStays) {
  kelo::core::AppHandle app(std::make_shared<kelo::util::Runtime>());
  EXPECT_EQ(app.try_state<LayerPart>(), nullptr);
  auto first = std::make_shared<LayerPart>(LayerPart{1});
  app.manage(first);
  // A second object of a type already held is ignored, so the lookup below still yields the first
  // pointer.
  app.manage(std::make_shared<LayerPart>(LayerPart{2}));
  EXPECT_EQ(app.try_state<LayerPart>(), first);
  EXPECT_EQ(app.try_state<std::string>(), nullptr);
}

TEST(EventBus, NativeListenersAndWindowsGetEveryEvent) {
  kelo::core::EventBus bus;
  std::vector<std::string> seen;
  bus.listen("settings-changed",
             [&](const nlohmann::json& p) { seen.push_back("native " + p.dump()); });
  bus.set_window_emitter([&](const std::string& e, const nlohmann::json& p) {
    seen.push_back("window " + e + " " + p.dump());
  });
  // This emit gives two entries; the next event has no listener, so only the window entry follows.
  bus.emit("settings-changed", nullptr);
  bus.emit("history-updated", 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"native null", "window settings-changed null",
                                            "window history-updated 3"}));
}
