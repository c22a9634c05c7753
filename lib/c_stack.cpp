// The stack-overflow guard.
#include "c_stack.h"

#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "error.h"
#include "fatal_signal.h"
#include "platform.h"

namespace {

// Big enough for the handler even in instrumented builds.
alignas(16) char alternate_stack[65536];
void (*segv_action)(int);
uintptr_t stack_base;  // lowest address of the main stack
size_t stack_size;

void null_action(int) {}

void write_str(const char *s) {
  ssize_t r = write(STDERR_FILENO, s, strlen(s));
  (void)r;
}

// Decides the direction of growth by comparing locals of nested calls.
__attribute__((noinline)) bool grows_down_inner(volatile char *outer) {
  volatile char inner = 0;
  return &inner < outer;
}
__attribute__((noinline)) bool stack_grows_down() {
  volatile char outer = 0;
  return grows_down_inner(&outer);
}

void segv_handler(int sig, siginfo_t *info, void *) {
  bool overflow = false;
  if (info->si_code > 0 && stack_size) {
    uintptr_t a = reinterpret_cast<uintptr_t>(info->si_addr);
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t dist;
    if (stack_grows_down())
      dist = a - stack_base + page;
    else
      dist = a - (stack_base + stack_size);
    overflow = dist < stack_size + page;
  }
  if (overflow) {
    segv_action(0);
    write_str(program_name);
    write_str(": stack overflow\n");
    run_fatal_signal_actions();
    _exit(exit_failure);
  }
  segv_action(sig);
  write_str(program_name);
  write_str(": program error\n");
  signal(sig, SIG_DFL);
  raise(sig);
  abort();
}

}  // namespace

int c_stack_action(void (*action)(int)) {
  stack_t st;
  st.ss_sp = alternate_stack;
  st.ss_size = sizeof alternate_stack;
  st.ss_flags = 0;
  if (sigaltstack(&st, nullptr) != 0) return -1;

  if (!main_stack_bounds(&stack_base, &stack_size)) stack_size = 0;

  segv_action = action ? action : null_action;
  struct sigaction act;
  memset(&act, 0, sizeof act);
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_NODEFER | SA_ONSTACK | SA_RESETHAND | SA_SIGINFO;
  act.sa_sigaction = segv_handler;
  // Some systems (macOS) raise SIGBUS rather than SIGSEGV when the stack
  // runs into its guard page.
  if (sigaction(SIGBUS, &act, nullptr) != 0) return -1;
  return sigaction(SIGSEGV, &act, nullptr);
}
