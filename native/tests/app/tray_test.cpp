/*
 * Checks the tray menu against in-memory tray and shell fakes and a real settings store in a
 * temporary folder. A click on a mode changes the marks at once, saves through the settings access
 * and ends in a "settings-changed" event. The listener then posts work to the UI queue that sets
 * marks and texts from what is stored. The save ends on another thread, so tests wait with
 * settle() before they look at the result. The label table is tested on its own first.
 */
#include "app/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/fake/fake_shell.h"
#include "platform/fake/fake_tray.h"
#include "settings/settings_store.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace kelo;
using app::tray_labels;
using platform::FakeShell;
using platform::FakeTray;

TEST(TrayLabels, AllLanguagesAndUnknownCodes) {
  struct Row {
    const char* code;
    app::TrayLabels labels;
  };
  // Written out in full instead of being taken from the code under test, so an accidental change
  // to any label shows up as a failure that names the language code.
  const Row rows[] = {
      {"en",
       {"Open settings", "Recognition mode", "Cloud AI", "Local AI (Whisper / Parakeet)", "Quit"}},
      {"ru",
       {"Открыть настройки", "Способ распознавания", "Облачный ИИ",
        "Локальный ИИ (Whisper / Parakeet)", "Выход"}},
      {"de",
       {"Einstellungen öffnen", "Erkennungsmodus", "Cloud-KI", "Lokale KI (Whisper / Parakeet)",
        "Beenden"}},
      {"es",
       {"Abrir ajustes", "Modo de reconocimiento", "IA en la nube", "IA local (Whisper / Parakeet)",
        "Salir"}},
      {"fr",
       {"Ouvrir les paramètres", "Mode de reconnaissance", "IA cloud",
        "IA locale (Whisper / Parakeet)", "Quitter"}},
      {"it",
       {"Apri impostazioni", "Modalità di riconoscimento", "IA cloud",
        "IA locale (Whisper / Parakeet)", "Esci"}},
      {"zh", {"打开设置", "识别模式", "云端 AI", "本地 AI (Whisper / Parakeet)", "退出"}},
      {"pt",
       {"Abrir configurações", "Modo de reconhecimento", "IA na nuvem",
        "IA local (Whisper / Parakeet)", "Sair"}},
      {"tr", {"Ayarları aç", "Tanıma modu", "Bulut AI", "Yerel AI (Whisper / Parakeet)", "Çıkış"}},
  };
  for (const auto& row : rows) {
    const auto labels = tray_labels(row.code);
    EXPECT_EQ(labels.open_settings, row.labels.open_settings) << row.code;
    EXPECT_EQ(labels.recognition_mode, row.labels.recognition_mode) << row.code;
    EXPECT_EQ(labels.cloud_ai, row.labels.cloud_ai) << row.code;
    EXPECT_EQ(labels.local_ai, row.labels.local_ai) << row.code;
    EXPECT_EQ(labels.quit, row.labels.quit) << row.code;
  }
  // Codes must match exactly: other case, a region suffix, a shorter or longer code and an empty
  // one all fall back to English.
  for (const char* unknown : {"RU", "en-US", "", "r", "rus", "xx"}) {
    EXPECT_EQ(tray_labels(unknown).open_settings, "Open settings") << unknown;
  }
}

// Holds a settings store with its own folder, key file and lock, so tests touch neither the user's
// settings nor each other's.
class TrayTest : public ::testing::Test {
 protected:
  TrayTest() : app_(std::make_shared<util::Runtime>()) {
    kelo::settings::SettingsStoreOptions options;
    options.config_dir = [this] { return util::Result<std::filesystem::path>(dir_ / "config"); };
    options.crypto = std::make_shared<kelo::settings::UserCrypto>(
        [this] { return util::Result<std::filesystem::path>(dir_ / "keys" / "user.key"); });
    // Fails just the replace step of a write, and only while fail_writes_ is set. Loading keeps
    // working, so the listener can still read the stored mode after a failed save.
    options.faults = [this](kelo::settings::FileOp op, const std::filesystem::path&) {
      return fail_writes_ && op == kelo::settings::FileOp::Replace ? EIO : 0;
    };
    options.lock = &lock_;
    store_ = std::make_unique<kelo::settings::SettingsStore>(options);
    // The callbacks go through `this` to the store at each call. A test that wants to step in
    // between replaces them before build() hands access_ to the tray.
    access_ = {[this] { return store_->load_settings(); },
               [this](const kelo::settings::Settings& s) { return store_->save_settings(s); },
               [this](const std::function<bool(kelo::settings::Settings&)>& change) {
                 return store_->update_settings(change);
               }};
    // Events reach the fake shell as JSON text, so a null payload is recorded as the string
    // "null".
    app_.events().set_window_emitter([this](const std::string& event, const nlohmann::json& p) {
      shell_.emit_to_pages(event, p.dump());
    });
    (void)shell_.create_window({.label = "main", .visible = false});
  }

