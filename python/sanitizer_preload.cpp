// Preloaded, after libasan, into the interpreter that runs the Python tests
// against the sanitizer build of the module (scripts/pytest-sanitized).
//
// At exit CPython ends every thread that asks for the interpreter lock with
// pthread_exit, whose forced unwind passes ASan by: the frames it removes
// keep their poisoned red zones, and the next frames laid at that depth
// (ASan's own, in the end) are reported as overflowing. Telling ASan before
// the unwind, as it does itself before a throw, clears them.

#include <dlfcn.h>
#include <sanitizer/asan_interface.h>

extern "C" [[noreturn]] void pthread_exit(void* value) {
  using Exit = void (*)(void*);
  static const auto real_exit = reinterpret_cast<Exit>(dlsym(RTLD_NEXT, "pthread_exit"));
  __asan_handle_no_return();
  real_exit(value);
  __builtin_unreachable();
}
