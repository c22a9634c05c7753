// The fatal-signal layer. The handler may run at any instruction of the
// program, so the action list is published in an order that keeps it
// readable at every instant: an entry is written before the count covers it,
// and a new array is complete before it replaces the old one.
#include "fatal_signal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "xalloc.h"

namespace {

using action_t = void (*)();

// The fatal signals in a fixed order: the six that end a run in the
// ordinary course (an interrupt, a hang-up, a closed pipe, a resource
// limit), then every other signal whose default action ends the process
// and that can be caught, but the faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT), whose handler runs the actions itself. An entry becomes -1
// when the signal was ignored at first use, and is then left alone for the
// whole run; one of the later signals is also left alone when the program
// already handles it itself (a profiler's SIGPROF, say), which a clean-up
// run at each delivery would break.
constexpr int first_other_signal = 6;
constexpr int max_fatal_signals = 64;
int fatal_signals[max_fatal_signals] = {
    SIGINT,
    SIGTERM,
    SIGHUP,
    SIGPIPE,
    SIGXCPU,
    SIGXFSZ,
    SIGQUIT,
    SIGUSR1,
    SIGUSR2,
    SIGALRM,
    SIGVTALRM,
    SIGPROF,
    SIGTRAP,
    SIGSYS,
#ifdef SIGEMT
    SIGEMT,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
#if defined(__linux__) && defined(SIGPOLL)
    // Ends the process on Linux only; the BSDs ignore it by default.
    SIGPOLL,
#endif
};
int num_fatal_signals;
bool fatal_signals_initialized = false;
sigset_t fatal_signal_set;

// The action each handled signal had before the handler was installed.
#ifdef NSIG
constexpr int max_signal = NSIG > 65 ? NSIG : 65;
#else
constexpr int max_signal = 65;
#endif
struct sigaction saved_sigactions[max_signal];
bool handlers_installed = false;

action_t static_actions[32];
std::atomic<action_t *> actions{static_actions};
std::atomic<int> actions_count{0};
int actions_allocated = 32;

static_assert(std::atomic<action_t *>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// Nesting depth of block_fatal_signals, and the mask the outermost call
// found: unblocking restores it, so that a signal the parent had blocked
// stays blocked.
int block_depth = 0;
sigset_t mask_before_block;

bool is_ignored(const struct sigaction &act) {
  return !(act.sa_flags & SA_SIGINFO) && act.sa_handler == SIG_IGN;
}

bool is_default(const struct sigaction &act) {
  return !(act.sa_flags & SA_SIGINFO) && act.sa_handler == SIG_DFL;
}

// Completes the list with the real-time signals, once.
void list_fatal_signals() {
  if (num_fatal_signals) return;
  int n = 0;
  while (n < max_fatal_signals && fatal_signals[n] != 0) n++;
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  // The real-time signals end the process too; the C library may keep the
  // lowest for itself, and then refuses them below.
  for (int sig = SIGRTMIN; sig <= SIGRTMAX && n < max_fatal_signals && sig < max_signal; sig++)
    fatal_signals[n++] = sig;
#endif
  num_fatal_signals = n;
}

// Whether the signal at index `i`, whose action is `act`, is left alone.
bool left_alone(int i, const struct sigaction &act) {
  return is_ignored(act) || (i >= first_other_signal && !is_default(act));
}

void init_fatal_signals() {
  if (fatal_signals_initialized) return;
  list_fatal_signals();
  sigemptyset(&fatal_signal_set);
  for (int i = 0; i < num_fatal_signals; i++) {
    struct sigaction act;
    if (sigaction(fatal_signals[i], nullptr, &act) != 0 || left_alone(i, act)) {
      fatal_signals[i] = -1;
      continue;
    }
    sigaddset(&fatal_signal_set, fatal_signals[i]);
  }
  fatal_signals_initialized = true;
}

// Puts back the actions saved at installation; an ignored signal gets its
// default action so that raising it again ends the process.
void uninstall_handlers() {
  for (int i = 0; i < num_fatal_signals; i++) {
    int sig = fatal_signals[i];
    if (sig < 0) continue;
    struct sigaction act = saved_sigactions[sig];
    if (is_ignored(act)) act.sa_handler = SIG_DFL;
    sigaction(sig, &act, nullptr);
  }
}

// Runs the actions that have not run yet, newest first.
void run_actions() {
  for (;;) {
    // Taking the action off the list before running it keeps it from
    // running twice should an action end in another fatal signal.
    int n = actions_count.load();
    if (n == 0) break;
    n--;
    actions_count.store(n);
    action_t action = actions.load()[n];
    action();
  }
}

// Runs with every fatal signal blocked, so that a second signal (a second
// Ctrl-C, or one sent to the whole process group as well) waits until the
// clean-up is done; the run then ends by the signal that came first, which
// is the only one unblocked once it is raised again.
void fatal_signal_handler(int sig) {
  int saved_errno = errno;
  run_actions();
  uninstall_handlers();
  raise(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  // Reached only when a handler that was there before ours caught the
  // signal and returned.
  errno = saved_errno;
}

// Installs the handler, one call per signal that also records the action
// it replaces. The signals stay blocked until every one is in, so that the
// handler never finds the table of earlier actions incomplete. At the
// layer's first use this decides at the same time which signals are left
// alone: their action is put back.
void install_handlers() {
  list_fatal_signals();
  bool deciding = !fatal_signals_initialized;
  sigset_t candidates, before;
  sigemptyset(&candidates);
  for (int i = 0; i < num_fatal_signals; i++)
    if (fatal_signals[i] >= 0) sigaddset(&candidates, fatal_signals[i]);
  sigprocmask(SIG_BLOCK, &candidates, &before);
  struct sigaction act;
  act.sa_handler = fatal_signal_handler;
  act.sa_flags = 0;
  act.sa_mask = candidates;
  if (deciding) sigemptyset(&fatal_signal_set);
  for (int i = 0; i < num_fatal_signals; i++) {
    int sig = fatal_signals[i];
    if (sig < 0) continue;
    if (sigaction(sig, &act, &saved_sigactions[sig]) != 0) {
      if (deciding) fatal_signals[i] = -1;
      continue;
    }
    if (!deciding) continue;
    if (left_alone(i, saved_sigactions[sig])) {
      sigaction(sig, &saved_sigactions[sig], nullptr);
      fatal_signals[i] = -1;
      continue;
    }
    sigaddset(&fatal_signal_set, sig);
  }
  fatal_signals_initialized = true;
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

void at_fatal_signal(void (*action)()) {
  if (!handlers_installed) {
    install_handlers();
    handlers_installed = true;
  }
  int count = actions_count.load();
  if (count == actions_allocated) {
    int new_allocated = 2 * actions_allocated;
    action_t *old_actions = actions.load();
    action_t *new_actions = static_cast<action_t *>(xmalloc(new_allocated * sizeof(action_t)));
    for (int i = 0; i < count; i++) new_actions[i] = old_actions[i];
    actions.store(new_actions);
    actions_allocated = new_allocated;
    if (old_actions != static_actions) free(old_actions);
  }
  actions.load()[count] = action;
  actions_count.store(count + 1);
}

void run_fatal_signal_actions() {
  int saved_errno = errno;
  if (fatal_signals_initialized) sigprocmask(SIG_BLOCK, &fatal_signal_set, nullptr);
  run_actions();
  errno = saved_errno;
}

void block_fatal_signals() {
  int saved_errno = errno;
  if (block_depth++ == 0) {
    init_fatal_signals();
    sigprocmask(SIG_BLOCK, &fatal_signal_set, &mask_before_block);
  }
  errno = saved_errno;
}

void unblock_fatal_signals() {
  if (block_depth == 0) return;
  int saved_errno = errno;
  if (--block_depth == 0) sigprocmask(SIG_SETMASK, &mask_before_block, nullptr);
  errno = saved_errno;
}

int fatal_signal_list(int *sigs, int room) {
  init_fatal_signals();
  int n = 0;
  for (int i = 0; i < num_fatal_signals; i++) {
    if (fatal_signals[i] < 0) continue;
    if (n < room) sigs[n] = fatal_signals[i];
    n++;
  }
  return n;
}
