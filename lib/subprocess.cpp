// The subprocess layer. Subordinate children are started with the fatal
// signals blocked and registered before they are unblocked, so a fatal
// signal can never leave a running child out of the table; the child itself
// gets the signal mask the program had before the blocking.
#include "subprocess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
// The system header: lib/ must not be on the include path, where this
// unit's own spawn.h would be found in its place.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "atomic_access.h"
#include "platform.h"
#include "error.h"
#include "fatal_signal.h"
#include "fopen_safer.h"
#include "xalloc.h"

extern char **environ;

namespace {

struct slave_entry {
  pid_t child;
  int used;  // the child is still to be waited for
};

slave_entry static_slaves[32];
slave_entry *slaves = static_slaves;
size_t slaves_count = 0;
size_t slaves_allocated = 32;
bool cleanup_slaves_installed = false;
bool sigchld_checked = false;

// A SIGCHLD that the parent left ignored (or with SA_NOCLDWAIT) makes the
// system reap the children itself, so that they could not be waited for:
// the default action is put back before the first child starts.
void ensure_children_can_be_waited_for() {
  if (sigchld_checked) return;
  sigchld_checked = true;
  struct sigaction act;
  if (sigaction(SIGCHLD, nullptr, &act) != 0) return;
  bool ignored = !(act.sa_flags & SA_SIGINFO) && act.sa_handler == SIG_IGN;
  if (ignored || (act.sa_flags & SA_NOCLDWAIT)) signal(SIGCHLD, SIG_DFL);
}

// The messages go through `error`, leaving errno as it was for the caller.
int message_status(bool exit_on_error) {
  return exit_on_error ? EXIT_FAILURE : 0;
}

void report_failed(bool exit_on_error, int errnum, const char *progname) {
  int saved_errno = errno;
  error(message_status(exit_on_error), errnum, "%s subprocess failed", progname);
  errno = saved_errno;
}

void report_wait_failed(bool exit_on_error, int errnum, const char *progname) {
  int saved_errno = errno;
  error(message_status(exit_on_error), errnum, "%s subprocess", progname);
  errno = saved_errno;
}

void report_signal(bool exit_on_error, const char *progname, int sig) {
  int saved_errno = errno;
  error(message_status(exit_on_error), 0, "%s subprocess got fatal signal %d", progname, sig);
  errno = saved_errno;
}

// Moves a descriptor above 2, keeping it close-on-exec.
int fd_above_stderr(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved_errno = errno;
  close(fd);
  errno = saved_errno;
  return moved;
}

// A close-on-exec pipe whose two descriptors are above 2.
int pipe_above_stderr(int fd[2]) {
  if (pipe_cloexec(fd) < 0) return -1;
  fd[0] = fd_above_stderr(fd[0]);
  if (fd[0] < 0) {
    int saved_errno = errno;
    close(fd[1]);
    errno = saved_errno;
    return -1;
  }
  fd[1] = fd_above_stderr(fd[1]);
  if (fd[1] < 0) {
    int saved_errno = errno;
    close(fd[0]);
    errno = saved_errno;
    return -1;
  }
  return 0;
}

int add_file_actions(posix_spawn_file_actions_t *actions, const int *pipe_fd,
                     const char *prog_stdin, bool null_stdin, bool null_stdout, bool null_stderr) {
  int err = 0;
  if (pipe_fd) {
    err = posix_spawn_file_actions_adddup2(actions, pipe_fd[1], STDOUT_FILENO);
    if (err == 0) err = posix_spawn_file_actions_addclose(actions, pipe_fd[0]);
    if (err == 0) err = posix_spawn_file_actions_addclose(actions, pipe_fd[1]);
  }
  if (err == 0 && prog_stdin)
    err = posix_spawn_file_actions_addopen(actions, STDIN_FILENO, prog_stdin, O_RDONLY, 0);
  else if (err == 0 && null_stdin)
    err = posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (err == 0 && null_stdout)
    err = posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_RDWR, 0);
  if (err == 0 && null_stderr)
    err = posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_RDWR, 0);
  return err;
}

// Starts the child; pipe_fd, when given, is the pipe whose write end becomes
// its standard output. Returns 0 or the error number of the failure.
int spawn_child(const char *prog_path, char *const argv[], const int *pipe_fd,
                const char *prog_stdin, bool null_stdin, bool null_stdout, bool null_stderr,
                bool slave_process, pid_t *child) {
  ensure_children_can_be_waited_for();
  sigset_t saved_mask;
  if (slave_process) {
    sigprocmask(SIG_SETMASK, nullptr, &saved_mask);
    block_fatal_signals();
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attrs;
  bool have_actions = false;
  bool have_attrs = false;
  int err = posix_spawn_file_actions_init(&actions);
  if (err == 0) {
    have_actions = true;
    err = add_file_actions(&actions, pipe_fd, prog_stdin, null_stdin, null_stdout, null_stderr);
  }
  if (err == 0 && slave_process) {
    err = posix_spawnattr_init(&attrs);
    if (err == 0) {
      have_attrs = true;
      err = posix_spawnattr_setsigmask(&attrs, &saved_mask);
      if (err == 0) err = posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSIGMASK);
    }
  }
  if (err == 0)
    err = posix_spawn(child, prog_path, &actions, have_attrs ? &attrs : nullptr, argv, environ);
  if (err == 0 && slave_process) register_slave_subprocess(*child);
  if (slave_process) unblock_fatal_signals();
  if (have_attrs) posix_spawnattr_destroy(&attrs);
  if (have_actions) posix_spawn_file_actions_destroy(&actions);
  return err;
}

}  // namespace

