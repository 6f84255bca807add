// The order in which the pages of one shared web process start loading. Used by gtk_shell.cpp only.
//
// Before a web process may load a page of an origin, WebKit asks its network process to allow that
// origin for the process; only the process's first navigation waits for the answer, a later one of
// the same origin goes ahead at once. Let go before the answer arrived (a busy machine), such a
// page asks the network process about cookies, which takes it for a forbidden request and has the
// whole web process killed, without any signal to the views: every page stays blank. So one page
// loads first; the others follow once it has started loading, which WebKit lets it do only after
// the answer. A new web process (after the last one ended) needs its own answer.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace kelo::platform::gtk {

class SharedProcessLoads {
 public:
  // `load` starts loading the page of the window with that label.
  explicit SharedProcessLoads(std::function<void(const std::string& label)> load)
      : load_(std::move(load)) {}

  // Loads the window's page now, or once the process may use the origin.
  void request(const std::string& label);
  // A page has started loading in the process: the origin is allowed; the waiting pages load.
  void started();
  // The window's load ended before it started (it failed, or the window went away): the next
  // waiting page leads instead; a waiting window that went away is forgotten.
  void abandoned(const std::string& label);
  // The window's web process has ended: a new one needs its own answer. Called for each window the
  // process had; the window's page loads again when `reload`.
  void process_ended(const std::string& label, bool reload);

 private:
  void lead(const std::string& label);

  std::function<void(const std::string&)> load_;
  bool allowed_ = false;
  std::optional<std::string> leading_;
  std::deque<std::string> waiting_;
};

}  // namespace kelo::platform::gtk
