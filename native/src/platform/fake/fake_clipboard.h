// An in-memory clipboard for tests: both selections as item lists, Kelo's writes recorded, and
// switches that make the next reads or writes fail, or another program change the contents.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clipboard.h"

namespace kelo::platform {

// Holds both selections as item lists behind one mutex, with counters and switches that tests set
// and read. Each call that finds a failure counter above zero uses up one failure and leaves the
// stored contents alone. The hooks are copied under the lock and run after it is released, so a
// hook may itself call the clipboard, for instance to play another program taking the selection.
class FakeClipboard final : public Clipboard {
 public:
  // The item list a plain text write leaves (the toolkit would offer more text targets).
  static ClipboardItem text_item(std::string text) {
    return {"UTF8_STRING", "UTF8_STRING", 8, std::move(text)};
  }

  util::Result<ClipboardContents> read(Selection selection, const TargetChooser& choose) override {
    std::function<void()> after;
    {
      std::lock_guard lock(mutex_);
      // Copied before the read, so a hook replaced during this call takes effect from the next
      // one.
      after = after_read_;
    }
    auto contents = read_contents(selection, choose);
    // The contents were taken before the hook runs, so a change the hook makes is missing from
    // this result but shows in owner_changes. The hook runs after a failed read too.
    if (after) after();
    return contents;
  }

  util::Result<std::string> read_text(Selection selection) override {
    std::lock_guard lock(mutex_);
    // Shares the read count and the pending failures with read, but does not run the read hook.
    ++reads_;
    if (failing_reads_ > 0) {
      --failing_reads_;
      return util::fail("the clipboard owner did not answer");
    }
    // The first text item in list order wins, whichever of the two targets it has.
    for (const auto& item : slot(selection)) {
      if (item.target == "UTF8_STRING" || item.target == "text/plain;charset=utf-8") {
        return item.bytes;
      }
    }
    return util::fail(
        "The clipboard contents were not available in the requested format or the clipboard is "
        "empty.");
  }

  util::Status write(ClipboardWrite contents) override {
    std::function<void()> after;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the failure check, so writes() also lists attempts that failed. It has to
      // be a copy, because the items are moved out of contents below.
      writes_.push_back(contents);
      if (failing_writes_ > 0) {
        --failing_writes_;
        return util::fail(
            "Unknown error while interacting with the clipboard: Could not place the specified "
            "text to the clipboard");
      }
      std::vector<ClipboardItem> items;
      if (contents.text) items.push_back(text_item(*contents.text));
      for (auto& item : contents.items) items.push_back(std::move(item));
      // Replaces the whole list: a write with text and one image leaves two items, text first, and
      // nothing of what was there before.
      clipboard_ = std::move(items);
      kelo_owns_ = true;
      // Counts even when Kelo already owned the selection, as owner_changes promises. A failed
      // write returns earlier and leaves the count unchanged.
      ++clipboard_changes_;
      after = after_write_;
    }
    if (after) after();
    return {};
  }

  util::Status clear() override {
    std::lock_guard lock(mutex_);
    ++clears_;
    // Clears draw on the same failure counter as writes: after fail_next_writes(2), a failed write
    // and a failed clear use it up. A failed clear keeps both the contents and the ownership.
    if (failing_writes_ > 0) {
      --failing_writes_;
      return util::fail("Unknown error while interacting with the clipboard: clear failed");
    }
    // Contents set by another program stay, and the change count with them. A second clear in a
    // row therefore changes nothing but clears_.
    if (kelo_owns_) {
      clipboard_.clear();
      ++clipboard_changes_;
    }
    kelo_owns_ = false;
    return {};
  }

  WindowId owner(Selection selection) override {
    std::lock_guard lock(mutex_);
    return selection == Selection::Primary ? primary_owner_ : clipboard_owner_;
  }

  std::optional<std::uint64_t> owner_changes(Selection selection) override {
    std::lock_guard lock(mutex_);
    if (!tells_owner_changes_) return std::nullopt;
    return selection == Selection::Primary ? primary_changes_ : clipboard_changes_;
  }

