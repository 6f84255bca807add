// The keyboard hook on X11.
//
// Watching: XInput2 raw key events on the root window report every key of every keyboard, also
// while another program holds a grab. Their source device tells the server's XTEST device apart;
// an XTEST event counts as Kelo's own only when the injection ledger holds a note for it.
//
// Holding back: X delivers a key to the focused window unless a passive grab was set up before the
// key went down, so the client's grabs (the hotkey with every extra modifier and lock state,
// Escape while armed) are installed as XInput2 passive grabs in synchronous mode. When a grabbed
// press comes in, the keyboard waits until the client's verdict: swallowed (the event is consumed
// and the grab dropped at once) or passed (the event is replayed to the focused window). The grab
// is never kept for the whole hold: while it lasts every key goes to Kelo, and Kelo's own typing
// during a live preview must reach the target. Autorepeat presses re-activate the passive grab, so
// they are held back one by one; key releases reach the focused window (a release without a press
// types nothing).
//
// A grabbed press comes in twice, raw and through the grab: the first copy is decided, the grab is
// answered when its own copy arrives (same keycode, direction and server time).
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
// Xlib's `Status` macro would turn util::Status into nonsense below.
#undef Status
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <utility>

#include "platform/keyboard_hook.h"
#include "platform/linux/x11_errors.h"
#include "platform/linux/x11_keymap.h"
#include "platform/linux/xtest_keys.h"
#include "util/os_error.h"

namespace kelo::platform {
namespace {

constexpr char kInstallFailed[] = "Failed to install global keyboard hook: ";
constexpr std::chrono::milliseconds kPendingKeysLimit{100};

struct ProcessedKey {
  unsigned keycode = 0;
  bool down = false;
  Time time = 0;
  bool operator==(const ProcessedKey&) const = default;
};

class X11KeyboardHook final : public KeyboardHookBackend {
 public:
  explicit X11KeyboardHook(KeyboardHookOptions options)
      : options_(std::move(options)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!options_.ledger) options_.ledger = std::make_shared<InjectionLedger>();
  }
  ~X11KeyboardHook() override {
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  util::Status run(KeyboardHookClient& client,
                   const std::function<bool(const util::Status&)>& installed,
                   std::stop_token stop) override;

  void refresh_grabs() override {
    grabs_dirty_.store(true);
    wake();
  }

  void send_keys(std::span<const SyntheticKey> keys) override {
    pending_keys_.insert(pending_keys_.end(), keys.begin(), keys.end());
    if (!in_handler_) flush_synthetic_keys();
  }

  bool can_swallow_key_ups() const override { return false; }

  bool catch_up(std::chrono::milliseconds limit) override {
    std::unique_lock lock(catch_up_mutex_);
    const std::uint64_t ticket = ++catch_up_asked_;
    wake();
    return caught_up_.wait_for(lock, limit, [&] { return catch_up_done_ >= ticket; });
  }

 private:
  util::Status install(KeyboardHookClient& client);
  util::Status loop(KeyboardHookClient& client, const std::stop_token& stop);
  void wake() const {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }
  void scan_devices();
  void select_events();
  void handle_event(KeyboardHookClient& client, XEvent& event);
  void handle_key(KeyboardHookClient& client, unsigned keycode, bool down, Time time, int source,
                  bool grabbed);
  void apply_grabs(KeyboardHookClient& client);
  void release_all_grabs();
  void answer_grab(bool down, KeyVerdict verdict);
  void flush_synthetic_keys();
  template <typename T>
  static void remember(std::deque<T>& unpaired, T entry) {
    if (unpaired.size() >= 16) unpaired.pop_front();  // a twin that never came
    unpaired.push_back(std::move(entry));
  }

  // A round trip to the server brings every key event it handled before into the queue.
  void serve_catch_up(KeyboardHookClient& client);

  KeyboardHookOptions options_;
  int wake_fd_ = -1;
  std::atomic<bool> grabs_dirty_{true};
  std::mutex catch_up_mutex_;
  std::condition_variable caught_up_;
  std::uint64_t catch_up_asked_ = 0;  // both under catch_up_mutex_
  std::uint64_t catch_up_done_ = 0;

  // Hook thread only.
  x11::DisplayConnection connection_;
  Display* display_ = nullptr;
  Window root_ = 0;
  int xi_opcode_ = 0;
  int master_keyboard_ = XIAllMasterDevices;
  std::set<int> xtest_devices_;
  x11::KeyMap keymap_;
  std::vector<KeyGrab> plan_;
  std::map<unsigned, std::vector<int>> grabbed_;  // keycode -> X states (XIAnyModifier for any)
  std::set<std::pair<VirtualKey, std::uint32_t>> reported_failures_;
  std::deque<std::pair<ProcessedKey, KeyVerdict>> unpaired_raw_;  // with the verdict given
  std::deque<ProcessedKey> unpaired_grabbed_;
  std::chrono::steady_clock::time_point pending_since_;
  bool in_handler_ = false;
  std::vector<SyntheticKey> pending_keys_;
};

util::Status X11KeyboardHook::run(KeyboardHookClient& client,
                                  const std::function<bool(const util::Status&)>& installed,
                                  std::stop_token stop) {
  util::Status status = install(client);
  if (!status) {
    (void)installed(status);
    connection_ = x11::DisplayConnection();
    return status;
  }
  if (!installed(status)) {
    release_all_grabs();
    connection_ = x11::DisplayConnection();
    return {};
  }
  status = loop(client, stop);
  if (!connection_.broken()) release_all_grabs();
  connection_ = x11::DisplayConnection();
  return status;
}

util::Status X11KeyboardHook::install(KeyboardHookClient& client) {
  if (wake_fd_ < 0) return util::fail(kInstallFailed + util::last_os_error_text());
  const char* env_display = std::getenv("DISPLAY");
  const std::string name =
      !options_.display.empty() ? options_.display : (env_display ? env_display : "");
  if (name.empty()) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return util::fail(
        std::string(kInstallFailed) +
        "no X11 display (DISPLAY is not set); the hotkey needs an X11 session" +
        (wayland && *wayland ? ", and under Wayland only X11 programs can be reached" : ""));
  }
  connection_ = x11::DisplayConnection(XOpenDisplay(name.c_str()));
  if (!connection_) {
    return util::fail(std::string(kInstallFailed) + "cannot open the X11 display \"" + name + "\"");
  }
  display_ = connection_.get();
  root_ = DefaultRootWindow(display_);

