// How Kelo sends a synthetic key on X11: the event is noted in the injection ledger first, so the
// keyboard hook takes it for Kelo's own input (not the user's) when it comes back from the server.
// Every XTest key event Kelo sends goes through here. Internal to the Linux backend.
#pragma once

#include <X11/Xlib.h>

#include "platform/injection_ledger.h"

namespace kelo::platform::x11 {

// Queues one XTest key event (the caller flushes). False when the server has no XTEST extension.
bool send_xtest_key(Display* display, InjectionLedger& ledger, unsigned keycode, bool down);

}  // namespace kelo::platform::x11
