/*
 * Checks the application's shared state object: its values when freshly built, the recovery text
 * tied to its locks, and how it is registered with the app handle. Each layer of the program looks
 * the state up by its own type, so the last test makes sure that those lookups all lead to one
 * object.
 */
#include "app/app_state.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/app_handle.h"

using kelo::app::AppState;
using kelo::core::AppHandle;

TEST(AppState, InitialValues) {
  // Only `toggle_mode` depends on the constructor argument, so both values must leave everything
  // else the same.
  for (bool toggle : {false, true}) {
    AppState state(toggle);
    EXPECT_TRUE(state.selected_text.lock()->empty());
    EXPECT_TRUE(state.typed_so_far.lock()->text.empty());
    EXPECT_TRUE(state.selected_language.lock()->empty());
    {
      // The block ends the guard's life here, so the lock is not held through the checks that
      // follow.
      auto target = state.start_window.lock();
      EXPECT_FALSE(target->window.has_value());
      EXPECT_FALSE(target->root_window.has_value());
      EXPECT_EQ(target->process_id, 0u);
    }
    EXPECT_FALSE(state.recording_started_at.lock()->has_value());
    EXPECT_FALSE(state.streaming_session.lock()->has_value());
    EXPECT_FALSE(state.whisper_server.lock()->has_value());
    EXPECT_FALSE(state.parakeet_server.lock()->has_value());
    EXPECT_FALSE(state.whisper_watchdog.lock()->has_value());
    EXPECT_FALSE(state.parakeet_watchdog.lock()->has_value());
    EXPECT_EQ(state.whisper_port.load(), 0);
    EXPECT_EQ(state.parakeet_port.load(), 0) << "no connection to a port no server of ours holds";
    EXPECT_EQ(state.session_generation.load(), 0u);
    // Collected by address because atomics cannot be copied.
    for (const std::atomic<bool>* flag :
         {&state.is_recording, &state.recorder_start_in_progress, &state.physical_input_detected,
          &state.live_typing_active, &state.toggle_latched, &state.ignore_next_release}) {
      EXPECT_FALSE(flag->load());
    }
    EXPECT_EQ(state.toggle_mode.load(), toggle);
    EXPECT_FALSE(state.download_registries.is_model_download_active("base"));
    EXPECT_FALSE(state.download_registries.is_download_cancelled("base"));
  }
}

// The text is built from a name given to each lock, so a lock with a swapped or mistyped name
// shows up here.
TEST(AppState, LockNamesGiveTheRecoveryLines) {
  AppState state(false);
  const std::pair<std::string, std::string> names[] = {
      {state.whisper_server.recovery_message(), "Recovering poisoned Whisper server mutex"},
      {state.parakeet_server.recovery_message(), "Recovering poisoned Parakeet server mutex"},
      {state.whisper_watchdog.recovery_message(), "Recovering poisoned Whisper watchdog mutex"},
      {state.parakeet_watchdog.recovery_message(), "Recovering poisoned Parakeet watchdog mutex"},
      {state.whisper_lifecycle.recovery_message(), "Recovering poisoned Whisper lifecycle mutex"},
      {state.parakeet_lifecycle.recovery_message(), "Recovering poisoned Parakeet lifecycle mutex"},
      {state.selected_language.recovery_message(), "Recovering poisoned selected-language mutex"},
      {state.typed_so_far.recovery_message(), "Recovering poisoned live-text mutex"},
  };
  for (const auto& [actual, expected] : names) EXPECT_EQ(actual, expected);
}

TEST(AppState, EachLayerFindsItsOwnPartOfOneState) {
  kelo::core::AppHandle app(std::make_shared<kelo::util::Runtime>());
  // Before registration, a lookup gives null instead of creating a state.
  EXPECT_EQ(app.try_state<AppState>(), nullptr);
  EXPECT_EQ(app.try_state<kelo::engines::EngineState>(), nullptr);
  auto first = std::make_shared<AppState>(false);
  kelo::app::manage_app_state(app, first);
  // The second registration must not replace the first: code may already hold the first state, and
  // a swap would split the program between two.
  kelo::app::manage_app_state(app, std::make_shared<AppState>(true));
  EXPECT_EQ(app.try_state<AppState>(), first);
  // Each layer finds its own part of the same state.
  EXPECT_EQ(app.try_state<kelo::engines::EngineState>().get(),
            static_cast<kelo::engines::EngineState*>(first.get()));
  // The cast gives the address of the base part, which can differ from that of the whole object,
  // so the comparison is made on the base type.
  EXPECT_EQ(app.try_state<kelo::dictation::SessionState>().get(),
            static_cast<kelo::dictation::SessionState*>(first.get()));
  EXPECT_EQ(app.try_state<kelo::artifacts::ArtifactState>().get(),
            static_cast<kelo::artifacts::ArtifactState*>(first.get()));
}
