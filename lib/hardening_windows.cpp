// What the hardening of the build (cmake/hardening.cmake) expects of the C
// library and the Windows one does not carry: the stack protector's canary
// and its failure report, and the checked memory functions that
// _FORTIFY_SOURCE calls.  Linked into every program of the build.
#include "platform_windows_internal.h"

#include <cstdint>
#include <cstring>

// The canary of the compiler's stack protector, which the C library here
// does not carry: made random by a TLS callback, which the system runs as
// the process starts, before the C library and main, while no protected
// function has a frame.
extern "C" {
uintptr_t __stack_chk_guard = 0x595e9fbd94fda766ULL & UINTPTR_MAX;

[[noreturn]] void __stack_chk_fail() {
  static const char text[] = "*** stack smashing detected ***: terminated\n";
  DWORD done;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, sizeof text - 1, &done, nullptr);
  TerminateProcess(GetCurrentProcess(), 3);
  for (;;) Sleep(INFINITE);
}
}

__attribute__((no_stack_protector)) static void NTAPI make_stack_guard(void *, DWORD reason,
                                                                       void *) {
  if (reason != DLL_PROCESS_ATTACH) return;
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  uint64_t g = static_cast<uint64_t>(t.QuadPart) * 0x9E3779B97F4A7C15ULL ^
               (static_cast<uint64_t>(GetCurrentProcessId()) << 17) ^
               reinterpret_cast<uintptr_t>(&t);
  __stack_chk_guard = static_cast<uintptr_t>(g) & ~static_cast<uintptr_t>(0xff);
}

extern "C" const IMAGE_TLS_DIRECTORY _tls_used;
extern "C" __attribute__((section(".CRT$XLB"), used))
const PIMAGE_TLS_CALLBACK qx_stack_guard_callback = make_stack_guard;
// The TLS directory of the C library, which lists the callback, is linked in.
__attribute__((used)) const void *const qx_tls_directory = &_tls_used;

// ---------------------------------------------------------------- checked functions

namespace {

[[noreturn]] void overflow_detected() {
  static const char text[] = "*** buffer overflow detected ***: terminated\n";
  DWORD done;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, sizeof text - 1, &done, nullptr);
  TerminateProcess(GetCurrentProcess(), 3);
  for (;;) Sleep(INFINITE);
}

}  // namespace

// `room` is the size of the destination as the compiler knows it.
extern "C" {
void *__memcpy_chk(void *dest, const void *src, size_t n, size_t room) {
  if (n > room) overflow_detected();
  return memcpy(dest, src, n);
}

void *__memmove_chk(void *dest, const void *src, size_t n, size_t room) {
  if (n > room) overflow_detected();
  return memmove(dest, src, n);
}

void *__memset_chk(void *dest, int c, size_t n, size_t room) {
  if (n > room) overflow_detected();
  return memset(dest, c, n);
}
}