  // The marks and the language at the start come from the settings loaded here, so a test that
  // needs others must store them before this call. The listener is attached here too; without it
  // nothing would correct the marks after a failed save.
  std::shared_ptr<app::Tray> build(bool with_icon = true) {
    auto settings = store_->load_settings();
    EXPECT_TRUE(settings.ok());
    auto tray = app::Tray::build(
        app_, shell_, tray_, *settings,
        with_icon ? std::optional(std::vector<std::uint8_t>(4096)) : std::nullopt, access_);
    EXPECT_TRUE(tray.ok()) << (tray.ok() ? "" : tray.error());
    app::listen_settings_changed(app_, shell_, *tray);
    return *tray;
  }

  // Waits for the n-th "settings-changed" to reach the pages, then runs what was posted to the UI.
  void settle(std::size_t changes) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto count = [&] {
      std::size_t n = 0;
      for (const auto& [event, payload] : shell_.emitted()) n += event == "settings-changed";
      return n;
    };
    while (count() < changes && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    // Exact on purpose: a missing event fails after the deadline, and a surplus one fails too.
    ASSERT_EQ(count(), changes);
    // Must come after the wait, because the listener's work is queued only once the event has been
    // sent.
    shell_.drain_ui();
  }

  std::string stored_mode() { return store_->load_settings()->transcription_mode; }
  bool cloud_checked() { return tray_.find("tray_mode_cloud")->checked; }
  bool local_checked() { return tray_.find("tray_mode_local")->checked; }

  kelo::testing::TempDir dir_;
  // The store keeps this lock's address, so the lock is declared first and outlives the store.
  kelo::settings::SettingsFileLock lock_{"settings"};
  std::unique_ptr<kelo::settings::SettingsStore> store_;
  kelo::app::SettingsAccess access_;
  bool fail_writes_ = false;
  kelo::core::AppHandle app_;
  FakeShell shell_;
  FakeTray tray_;
};

TEST_F(TrayTest, MenuShapeMarksAndTexts) {
  // Stored before build() so that the first texts are already French.
  ASSERT_TRUE(store_->store_ui_language("fr").ok());
  auto tray = build();
  ASSERT_EQ(tray_.menu().size(), 5u);
  // The menu has five places: the show item, the submenu and the quit item at 0, 2 and 4, with
  // empty entries between them.
  EXPECT_EQ(tray_.menu()[1], nullptr);
  EXPECT_EQ(tray_.menu()[3], nullptr);
  EXPECT_EQ(tray_.find("show")->text, "Ouvrir les paramètres");
  EXPECT_EQ(tray_.submenu()->text, "Mode de reconnaissance");
  ASSERT_EQ(tray_.submenu()->children.size(), 2u);
  // Compares addresses: the item in the submenu must be the very one that clicks and mark changes
  // act on.
  EXPECT_EQ(tray_.submenu()->children[0].get(), tray_.find("tray_mode_cloud"));
  EXPECT_EQ(tray_.find("tray_mode_cloud")->text, "IA cloud");
  EXPECT_EQ(tray_.find("tray_mode_local")->text, "IA locale (Whisper / Parakeet)");
  EXPECT_EQ(tray_.find("quit")->text, "Quitter");
  EXPECT_TRUE(cloud_checked());
  EXPECT_FALSE(local_checked());
  EXPECT_TRUE(tray_.has_icon());
}

TEST_F(TrayTest, ChoosingLocalStoresItEmitsAndTheListenerAgrees) {
  auto tray = build();
  tray_.click("tray_mode_local");
  // Checked before settle(), so these marks come from the click itself and not from the listener.
  EXPECT_FALSE(cloud_checked()) << "the marks change at once";
  EXPECT_TRUE(local_checked());
  settle(1);
  EXPECT_EQ(stored_mode(), "local");
  EXPECT_FALSE(cloud_checked());
  EXPECT_TRUE(local_checked());
  EXPECT_EQ(shell_.emitted().at(0),
            std::make_pair(std::string("settings-changed"), std::string("null")));

  tray_.click("tray_mode_cloud");
  settle(2);
  EXPECT_EQ(stored_mode(), "cloud");
  EXPECT_TRUE(cloud_checked());
  EXPECT_FALSE(local_checked());
}

// The event is sent even though the save failed. That is what makes the listener read the store
// again and undo the mark the click had set.
TEST_F(TrayTest, FailedSaveEndsWithMarksOfTheStoredMode) {
  auto tray = build();
  fail_writes_ = true;
  tray_.click("tray_mode_local");
  EXPECT_TRUE(local_checked());
  settle(1);
  EXPECT_EQ(stored_mode(), "cloud");
  EXPECT_TRUE(cloud_checked()) << "the listener puts the mark back";
  EXPECT_FALSE(local_checked());
}

