// The stack-overflow guard of the Windows build: a vectored exception
// handler that sees the system's stack-overflow exception before anything
// else, with stack kept in reserve for it.  Other faults go on to the C
// library, which turns them into SIGSEGV, SIGILL or SIGFPE for the fault
// handler of the program.
#include "c_stack.h"

#include "error.h"
#include "fatal_signal.h"
#include "platform_windows_internal.h"

namespace {

void (*segv_action)(int);

void null_action(int) {}

void write_str(HANDLE err, const char *s) {
  DWORD done;
  WriteFile(err, s, static_cast<DWORD>(strlen(s)), &done, nullptr);
}

LONG CALLBACK overflow_handler(EXCEPTION_POINTERS *info) {
  if (info->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW)
    return EXCEPTION_CONTINUE_SEARCH;
  segv_action(0);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  write_str(err, program_name);
  write_str(err, ": stack overflow\n");
  run_fatal_signal_actions();
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exit_failure));
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

int c_stack_action(void (*action)(int)) {
  segv_action = action ? action : null_action;
  // The handler runs on what is left of the stack once the guard page is
  // gone: this much is kept for it.
  ULONG reserve = 65536;
  if (!SetThreadStackGuarantee(&reserve)) return -1;
  return AddVectoredExceptionHandler(1, overflow_handler) ? 0 : -1;
}
