// Typing runs of the XTest output: the spare keycodes bound for characters no key carries, when a
// binding may change (the window has read the keys typed with it), waiting for a window that is
// behind, and clearing the bindings once typing is over ("kelo-keymap").
#include <poll.h>

#include "platform/linux/x11_keyboard_output_impl.h"

#include <algorithm>
#include <thread>

namespace kelo::platform::x11 {

std::optional<KeyStroke> X11KeyboardOutput::direct_stroke(char32_t c) const {
  std::optional<KeyStroke> stroke;
  if (c == U'\n' || c == U'\r' || c == U'\t') {
    if (const KeyCode code = XKeysymToKeycode(display_, keysym_for(c)); code != 0) {
      stroke = KeyStroke{code, 0};
    }
  } else {
    stroke = keymap_->direct(c);
  }
  if (stroke && held_.count(stroke->keycode) > 0) return std::nullopt;
  return stroke;
}

std::optional<KeyStroke> X11KeyboardOutput::stroke_for(char32_t c) const {
  if (auto direct = direct_stroke(c)) return direct;
  return keymap_->bound(keysym_for(c));
}

std::size_t X11KeyboardOutput::next_use(KeySym sym) const {
  const auto it = positions_.find(sym);
  if (it == positions_.end()) return SIZE_MAX;
  const auto next = std::lower_bound(it->second.begin(), it->second.end(), upcoming_at_);
  return next == it->second.end() ? SIZE_MAX : *next - upcoming_at_;
}

bool X11KeyboardOutput::may_change(Clock::time_point used, Clock::duration delay,
                                   Clock::time_point now) const {
  if (used >= receipts_->target_since() && receipts_->confirming(now)) {
    const auto confirmed = receipts_->confirmed_through();
    return confirmed && used <= *confirmed;
  }
  return used + delay <= now;
}

Clock::time_point X11KeyboardOutput::slots_retry_at(Clock::time_point now) {
  const auto oldest = keymap_->oldest_use().value_or(now);
  if (oldest >= receipts_->target_since() && receipts_->confirming(now)) {
    if (!receipts_->asked_since(oldest)) {
      receipts_->ask(now);
      XFlush(display_);
    }
    return std::min(now + kAnswerPollSlice, receipts_->overdue_at().value_or(now));
  }
  return oldest + options_.keycode_reuse_delay + std::chrono::milliseconds(1);
}

std::size_t X11KeyboardOutput::bind_ahead(const std::vector<Stroke>& strokes, std::size_t from) {
  // The symbols still to bind, in the order the strokes need them, up to the first that cannot.
  std::vector<KeySym> needed;
  std::vector<std::size_t> first_need;  // the stroke that first needs each
  const auto add = [&](char32_t c) {
    if (direct_stroke(c)) return false;
    const KeySym sym = keysym_for(c);
    if (sym == NoSymbol || std::find(needed.begin(), needed.end(), sym) != needed.end()) {
      return false;
    }
    needed.push_back(sym);
    return true;
  };
  for (std::size_t i = from; i < strokes.size(); ++i) {
    if (add(strokes[i].character)) first_need.push_back(i);
  }
  // What the rest of the typing run needs, in free slots only, so that the map changes once for
  // the run rather than once per batch (every change makes every program read the map again).
  const std::size_t batch_needs = needed.size();
  for (std::size_t i = upcoming_at_ + (strokes.size() - from); i < upcoming_.size(); ++i) {
    add(upcoming_[i]);
  }
  const Clock::time_point now = Clock::now();
  const std::size_t bound = keymap_->bind(
      needed,
      [&](Clock::time_point used) { return may_change(used, options_.keycode_reuse_delay, now); },
      [this](KeySym sym) { return next_use(sym); }, batch_needs);
  return bound < batch_needs ? first_need[bound] : strokes.size();
}

std::optional<Clock::time_point> X11KeyboardOutput::retry_at() {
  std::lock_guard lock(mutex_);
  return retry_at_;
}

void X11KeyboardOutput::wait(Clock::time_point until) {
  while (true) {
    std::unique_lock lock(mutex_);
    if (display_ == nullptr || connection_.broken()) break;
    const std::size_t answers = answers_;
    read_events();
    const Clock::time_point now = Clock::now();
    if (answers_ != answers || now >= until) return;
    if (XPending(display_) > 0) continue;
    // Short polls, so the lock is not held for long.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    (void)poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 10)));
  }
  std::this_thread::sleep_until(until);
}

void X11KeyboardOutput::begin_typing(std::u16string_view text, WindowId target) {
  std::lock_guard lock(mutex_);
  ++runs_;
  restore_at_.reset();
  upcoming_ = characters_of(text);
  upcoming_at_ = 0;
  positions_.clear();
  for (std::size_t i = 0; i < upcoming_.size(); ++i) {
    positions_[keysym_for(upcoming_[i])].push_back(i);
  }
  held_.clear();
  if (!ready()) return;
  watch_answers(true);
  receipts_->set_target(target);
  // The keys down that Kelo did not press: the user's. The look that lifted the user's modifiers
  // a moment ago serves (the modifiers themselves type no character).
  if (!key_state_fresh_) XQueryKeymap(display_, key_state_.data());
  key_state_fresh_ = false;
  std::set<unsigned> own;
  for (const auto& [key, code] : pressed_) own.insert(code);
  for (unsigned code = 8; code < 256; ++code) {
    if ((key_state_[code / 8] >> (code % 8)) & 1 && own.count(code) == 0) held_.insert(code);
  }
}

void X11KeyboardOutput::end_typing() {
  std::lock_guard lock(mutex_);
  if (runs_ > 0) --runs_;
  if (runs_ > 0) return;
  pressed_.clear();
  held_.clear();
  upcoming_.clear();
  positions_.clear();
  upcoming_at_ = 0;
  if (!keymap_ || !keymap_->has_bindings()) {
    if (display_ != nullptr) watch_answers(false);
    return;
  }
  restore_at_ =
      std::max(keymap_->latest_use().value_or(Clock::time_point{}), keymap_->last_change()) +
      options_.keycode_restore_delay;
  if (!restorer_.joinable()) {
    auto thread = util::spawn_named_thread("kelo-keymap",
                                           [this](std::stop_token stop) { restore_loop(stop); });
    if (thread) restorer_ = std::move(thread.value());
  }
  changed_.notify_all();
}

bool X11KeyboardOutput::may_clear(Clock::time_point now) {
  const auto latest = keymap_->latest_use();
  if (!latest || may_change(*latest, options_.keycode_restore_delay, now)) return true;
  if (*latest >= receipts_->target_since() && receipts_->confirming(now) &&
      !receipts_->asked_since(*latest)) {
    receipts_->ask(now);
    XFlush(display_);
  }
  return false;
}

void X11KeyboardOutput::restore_loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  std::stop_callback wake(stop, [this] { changed_.notify_all(); });
  while (!stop.stop_requested() && !closing_) {
    if (!restore_at_) {
      changed_.wait(lock);
      continue;
    }
    if (Clock::now() < *restore_at_) {
      changed_.wait_until(lock, *restore_at_);
      continue;
    }
    if (runs_ > 0 || !keymap_ || display_ == nullptr || connection_.broken()) {
      restore_at_.reset();
      continue;
    }
    read_events();
    // A window still reading keys typed with the spare keycodes would read them with nothing.
    if (!may_clear(Clock::now())) {
      changed_.wait_for(lock, kAnswerPollSlice);
      continue;
    }
    restore_at_.reset();
    keymap_->clear_bindings();
    watch_answers(false);
    XSync(display_, False);
  }
}

void X11KeyboardOutput::watch_answers(bool on) {
  if (on == watching_answers_) return;
  watching_answers_ = on;
  XSelectInput(display_, DefaultRootWindow(display_), on ? SubstructureNotifyMask : NoEventMask);
}

}  // namespace kelo::platform::x11