// A save by the settings window that comes between the tray's read and its write is kept: the
// window's write is started right after the tray has read the settings and, unless the tray holds
// the settings lock until its own write, lands first and is then written over.
TEST_F(TrayTest, AModeChangeKeepsASaveThatCameWhileItRan) {
  // Lets the other writer start once. Both replaced callbacks call the function below, and a
  // second pass must not assign to a thread that is still joinable, which would end the program.
  std::atomic<bool> armed{true};
  std::thread other_writer;
  auto between_read_and_write = [&] {
    if (!armed.exchange(false)) return;
    std::promise<void> done;
    auto finished = done.get_future();
    other_writer = std::thread([&, done = std::move(done)]() mutable {
      (void)store_->update_settings([](kelo::settings::Settings& s) {
        s.hotkey = "Ctrl+Shift+K";
        return true;
      });
      done.set_value();
    });
    // Long enough for an unlocked write to land; a writer held back by the lock is not waited for.
    (void)finished.wait_for(1s);
  };
  // Covers a tray that loads and saves in two calls: the other save is started after the load and
  // before the tray can write.
  access_.load = [&] {
    auto loaded = store_->load_settings();
    between_read_and_write();
    return loaded;
  };
  // Covers a tray that changes the settings in one update: here the settings have been read and
  // the change has not yet been made.
  access_.update = [&](const std::function<bool(kelo::settings::Settings&)>& change) {
    return store_->update_settings([&](kelo::settings::Settings& s) {
      between_read_and_write();
      return change(s);
    });
  };
  auto tray = build();
  tray_.click("tray_mode_local");
  settle(1);
  // Fails if the other save was never started, since the test would then prove nothing.
  ASSERT_TRUE(other_writer.joinable());
  // The writer may still be waiting for the lock when the tray's event arrives, so it must end
  // before the settings are read.
  other_writer.join();
  auto stored = store_->load_settings();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->transcription_mode, "local");
  EXPECT_EQ(stored->hotkey, "Ctrl+Shift+K") << "the other save was written over";
}

TEST_F(TrayTest, RelabelsAfterInterfaceLanguageChange) {
  auto tray = build(/*with_icon=*/false);
  EXPECT_FALSE(tray_.has_icon()) << "no icon without a window icon, but the menu exists";
  ASSERT_TRUE(store_->store_ui_language("de").ok());
  // Storing the language does not go through the tray, so the test sends the event itself. It is
  // sent on this thread, which is why draining the queue is enough and settle() is not needed.
  app_.emit("settings-changed", nullptr);
  shell_.drain_ui();
  EXPECT_EQ(tray_.find("show")->text, "Einstellungen öffnen");
  EXPECT_EQ(tray_.submenu()->text, "Erkennungsmodus");
  EXPECT_EQ(tray_.find("tray_mode_cloud")->text, "Cloud-KI");
  EXPECT_EQ(tray_.find("tray_mode_local")->text, "Lokale KI (Whisper / Parakeet)");
  EXPECT_EQ(tray_.find("quit")->text, "Beenden");
}

TEST_F(TrayTest, ShowIconClicksAndQuit) {
  auto tray = build();
  tray_.click("show");
  EXPECT_TRUE(shell_.window("main").visible);
  EXPECT_EQ(shell_.window("main").focus_requests, 1);

  using platform::TrayIconEvent;
  using platform::TrayIconEventKind;
  using platform::TrayMouseButton;
  // The last field tells press from release. Both count, so the focus requests go from 1, left by
  // the menu click, to 3.
  tray_.icon_event({TrayIconEventKind::Click, TrayMouseButton::Left, true});
  tray_.icon_event({TrayIconEventKind::Click, TrayMouseButton::Left, false});
  EXPECT_EQ(shell_.window("main").focus_requests, 3) << "press and release each show";
  // A right click, a double click and the pointer entering the icon must leave the window alone.
  tray_.icon_event({TrayIconEventKind::Click, TrayMouseButton::Right, false});
  tray_.icon_event({TrayIconEventKind::DoubleClick, TrayMouseButton::Left, false});
  tray_.icon_event({TrayIconEventKind::Enter, TrayMouseButton::Left, false});
  EXPECT_EQ(shell_.window("main").focus_requests, 3);

  EXPECT_FALSE(shell_.exit_code().has_value());
  // An id that is not in the menu must be ignored and not taken for quit.
  tray_.click("unknown");
  EXPECT_FALSE(shell_.exit_code().has_value());
  tray_.click("quit");
  EXPECT_EQ(shell_.exit_code(), 0);
}

TEST_F(TrayTest, ACreationFailureFailsTheBuild) {
  auto settings = store_->load_settings();
  // Every creation step fails once, each on a fresh tray so that nothing remains from the step
  // before. The icon bytes are passed because without them no icon is set and its step could not
  // fail.
  for (const char* step : {"item", "check", "submenu", "menu", "icon"}) {
    FakeTray failing;
    failing.fail_step = step;
    auto tray = app::Tray::build(app_, shell_, failing, *settings, std::vector<std::uint8_t>(4096),
                                 access_);
    EXPECT_FALSE(tray.ok()) << step;
  }
}