  int event_base = 0, error_base = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event_base, &error_base) ||
      XIQueryVersion(display_, &major, &minor) != Success || major < 2 ||
      (major == 2 && minor < 2)) {
    return util::fail(std::string(kInstallFailed) +
                      "the X server does not offer XInput 2.2, needed to watch the keyboard");
  }
  int xtest_event = 0, xtest_error = 0, xtest_major = 0, xtest_minor = 0;
  if (!XTestQueryExtension(display_, &xtest_event, &xtest_error, &xtest_major, &xtest_minor)) {
    return util::fail(std::string(kInstallFailed) +
                      "the X server does not offer the XTEST extension, needed for synthetic keys");
  }
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(display_, True, &detectable);

  scan_devices();
  select_events();
  keymap_.load(display_);
  apply_grabs(client);
  XSync(display_, False);
  if (const std::string error = x11::take_display_error(display_); !error.empty()) {
    return util::fail(kInstallFailed + error);
  }
  return {};
}

void X11KeyboardHook::scan_devices() {
  xtest_devices_.clear();
  const Atom xtest_property = XInternAtom(display_, "XTEST Device", True);
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
  // The keyboard paired with this client's pointer is the one whose focus the user types into; it
  // is chosen once, since grabs live on it.
  if (master_keyboard_ == XIAllMasterDevices) {
    int pointer = 0;
    const bool has_pointer = XIGetClientPointer(display_, None, &pointer);
    for (int i = 0; devices != nullptr && i < count; ++i) {
      const bool paired = has_pointer && devices[i].deviceid == pointer;
      if (paired) master_keyboard_ = devices[i].attachment;
    }
    for (int i = 0; master_keyboard_ == XIAllMasterDevices && devices != nullptr && i < count;
         ++i) {
      if (devices[i].use == XIMasterKeyboard) master_keyboard_ = devices[i].deviceid;
    }
  }
  for (int i = 0; devices != nullptr && i < count; ++i) {
    if (devices[i].use != XISlaveKeyboard) continue;
    bool xtest = false;
    if (xtest_property != None) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XIGetProperty(display_, devices[i].deviceid, xtest_property, 0, 1, False, AnyPropertyType,
                        &type, &format, &items, &after, &data) == Success) {
        xtest = type != None;
        if (data != nullptr) XFree(data);
      }
    } else {
      xtest = std::string(devices[i].name).find("XTEST") != std::string::npos;
    }
    if (xtest) xtest_devices_.insert(devices[i].deviceid);
  }
  if (devices != nullptr) XIFreeDeviceInfo(devices);
}

