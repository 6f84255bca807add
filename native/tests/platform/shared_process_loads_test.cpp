// The order in which the shell starts the pages of its shared web process: whatever happens to the
// page that leads, every waiting page is loaded in the end, each once.
#include "platform/linux/shared_process_loads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kelo::platform::gtk::SharedProcessLoads;

namespace {

// Steps: "request X", "started", "abandoned X", "ended X" (reloads), "ended-blank X".
std::vector<std::string> loads_after(const std::vector<std::string>& steps) {
  // Declared before the loads object, whose callback appends to it by reference, so it outlives
  // that object.
  std::vector<std::string> loaded;
  SharedProcessLoads loads([&](const std::string& label) { loaded.push_back(label); });
  for (const auto& step : steps) {
    const auto space = step.find(' ');
    const std::string what = step.substr(0, space);
    // "started" has no space: find gives npos, the whole step becomes the word and the label stays
    // empty. "abandoned main" splits into "abandoned" and "main".
    const std::string label = space == std::string::npos ? "" : step.substr(space + 1);
    if (what == "request") loads.request(label);
    if (what == "started") loads.started();
    if (what == "abandoned") loads.abandoned(label);
    // The flag says whether the page is to load again: true queues it anew, false leaves it blank
    // and lets a waiting page take the lead.
    if (what == "ended") loads.process_ended(label, true);
    if (what == "ended-blank") loads.process_ended(label, false);
  }
  return loaded;
}

}  // namespace

// The first page requested leads and loads at once; the others wait until started() reports that
// it got going. Each case replays steps on a fresh object and compares the full list of loads, so
// a missing, repeated or misplaced load fails.
TEST(SharedProcessLoads, EveryWaitingPageLoadsOnceWhateverHappensToTheLeader) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> loaded;
  };
  // The blank leader case, traced: main loads, overlay waits, "started" releases overlay. "ended
  // main" makes main lead again and load at once, while "ended overlay" only queues. "ended-blank
  // main" then takes the leader away, so overlay loads: main, overlay, main, overlay. In the last
  // case the process ends before any start, so main loads a second time and overlay goes on
  // waiting.
  const std::vector<Case> cases = {
      {"the others wait until the first has started",
       {"request main", "request overlay", "request third"},
       {"main"}},
      {"then they all go",
       {"request main", "request overlay", "request third", "started"},
       {"main", "overlay", "third"}},
      {"once allowed, a new window loads at once",
       {"request main", "started", "request overlay"},
       {"main", "overlay"}},
      {"a page asked for twice while it waits loads once",
       {"request main", "request overlay", "request overlay", "started"},
       {"main", "overlay"}},
      {"a leader that failed hands over to the next",
       {"request main", "request overlay", "abandoned main"},
       {"main", "overlay"}},
      {"a waiting window that went away is forgotten",
       {"request main", "request overlay", "abandoned overlay", "started"},
       {"main"}},
      {"after the process ended its pages load again, one after another",
       {"request main", "request overlay", "started", "ended main", "ended overlay"},
       {"main", "overlay", "main"}},
      {"... and the second once the first has started in the new process",
       {"request main", "request overlay", "started", "ended main", "ended overlay", "started"},
       {"main", "overlay", "main", "overlay"}},
      {"a leader left blank hands over to the next",
       {"request main", "request overlay", "started", "ended main", "ended overlay",
        "ended-blank main"},
       {"main", "overlay", "main", "overlay"}},
      {"a leader whose process ended before it started leads again",
       {"request main", "request overlay", "ended main"},
       {"main", "main"}},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one failing case does not hide those after it.
    EXPECT_EQ(loads_after(c.steps), c.loaded) << c.name;
  }
}
