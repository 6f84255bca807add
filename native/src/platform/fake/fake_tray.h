// An in-memory tray for tests: records entries, texts and check marks, lets a test click entries and
// make any creation step fail.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/tray.h"

namespace kelo::platform {

class FakeTray final : public TrayBackend {
 public:
  struct Entry : TrayEntry {
    std::string id;
    std::string text;
    bool check = false;
    bool checked = false;
    bool submenu = false;
    std::vector<std::shared_ptr<TrayEntry>> children;
    util::Status set_text(const std::string& value) override {
      text = value;
      return {};
    }
    util::Status set_checked(bool value) override {
      if (!check) return util::fail("tray entry is not a check item");
      checked = value;
      return {};
    }
  };

  // The text of a creation step to fail ("item", "check", "submenu", "menu", "icon").
  std::optional<std::string> fail_step;

  util::Result<std::shared_ptr<TrayEntry>> create_item(const std::string& id,
                                                       const std::string& text) override;
  util::Result<std::shared_ptr<TrayEntry>> create_check_item(const std::string& id,
                                                             const std::string& text,
                                                             bool checked) override;
  util::Result<std::shared_ptr<TrayEntry>> create_submenu(
      const std::string& text, const std::vector<std::shared_ptr<TrayEntry>>& items) override;
  util::Status create_menu(const std::vector<std::shared_ptr<TrayEntry>>& entries) override;
  util::Status create_icon(const std::vector<std::uint8_t>& rgba, TrayMenuHandler on_menu,
                           TrayIconHandler on_icon) override;

  // Clicks an entry the way the desktop does: a check item flips its own mark first.
  void click(const std::string& id);
  void icon_event(const TrayIconEvent& event);

  Entry* find(const std::string& id);
  Entry* submenu();
  bool has_icon() const { return icon_created_; }
  const std::vector<std::shared_ptr<TrayEntry>>& menu() const { return menu_; }

 private:
  std::vector<std::shared_ptr<Entry>> entries_;
  std::vector<std::shared_ptr<TrayEntry>> menu_;
  TrayMenuHandler on_menu_;
  TrayIconHandler on_icon_;
  bool icon_created_ = false;
};

}  // namespace kelo::platform