void X11KeyboardHook::select_events() {
  unsigned char raw_mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(raw_mask, XI_RawKeyPress);
  XISetMask(raw_mask, XI_RawKeyRelease);
  unsigned char hierarchy_mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(hierarchy_mask, XI_HierarchyChanged);
  XIEventMask masks[2] = {{XIAllMasterDevices, sizeof raw_mask, raw_mask},
                          {XIAllDevices, sizeof hierarchy_mask, hierarchy_mask}};
  XISelectEvents(display_, root_, masks, 2);
}

util::Status X11KeyboardHook::loop(KeyboardHookClient& client, const std::stop_token& stop) {
  std::stop_callback wake_on_stop(stop, [this] { wake(); });
  const int x_fd = ConnectionNumber(display_);
  while (!stop.stop_requested()) {
    if (grabs_dirty_.exchange(false)) apply_grabs(client);
    serve_catch_up(client);
    // Synthetic keys held for a grabbed copy that does not come (the grab did not match the
    // server's modifier state) go out after a short while.
    int timeout_ms = -1;
    if (!pending_keys_.empty()) {
      const auto waited = std::chrono::steady_clock::now() - pending_since_;
      if (waited >= kPendingKeysLimit) {
        flush_synthetic_keys();
      } else {
        timeout_ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kPendingKeysLimit - waited)
                .count() +
            1);
      }
    }
    // XPending sends what is queued and takes in what has arrived. Any later Xlib call may read
    // events from the socket into the queue (while flushing or waiting for a reply), and poll()
    // would then sleep on them: XPending is the last call before poll().
    if (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      handle_event(client, event);
      continue;
    }
    if (connection_.broken()) return util::fail("the connection to the X server was lost");
    pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
      return util::fail(util::last_os_error_text());
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!read(wake_fd_, &count, sizeof count);
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      return util::fail("the connection to the X server was lost");
    }
  }
  return {};
}

void X11KeyboardHook::serve_catch_up(KeyboardHookClient& client) {
  std::uint64_t asked = 0;
  {
    std::lock_guard lock(catch_up_mutex_);
    if (catch_up_asked_ == catch_up_done_) return;
    asked = catch_up_asked_;
  }
  XSync(display_, False);
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    handle_event(client, event);
  }
  {
    std::lock_guard lock(catch_up_mutex_);
    catch_up_done_ = asked;
  }
  caught_up_.notify_all();
}