  // Another program takes the selection (with its window `owner`).
  void set_external(Selection selection, std::vector<ClipboardItem> items, WindowId owner = 0) {
    std::lock_guard lock(mutex_);
    slot(selection) = std::move(items);
    (selection == Selection::Primary ? primary_owner_ : clipboard_owner_) = owner;
    ++(selection == Selection::Primary ? primary_changes_ : clipboard_changes_);
    // From here a clear leaves the new contents alone. Taking the primary selection does not
    // affect who owns the clipboard.
    if (selection == Selection::Clipboard) kelo_owns_ = false;
  }
  // A desktop that cannot tell when the selection changes hands.
  void tell_owner_changes(bool tells) {
    std::lock_guard lock(mutex_);
    tells_owner_changes_ = tells;
  }

  std::vector<ClipboardItem> contents(Selection selection = Selection::Clipboard) {
    std::lock_guard lock(mutex_);
    return slot(selection);
  }
  void fail_next_reads(int count) {
    // Sets the number rather than adding to it, so 0 cancels failures still pending.
    std::lock_guard lock(mutex_);
    failing_reads_ = count;
  }
  void fail_next_writes(int count) {
    std::lock_guard lock(mutex_);
    failing_writes_ = count;
  }
  // Runs after every successful write, outside the lock (a test's paste target, a racing user).
  void on_write(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    after_write_ = std::move(fn);
  }
  // Runs after every read of the contents (a snapshot), outside the lock: what happens on the
  // desktop while an owner is slow to answer.
  void on_read(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    after_read_ = std::move(fn);
  }
  std::vector<ClipboardWrite> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  int clears() {
    std::lock_guard lock(mutex_);
    return clears_;
  }
  int reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  // The chooser runs while the lock is held, so unlike the hooks it must not call the clipboard.
  util::Result<ClipboardContents> read_contents(Selection selection, const TargetChooser& choose) {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (failing_reads_ > 0) {
      --failing_reads_;
      return util::fail("the clipboard owner did not answer");
    }
    const std::vector<ClipboardItem>& items = slot(selection);
    std::vector<std::string> offered;
    for (const auto& item : items) offered.push_back(item.target);
    if (!choose) return ClipboardContents{items};
    const std::vector<std::string> chosen = choose(offered);
    ClipboardContents contents;
    for (const auto& item : items) {
      // Results keep the owner's order, not the chooser's, and chosen targets that were not
      // offered are silently passed over.
      if (std::find(chosen.begin(), chosen.end(), item.target) != chosen.end()) {
        contents.items.push_back(item);
      }
    }
    // Tells "nothing usable" from "nothing there": with only "image/png" held and "text/html"
    // chosen the read fails, while an empty selection succeeds with no items.
    if (contents.items.empty() && !items.empty()) return util::fail("nothing chosen was readable");
    return contents;
  }

  // Returns a reference into guarded state, so the caller must hold mutex_ for as long as it uses
  // it.
  std::vector<ClipboardItem>& slot(Selection selection) {
    return selection == Selection::Primary ? primary_ : clipboard_;
  }

  std::mutex mutex_;
  std::vector<ClipboardItem> clipboard_;
  std::vector<ClipboardItem> primary_;
  // True from a successful write until a successful clear or until another program takes the
  // clipboard.
  bool kelo_owns_ = false;
  WindowId clipboard_owner_ = 0;
  WindowId primary_owner_ = 0;
  std::uint64_t clipboard_changes_ = 0;
  std::uint64_t primary_changes_ = 0;
  bool tells_owner_changes_ = true;
  int failing_reads_ = 0;
  int failing_writes_ = 0;
  int clears_ = 0;
  int reads_ = 0;
  std::vector<ClipboardWrite> writes_;
  std::function<void()> after_write_;
  std::function<void()> after_read_;
};

}  // namespace kelo::platform