int execute(const char *progname, const char *prog_path, char *const argv[], bool ignore_sigpipe,
            bool null_stdin, bool null_stdout, bool null_stderr, bool slave_process,
            bool exit_on_error, int *termsigp) {
  pid_t child;
  int err = spawn_child(prog_path, argv, nullptr, nullptr, null_stdin, null_stdout, null_stderr,
                        slave_process, &child);
  if (err != 0) {
    if (exit_on_error || !null_stderr) report_failed(exit_on_error, err, progname);
    if (termsigp) *termsigp = 0;
    errno = err;
    return 127;
  }
  return wait_subprocess(child, progname, ignore_sigpipe, null_stderr, slave_process, exit_on_error,
                         termsigp);
}

pid_t create_pipe_in(const char *progname, const char *prog_path, char *const argv[],
                     const char *prog_stdin, bool null_stderr, bool slave_process,
                     bool exit_on_error, int fd[1]) {
  int ifd[2];
  if (pipe_above_stderr(ifd) < 0) error(EXIT_FAILURE, errno, "cannot create pipe");
  pid_t child;
  int err = spawn_child(prog_path, argv, ifd, prog_stdin, false, false, null_stderr, slave_process,
                        &child);
  if (err != 0) {
    if (exit_on_error || !null_stderr) report_failed(exit_on_error, err, progname);
    close(ifd[0]);
    close(ifd[1]);
    errno = err;
    return -1;
  }
  close(ifd[1]);
  fd[0] = ifd[0];
  return child;
}

int wait_subprocess(pid_t child, const char *progname, bool ignore_sigpipe, bool null_stderr,
                    bool slave_process, bool exit_on_error, int *termsigp) {
  if (termsigp) *termsigp = 0;
  int status = 0;
  for (;;) {
    if (waitpid(child, &status, 0) < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // The process id is no longer ours to signal.
      if (slave_process) unregister_slave_subprocess(child);
      if (exit_on_error || !null_stderr) report_wait_failed(exit_on_error, err, progname);
      errno = err;
      return 127;
    }
    if (!WIFSTOPPED(status)) break;
  }

  if (slave_process) unregister_slave_subprocess(child);

  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (termsigp) *termsigp = sig;
    if (sig == SIGPIPE && ignore_sigpipe) return 0;
    if (exit_on_error || (!null_stderr && !termsigp)) report_signal(exit_on_error, progname, sig);
    return 127;
  }
  int code = WEXITSTATUS(status);
  if (code == 127) {
    if (exit_on_error || !null_stderr) report_failed(exit_on_error, 0, progname);
    return 127;
  }
  return code;
}

void register_slave_subprocess(pid_t child) {
  if (!cleanup_slaves_installed) {
    atexit(cleanup_slaves);
    at_fatal_signal(cleanup_slaves);
    cleanup_slaves_installed = true;
  }

  // An entry whose child was waited for is taken first.
  size_t count = slaves_count;
  for (size_t i = 0; i < count; i++) {
    if (!slaves[i].used) {
      publish(slaves[i].child, child);
      publish(slaves[i].used, 1);
      return;
    }
  }

  if (count == slaves_allocated) {
    size_t new_allocated = 2 * slaves_allocated;
    slave_entry *new_slaves =
        static_cast<slave_entry *>(malloc(new_allocated * sizeof(slave_entry)));
    if (!new_slaves) {
      // The child could not be recorded: end it rather than leave it.
      kill(child, SIGHUP);
      xalloc_die();
    }
    slave_entry *old_slaves = slaves;
    for (size_t i = 0; i < count; i++) new_slaves[i] = old_slaves[i];
    publish(slaves, new_slaves);
    slaves_allocated = new_allocated;
    if (old_slaves != static_slaves) free(old_slaves);
  }
  slaves[count].child = child;
  slaves[count].used = 1;
  publish(slaves_count, count + 1);
}

void unregister_slave_subprocess(pid_t child) {
  size_t count = slaves_count;
  for (size_t i = 0; i < count; i++) {
    if (slaves[i].used && slaves[i].child == child) {
      publish(slaves[i].used, 0);
      return;
    }
  }
}

void cleanup_slaves() {
  for (;;) {
    size_t n = fetch(slaves_count);
    if (n == 0) break;
    n--;
    publish(slaves_count, n);
    slave_entry *entry = &fetch(slaves)[n];
    if (fetch(entry->used)) kill(fetch(entry->child), SIGHUP);
  }
}

int mkstemp_safer(char *templ) {
  int fd = mkstemp(templ);
  if (fd >= 0 && fd <= 2) {
    fd = fd_safer(fd);
    // A file whose descriptor could not be kept is not left behind.
    if (fd < 0) {
      int saved_errno = errno;
      unlink(templ);
      errno = saved_errno;
    }
  }
  return fd;
}
