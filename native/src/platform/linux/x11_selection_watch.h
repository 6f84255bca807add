// Counts the changes of the CLIPBOARD and PRIMARY owners through the XFixes extension, on an X
// connection of its own. Every program that sets a selection (Kelo too, and also again while it
// owns it already) and every owner that goes away counts once. Internal to the Linux backend.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clipboard.h"
#include "platform/linux/x11_errors.h"

namespace kelo::platform::x11 {

class SelectionOwnerWatch {
 public:
  // Opens `display` on first use.
  explicit SelectionOwnerWatch(std::string display) : display_name_(std::move(display)) {}

  // The changes seen since the watch started, after a round trip: every change the server made
  // before this call is counted. None without XFixes or a connection.
  std::optional<std::uint64_t> changes(Selection selection);

 private:
  bool ready();

  std::mutex mutex_;
  std::string display_name_;
  DisplayConnection connection_;
  bool failed_ = false;
  int event_base_ = 0;
  unsigned long clipboard_atom_ = 0;
  unsigned long primary_atom_ = 0;
  std::uint64_t clipboard_changes_ = 0;
  std::uint64_t primary_changes_ = 0;
};

}  // namespace kelo::platform::x11
