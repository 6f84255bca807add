// Kelo's entry: hands over to the application shell.
#include "app/run.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // glibc gives every new thread that allocates an arena of its own, up to eight per core, and
  // never returns one. Kelo's pools start a short-lived worker for each burst of small jobs (a
  // recording's level events), so a day of dictation would leave dozens of arenas of freed memory
  // behind; two are plenty for a program that allocates little and seldom at once.
  mallopt(M_ARENA_MAX, 2);
#endif
  return kelo::app::runtime_entry(argc, argv);
}
