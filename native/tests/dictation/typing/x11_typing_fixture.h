// Typing on a real X server: a private Xvfb with openbox, GTK text entries holding the focus,
// Kelo's keyboard hook running (it tells which keys the user holds), and Kelo's XTest output and
// focus queries. What arrives is read back from the entry.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "dictation/hotkey/keyboard_hook.h"
#include "dictation/session/session_state.h"
#include "dictation/typing/guarded_typing.h"
#include "dictation/typing/keyboard_simulator.h"
#include "dictation/typing/typing_target.h"
#include "dictation/typing/typing_text.h"
#include "platform/desktop_focus.h"
#include "platform/injection_ledger.h"
#include "platform/keyboard_hook.h"
#include "platform/keyboard_output.h"
#include "support/eventually.h"
#include "support/private_x_server.h"
#include "support/text_target_process.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#undef Status

namespace kelo::dictation::testing {

using namespace std::chrono_literals;
using kelo::testing::eventually;
using kelo::testing::PrivateXServer;
using kelo::testing::TextTargetOptions;
using kelo::testing::TextTargetProcess;

// Questions to the test's X server from a connection of the test's own.
class XProbe {
 public:
  explicit XProbe(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~XProbe() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  // Keycodes that carry no symbol at all.
  std::set<unsigned> empty_keycodes() {
    int min = 0, max = 0;
    XDisplayKeycodes(display_, &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min), max - min + 1, &per);
    std::set<unsigned> empty;
    for (int code = min; code <= max; ++code) {
      bool none = true;
      for (int i = 0; i < per; ++i) none = none && map[(code - min) * per + i] == NoSymbol;
      if (none) empty.insert(static_cast<unsigned>(code));
    }
    XFree(map);
    return empty;
  }
  // Modifier keys that are down (XQueryKeymap against the modifier map).
  std::set<unsigned> modifiers_down() {
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    XModifierKeymap* modmap = XGetModifierMapping(display_);
    std::set<unsigned> down;
    for (int i = 0; i < 8 * modmap->max_keypermod; ++i) {
      const unsigned code = modmap->modifiermap[i];
      if (code != 0 && ((keys[code / 8] >> (code % 8)) & 1)) down.insert(code);
    }
    XFreeModifiermap(modmap);
    return down;
  }
  // The keycode of a key by its keysym name ("v"), as the layout has it; xdotool takes it as a
  // number (by name it may pick a spare keycode Kelo bound to the same symbol).
  std::string keycode(const char* name) {
    return std::to_string(XKeysymToKeycode(display_, XStringToKeysym(name)));
  }
  void lock_group(unsigned group) {
    XkbLockGroup(display_, XkbUseCoreKbd, group);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// Every key press the server handles, as XInput2 raw events: the keycode, the keys down with it
// and the server time.
class RawKeyRecorder {
 public:
  struct Press {
    unsigned keycode;
    std::set<unsigned> held;
    Time time;
  };
  explicit RawKeyRecorder(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    int event = 0, error = 0;
    if (display_ == nullptr ||
        !XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error)) {
      return;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    XSync(display_, False);
  }
  ~RawKeyRecorder() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  // The presses handled so far, in order.
  std::vector<Press> presses() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.xcookie.type != GenericEvent || event.xcookie.extension != opcode_ ||
          !XGetEventData(display_, &event.xcookie)) {
        continue;
      }
      const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
      const auto code = static_cast<unsigned>(raw->detail);
      if (event.xcookie.evtype == XI_RawKeyPress) {
        presses_.push_back({code, down_, raw->time});
        down_.insert(code);
      } else {
        down_.erase(code);
      }
      XFreeEventData(display_, &event.xcookie);
    }
    return presses_;
  }

 private:
  Display* display_;
  int opcode_ = 0;
  std::set<unsigned> down_;
  std::vector<Press> presses_;
};