void X11KeyboardHook::handle_event(KeyboardHookClient& client, XEvent& event) {
  if (event.type == MappingNotify) {
    XRefreshKeyboardMapping(&event.xmapping);
    const x11::KeyMap before = keymap_;
    keymap_.load(display_);
    // Typing binds characters to spare keycodes: the keys the hook knows stay where they are.
    if (event.xmapping.request == MappingKeyboard && keymap_ == before) return;
    reported_failures_.clear();
    release_all_grabs();
    apply_grabs(client);
    return;
  }
  if (event.type != GenericEvent || event.xcookie.extension != xi_opcode_) return;
  if (!XGetEventData(display_, &event.xcookie)) return;
  switch (event.xcookie.evtype) {
    case XI_RawKeyPress:
    case XI_RawKeyRelease: {
      const auto* raw = static_cast<XIRawEvent*>(event.xcookie.data);
      handle_key(client, static_cast<unsigned>(raw->detail), event.xcookie.evtype == XI_RawKeyPress,
                 raw->time, raw->sourceid, false);
      break;
    }
    case XI_KeyPress:
    case XI_KeyRelease: {
      const auto* key = static_cast<XIDeviceEvent*>(event.xcookie.data);
      handle_key(client, static_cast<unsigned>(key->detail), event.xcookie.evtype == XI_KeyPress,
                 key->time, key->sourceid, true);
      break;
    }
    case XI_HierarchyChanged:
      scan_devices();
      break;
    default:
      break;
  }
  XFreeEventData(display_, &event.xcookie);
}

void X11KeyboardHook::handle_key(KeyboardHookClient& client, unsigned keycode, bool down, Time time,
                                 int source, bool grabbed) {
  // A grabbed key comes in twice, raw and through the grab, in either order; each copy pairs with
  // one of the other stream. (Within one stream, equal keys at the same millisecond are distinct
  // events: a burst of typing.) The grab is answered when its own delivery comes in, never
  // earlier: the raw copy can arrive before the server has frozen the keyboard for it.
  const ProcessedKey seen{keycode, down, time};
  if (grabbed) {
    const auto twin = std::find_if(unpaired_raw_.begin(), unpaired_raw_.end(),
                                   [&](const auto& entry) { return entry.first == seen; });
    if (twin != unpaired_raw_.end()) {
      const KeyVerdict verdict = twin->second;
      unpaired_raw_.erase(twin);
      answer_grab(down, verdict);
      flush_synthetic_keys();
      XFlush(display_);
      return;
    }
  } else if (const auto twin = std::find(unpaired_grabbed_.begin(), unpaired_grabbed_.end(), seen);
             twin != unpaired_grabbed_.end()) {
    unpaired_grabbed_.erase(twin);
    return;
  }

  KeyEvent event;
  event.key = keymap_.key_for(keycode);
  event.key_code = keycode;
  event.down = down;
  event.injected = xtest_devices_.count(source) > 0 && options_.ledger->consume(keycode, down);

  in_handler_ = true;
  KeyVerdict verdict = KeyVerdict::kPass;
  try {
    verdict = client.on_key_event(event);
  } catch (...) {
    // The client contains its own failures; this only makes sure the keyboard is never left
    // frozen by a grabbed press that got no answer.
  }
  in_handler_ = false;

  if (grabbed) {
    remember(unpaired_grabbed_, seen);
    answer_grab(down, verdict);
    flush_synthetic_keys();
  } else if (grabbed_.count(keycode) > 0) {
    // Its grabbed copy may follow; synthetic keys wait for it (they would go into the grab).
    remember(unpaired_raw_, std::make_pair(seen, verdict));
    if (!pending_keys_.empty()) {
      pending_since_ = std::chrono::steady_clock::now();
    }
  } else {
    flush_synthetic_keys();
  }
  apply_grabs(client);
  XFlush(display_);
}

void X11KeyboardHook::answer_grab(bool down, KeyVerdict verdict) {
  if (!down) {
    XIUngrabDevice(display_, master_keyboard_, CurrentTime);
  } else if (verdict == KeyVerdict::kSwallow) {
    // Ungrabbing thaws the keyboard with the grab already gone: keys queued while the press waited
    // (Kelo's own typing, the user's next key) go to the focused window. Thawing first would hand
    // them to the grab, which is still there at that moment.
    XIUngrabDevice(display_, master_keyboard_, CurrentTime);
  } else {
    XIAllowEvents(display_, master_keyboard_, XIReplayDevice, CurrentTime);
  }
}

