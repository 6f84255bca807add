/*
 * Notes a key event in the ledger, then queues it through XTest.
 */
#include "platform/linux/xtest_keys.h"

#include <X11/extensions/XTest.h>

namespace kelo::platform::x11 {

bool send_xtest_key(Display* display, InjectionLedger& ledger, unsigned keycode, bool down) {
  ledger.record(keycode, down);
  // The last argument is a delay in milliseconds; CurrentTime is 0, so none.
  return XTestFakeKeyEvent(display, keycode, down ? True : False, CurrentTime) != 0;
}

}  // namespace kelo::platform::x11