class X11TypingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "openbox", "xdotool"}) {
      if (!kelo::testing::program_on_path(program)) GTEST_SKIP() << program << " is missing";
    }
    x_ = std::make_unique<PrivateXServer>();
    ASSERT_FALSE(x_->display().empty()) << "Xvfb did not come up";
    probe_ = std::make_unique<XProbe>(x_->display());
    ASSERT_TRUE(probe_->ok());
    spare_before_ = probe_->empty_keycodes();

    ledger_ = std::make_shared<platform::InjectionLedger>();
    hook_ = std::make_unique<KeyboardHook>(
        platform::create_keyboard_hook_backend({x_->display(), ledger_}));
    const util::Status started = start_keyboard_hook(*hook_, [](bool) {});
    ASSERT_TRUE(started) << started.error();

    a_ = start_target("kelo-target-a");
    ASSERT_TRUE(eventually([&] { return a_->focus_ins() > 0; })) << "no focus: " << a_->output();

    // Generous slot delays: many tests share the machine, and the entry may lag behind.
    platform::KeyboardOutputOptions output{x_->display(), ledger_};
    output.keycode_reuse_delay = 1s;
    output.keycode_restore_delay = 1s;
    simulator_ = std::make_shared<KeyboardSimulator>(
        platform::create_keyboard_output(output), platform::create_desktop_focus(x_->display()),
        [hook = hook_.get()](platform::VirtualKey key) { return physically_held(*hook, key); });
    session_ = std::make_shared<SessionState>(false);
    app_ = std::make_unique<core::AppHandle>(std::make_shared<util::Runtime>());
    app_->manage<SessionState>(session_);
    app_->manage<KeyboardSimulator>(simulator_);
    start_session();
  }

  void TearDown() override {
    app_.reset();
    simulator_.reset();
    b_.reset();
    a_.reset();
    hook_.reset();
    probe_.reset();
    x_.reset();
  }

  std::unique_ptr<TextTargetProcess> start_target(const std::string& title,
                                                  const TextTargetOptions& options = {}) {
    return std::make_unique<TextTargetProcess>(
        x_->display(), (x_->folder() / (title + ".log")).string(), title, options);
  }

  // What the session start does: a new generation, the focused window as the target.
  void start_session() {
    const auto generation = ++session_->session_generation;
    session_->is_recording = true;
    session_->physical_input_detected = false;
    session_->typed_so_far.lock()->text.clear();
    *session_->start_window.lock() = capture_foreground_target(simulator_->focus());
    generation_ = generation;
  }

  // Waits until the entry holds as many characters as `text` and returns what it holds.
  std::string arrived(TextTargetProcess& target, const std::string& text) {
    const long length = static_cast<long>(to_characters(text).size());
    EXPECT_TRUE(eventually([&] { return target.last_change().first == length; }))
        << "entry length " << target.last_change().first << ", expected " << length;
    return target.text().value_or("<no answer>");
  }

  // Gives every spare keycode but the first a private-use character nobody types here, so that
  // typing has one spare keycode and its few slots for the whole text. Returns the one left.
  unsigned leave_one_spare_keycode() {
    const unsigned spare = *spare_before_.begin();
    Display* display = XOpenDisplay(x_->display().c_str());
    EXPECT_NE(display, nullptr);
    if (display == nullptr) return spare;
    KeySym filler = 0x100E000;
    for (const unsigned code : spare_before_) {
      if (code != spare) XChangeKeyboardMapping(display, static_cast<int>(code), 1, &filler, 1);
    }
    XSync(display, False);
    XCloseDisplay(display);
    return spare;
  }

  // Kelo's simulator with the product's slot delays, not the fixture's generous ones.
  std::shared_ptr<KeyboardSimulator> product_simulator() {
    return std::make_shared<KeyboardSimulator>(
        platform::create_keyboard_output({x_->display(), ledger_}),
        platform::create_desktop_focus(x_->display()), nullptr);
  }

  void clear(TextTargetProcess& target) {
    target.clear();
    ASSERT_TRUE(eventually([&] { return target.last_change().first == 0; }));
  }

  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    ASSERT_EQ(x_->run(args), 0) << "xdotool failed";
  }

  std::unique_ptr<PrivateXServer> x_;
  std::unique_ptr<XProbe> probe_;
  std::set<unsigned> spare_before_;
  std::shared_ptr<platform::InjectionLedger> ledger_;
  std::unique_ptr<KeyboardHook> hook_;
  std::unique_ptr<TextTargetProcess> a_;
  std::unique_ptr<TextTargetProcess> b_;
  std::shared_ptr<KeyboardSimulator> simulator_;
  std::shared_ptr<SessionState> session_;
  std::unique_ptr<core::AppHandle> app_;
  std::uint64_t generation_ = 0;
};

}  // namespace kelo::dictation::testing
