// Preloaded into a real program to make its keyboard hook fail to install: XTestQueryExtension
// answers "not offered" on threads whose name starts with $KELO_TEST_REFUSE_XTEST_THREAD, and
// passes through everywhere else, so the desktop shell and the key sender still work.
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

extern "C" Bool XTestQueryExtension(Display* display, int* event_base, int* error_base, int* major,
                                    int* minor) {
  using Real = Bool (*)(Display*, int*, int*, int*, int*);
  const char* prefix = getenv("KELO_TEST_REFUSE_XTEST_THREAD");
  char name[16] = {0};
  if (prefix != nullptr && *prefix != '\0' &&
      pthread_getname_np(pthread_self(), name, sizeof name) == 0 &&
      strncmp(name, prefix, strlen(prefix)) == 0) {
    return False;
  }
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "XTestQueryExtension"));
  if (real == nullptr) return False;
  return real(display, event_base, error_base, major, minor);
}
