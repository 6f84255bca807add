/*
 * Builds tray entries in memory and shares them with the caller, so a test can look them up and
 * click them later. Each creation step compares fail_step with its own name before it changes
 * anything, so a refused step leaves no trace. The click and icon events go to the handlers that
 * create_icon() stored. There is no lock, so calls from different threads must not overlap.
 */
#include "platform/fake/fake_tray.h"

namespace kelo::platform {

namespace {
util::Error failure(const std::string& step) { return util::fail("fake tray refused the " + step); }
}  // namespace

util::Result<std::shared_ptr<TrayEntry>> FakeTray::create_item(const std::string& id,
                                                               const std::string& text) {
  if (fail_step == "item") return failure("item");
  auto entry = std::make_shared<Entry>();
  entry->id = id;
  entry->text = text;
  // Shares ownership with the returned pointer, so a text set through that pointer shows up in
  // find().
  entries_.push_back(entry);
  return std::shared_ptr<TrayEntry>(entry);
}

util::Result<std::shared_ptr<TrayEntry>> FakeTray::create_check_item(const std::string& id,
                                                                     const std::string& text,
                                                                     bool checked) {
  if (fail_step == "check") return failure("check item");
  auto entry = std::make_shared<Entry>();
  entry->id = id;
  entry->text = text;
  entry->check = true;
  entry->checked = checked;
  entries_.push_back(entry);
  return std::shared_ptr<TrayEntry>(entry);
}

util::Result<std::shared_ptr<TrayEntry>> FakeTray::create_submenu(
    const std::string& text, const std::vector<std::shared_ptr<TrayEntry>>& items) {
  if (fail_step == "submenu") return failure("submenu");
  auto entry = std::make_shared<Entry>();
  entry->text = text;
  entry->submenu = true;
  // Nested items stay in entries_ from their own creation, so find() reaches them too.
  entry->children = items;
  entries_.push_back(entry);
  return std::shared_ptr<TrayEntry>(entry);
}

util::Status FakeTray::create_menu(const std::vector<std::shared_ptr<TrayEntry>>& entries) {
  if (fail_step == "menu") return failure("menu");
  menu_ = entries;
  return {};
}

util::Status FakeTray::create_icon(const std::vector<std::uint8_t>&, TrayMenuHandler on_menu,
                                   TrayIconHandler on_icon) {
  if (fail_step == "icon") return failure("icon");
  // A refused icon never gets here, so without an earlier icon click() and icon_event() have no
  // handler to call.
  on_menu_ = std::move(on_menu);
  on_icon_ = std::move(on_icon);
  icon_created_ = true;
  return {};
}

void FakeTray::click(const std::string& id) {
  // The mark flips before the handler runs, so a handler reading the entry sees the new state. An
  // id with no entry is still passed to the handler.
  if (auto* entry = find(id); entry != nullptr && entry->check) entry->checked = !entry->checked;
  if (on_menu_) on_menu_(id);
}

void FakeTray::icon_event(const TrayIconEvent& event) {
  if (on_icon_) on_icon_(event);
}

FakeTray::Entry* FakeTray::find(const std::string& id) {
  for (auto& entry : entries_) {
    // With duplicate ids the entry created first wins; submenus are skipped.
    if (entry->id == id && !entry->submenu) return entry.get();
  }
  return nullptr;
}

FakeTray::Entry* FakeTray::submenu() {
  for (auto& entry : entries_) {
    // Gives the submenu created first, or null when there is none.
    if (entry->submenu) return entry.get();
  }
  return nullptr;
}

}  // namespace kelo::platform