void X11KeyboardHook::flush_synthetic_keys() {
  if (display_ == nullptr) {
    pending_keys_.clear();
    return;
  }
  for (const SyntheticKey& key : pending_keys_) {
    unsigned keycode = key.key_code;
    if (keycode == 0) {
      const auto codes = keymap_.keycodes_for(key.key);
      if (codes.empty()) continue;
      keycode = codes.front();
    }
    x11::send_xtest_key(display_, *options_.ledger, keycode, key.down);
  }
  if (!pending_keys_.empty()) XFlush(display_);
  pending_keys_.clear();
}

void X11KeyboardHook::apply_grabs(KeyboardHookClient& client) {
  std::vector<KeyGrab> plan = client.key_grabs();
  if (plan == plan_) return;
  plan_ = plan;

  // What each keycode should carry, and which of the client's grabs asked for it.
  std::map<unsigned, std::vector<int>> wanted;
  std::map<unsigned, std::vector<KeyGrab>> owners;
  for (const KeyGrab& grab : plan) {
    for (unsigned keycode : keymap_.keycodes_for(grab.key)) {
      auto& states = wanted[keycode];
      owners[keycode].push_back(grab);
      if (grab.modifiers == 0) {
        states.assign(1, static_cast<int>(XIAnyModifier));
      } else if (states.empty() || states.front() != static_cast<int>(XIAnyModifier)) {
        for (unsigned state : keymap_.grab_states(grab.modifiers)) {
          if (std::find(states.begin(), states.end(), static_cast<int>(state)) == states.end()) {
            states.push_back(static_cast<int>(state));
          }
        }
      }
    }
  }

  unsigned char key_mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(key_mask, XI_KeyPress);
  XISetMask(key_mask, XI_KeyRelease);
  XIEventMask event_mask{master_keyboard_, sizeof key_mask, key_mask};

  for (auto it = grabbed_.begin(); it != grabbed_.end();) {
    const auto want = wanted.find(it->first);
    if (want != wanted.end() && want->second == it->second) {
      ++it;
      continue;
    }
    std::vector<XIGrabModifiers> modifiers;
    for (int state : it->second) modifiers.push_back(XIGrabModifiers{state, 0});
    XIUngrabKeycode(display_, master_keyboard_, static_cast<int>(it->first), root_,
                    static_cast<int>(modifiers.size()), modifiers.data());
    it = grabbed_.erase(it);
  }
  for (const auto& [keycode, states] : wanted) {
    if (grabbed_.count(keycode) > 0) continue;
    std::vector<XIGrabModifiers> modifiers;
    for (int state : states) modifiers.push_back(XIGrabModifiers{state, 0});
    const int failed = XIGrabKeycode(display_, master_keyboard_, static_cast<int>(keycode), root_,
                                     XIGrabModeSync, XIGrabModeAsync, True, &event_mask,
                                     static_cast<int>(modifiers.size()), modifiers.data());
    grabbed_[keycode] = states;
    if (failed <= 0) continue;
    for (const KeyGrab& grab : owners[keycode]) {
      if (!reported_failures_.insert({grab.key, grab.modifiers}).second) continue;
      client.on_grab_failed(grab, "already grabbed by another X client");
    }
  }
}

void X11KeyboardHook::release_all_grabs() {
  if (display_ == nullptr) return;
  for (const auto& [keycode, states] : grabbed_) {
    std::vector<XIGrabModifiers> modifiers;
    for (int state : states) modifiers.push_back(XIGrabModifiers{state, 0});
    XIUngrabKeycode(display_, master_keyboard_, static_cast<int>(keycode), root_,
                    static_cast<int>(modifiers.size()), modifiers.data());
  }
  grabbed_.clear();
  plan_.clear();
  XSync(display_, False);
}

}  // namespace

std::unique_ptr<KeyboardHookBackend> create_keyboard_hook_backend(KeyboardHookOptions options) {
  return std::make_unique<X11KeyboardHook>(std::move(options));
}

}  // namespace kelo::platform
