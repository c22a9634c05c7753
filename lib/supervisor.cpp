// The supervisor process. Between the fork and the installation of its
// handlers the fatal signals are blocked, so that a signal meant for the
// run reaches the child whenever it comes. The child is waited for
// without being reaped first, so that no signal can be passed on to
// another process that took over its number.
#include "supervisor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "error.h"
#include "fatal_signal.h"
#include "platform.h"
#include "replace_file.h"

namespace {

pid_t child;
// The last signal passed on: the run was told to end, and does not count
// as a success even if the child got to its end first.
volatile sig_atomic_t passed_on;

void pass_on(int sig) {
  int e = errno;
  passed_on = sig;
  kill(child, sig);
  errno = e;
}

void abandon(const supervised_file *files, int from, int count) {
  for (int i = from; i < count; i++) replace_file_abandon(files[i].dest);
}

// Ends the supervisor by `sig`, as the child ended, without a second core
// file.
[[noreturn]] void end_by(int sig) {
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

void supervise(const supervised_file *files, int count) {
  int sigs[64];
  int n = fatal_signal_list(sigs, 64);
  if (n > 64) n = 64;
  sigset_t forwarded, before;
  sigemptyset(&forwarded);
  // A signal ignored now (SIGINT of an interactive run) is ignored by the
  // child as well, and by the supervisor.
  int kept = 0;
  for (int i = 0; i < n; i++) {
    struct sigaction now;
    if (sigaction(sigs[i], nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
        now.sa_handler == SIG_IGN)
      continue;
    sigs[kept++] = sigs[i];
    sigaddset(&forwarded, sigs[i]);
  }
  n = kept;
  sigprocmask(SIG_BLOCK, &forwarded, &before);
  fflush(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) error(1, errno, "%s", "cannot start the sandboxed run");
  if (pid == 0) {
    replace_file_hand_over();
    end_with_parent(static_cast<long>(parent));
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return;
  }

  child = pid;
  struct sigaction act;
  memset(&act, 0, sizeof act);
  act.sa_handler = pass_on;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  for (int i = 0; i < n; i++) sigaction(sigs[i], &act, nullptr);
  sigprocmask(SIG_SETMASK, &before, nullptr);

  siginfo_t info;
  for (;;) {
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) {
      int e = errno;
      kill(pid, SIGKILL);
      abandon(files, 0, count);
      error(0, e, "%s", "cannot wait for the sandboxed run");
      _exit(1);
    }
  }
  // Nothing is passed on from now on; then the child can go.
  sigprocmask(SIG_BLOCK, &forwarded, nullptr);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && passed_on == 0) {
    for (int i = 0; i < count; i++) {
      if (replace_file_rename(files[i].dest) != 0) {
        error(0, errno, "%s", files[i].failure);
        abandon(files, i + 1, count);
        _exit(1);
      }
    }
    _exit(0);
  }
  abandon(files, 0, count);
  if (WIFSIGNALED(status)) end_by(WTERMSIG(status));
  if (passed_on != 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) end_by(passed_on);
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}
