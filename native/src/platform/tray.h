// The tray icon and its menu: items with ids, check items, one level of submenus, text and check-mark
// changes, and click events. Interfaces only; linux/ uses libayatana-appindicator3, fake/ records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace kelo::platform {

enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class TrayMouseButton { Left, Right, Middle };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  TrayMouseButton button = TrayMouseButton::Left;
  bool button_down = false;  // a click is reported once when pressed and once when released
};

// A menu item, check item or submenu. Changes run on the UI thread.
class TrayEntry {
 public:
  virtual ~TrayEntry() = default;
  virtual util::Status set_text(const std::string& text) = 0;
  // Fails for entries that are not check items. Never reports a click.
  virtual util::Status set_checked(bool checked) = 0;
};

using TrayMenuHandler = std::function<void(const std::string& id)>;
using TrayIconHandler = std::function<void(const TrayIconEvent& event)>;

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual util::Result<std::shared_ptr<TrayEntry>> create_item(const std::string& id,
                                                               const std::string& text) = 0;
  virtual util::Result<std::shared_ptr<TrayEntry>> create_check_item(const std::string& id,
                                                                     const std::string& text,
                                                                     bool checked) = 0;
  virtual util::Result<std::shared_ptr<TrayEntry>> create_submenu(
      const std::string& text, const std::vector<std::shared_ptr<TrayEntry>>& items) = 0;
  // The top-level entries in order; a null entry is a separator.
  virtual util::Status create_menu(const std::vector<std::shared_ptr<TrayEntry>>& entries) = 0;
  // The icon with the menu attached; `rgba` is 32x32 RGBA.
  virtual util::Status create_icon(const std::vector<std::uint8_t>& rgba, TrayMenuHandler on_menu,
                                   TrayIconHandler on_icon) = 0;
};

// The desktop's tray. Needs the toolkit initialised (after the shell exists).
std::unique_ptr<TrayBackend> create_tray_backend();

}  // namespace kelo::platform
