#include "platform/linux/shared_process_loads.h"

#include <algorithm>

namespace kelo::platform::gtk {

void SharedProcessLoads::request(const std::string& label) {
  if (allowed_) {
    load_(label);
  } else if (!leading_) {
    lead(label);
  } else if (*leading_ != label &&
             std::find(waiting_.begin(), waiting_.end(), label) == waiting_.end()) {
    waiting_.push_back(label);
  }
}

void SharedProcessLoads::started() {
  if (allowed_) return;
  allowed_ = true;
  leading_.reset();
  // A load may come back here (a window made from a load event): take the list first.
  std::deque<std::string> waiting;
  waiting.swap(waiting_);
  for (const auto& label : waiting) load_(label);
}

void SharedProcessLoads::abandoned(const std::string& label) {
  waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), label), waiting_.end());
  if (allowed_ || leading_ != label) return;
  leading_.reset();
  if (waiting_.empty()) return;
  std::string next = waiting_.front();
  waiting_.pop_front();
  lead(next);
}

void SharedProcessLoads::process_ended(const std::string& label, bool reload) {
  if (allowed_) {
    allowed_ = false;
    leading_.reset();
  }
  if (!reload) {
    abandoned(label);
    return;
  }
  if (leading_ == label) leading_.reset();  // it ended before its page started: it leads again
  request(label);
}

void SharedProcessLoads::lead(const std::string& label) {
  leading_ = label;
  load_(label);
}

}  // namespace kelo::platform::gtk
