// adverse_start: starts a program the way a careless or hostile parent
// would leave it, or an older system would, for the tests of the limits and
// the sandbox: with signals blocked or ignored across exec, and, on Linux,
// with the file system's hole punching gone (fallocate failing as it does
// where the file system cannot punch), or a kernel without Landlock or
// without openat2.
//
//   adverse_start [-b SIGNAL]... [-i SIGNAL]... [-p] [-l] [-o] [--] PROGRAM [ARG]...
//
// -b blocks SIGNAL, -i ignores it (a name such as XCPU or ALRM), -p makes
// every fallocate fail with EOPNOTSUPP, -l Landlock's system calls and -o
// openat2 with ENOSYS.  Exit status 2 on a usage error, 77 when -p, -l or
// -o is asked for where it cannot be done, 127 when PROGRAM cannot be run.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#ifdef __linux__
#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

namespace {

struct signal_name {
  const char *name;
  int number;
};
const signal_name signal_names[] = {
    {"ALRM", SIGALRM}, {"HUP", SIGHUP},   {"INT", SIGINT},   {"PIPE", SIGPIPE},
    {"TERM", SIGTERM}, {"XCPU", SIGXCPU}, {"XFSZ", SIGXFSZ},
};

int signal_number(const char *name) {
  for (const signal_name &s : signal_names)
    if (strcmp(s.name, name) == 0) return s.number;
  return -1;
}

// Installs a seccomp filter under which the system call `nr` fails with
// `err` and every other system call goes on.
bool break_call(long nr, int err) {
#ifdef __linux__
  if (nr < 0) return false;
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  (void)nr;
  (void)err;
  return false;
#endif
}

// The numbers of the system calls, -1 where the system has none.
#if defined(__linux__) && defined(__NR_fallocate)
constexpr long fallocate_call = __NR_fallocate;
#else
constexpr long fallocate_call = -1;
#endif
#if defined(__linux__) && defined(__NR_landlock_create_ruleset)
constexpr long landlock_call = __NR_landlock_create_ruleset;
#else
constexpr long landlock_call = -1;
#endif
#if defined(__linux__) && defined(__NR_openat2)
constexpr long openat2_call = __NR_openat2;
#else
constexpr long openat2_call = -1;
#endif

int usage() {
  fputs("usage: adverse_start [-b SIGNAL]... [-i SIGNAL]... [-p] [-l] [-o] [--] PROGRAM [ARG]...\n",
        stderr);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  sigset_t blocked;
  sigemptyset(&blocked);
  bool punch_fails = false, no_landlock = false, no_openat2 = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i++) {
    const char *opt = argv[i];
    if (strcmp(opt, "--") == 0) {
      i++;
      break;
    }
    if (strcmp(opt, "-p") == 0 || strcmp(opt, "-l") == 0 || strcmp(opt, "-o") == 0) {
      (opt[1] == 'p' ? punch_fails : opt[1] == 'l' ? no_landlock : no_openat2) = true;
      continue;
    }
    if ((strcmp(opt, "-b") != 0 && strcmp(opt, "-i") != 0) || i + 1 >= argc) return usage();
    int sig = signal_number(argv[++i]);
    if (sig < 0) return usage();
    if (opt[1] == 'b') {
      sigaddset(&blocked, sig);
    } else if (signal(sig, SIG_IGN) == SIG_ERR) {
      perror("adverse_start: signal");
      return 2;
    }
  }
  if (i >= argc) return usage();
  if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) {
    perror("adverse_start: sigprocmask");
    return 2;
  }
  if ((punch_fails && !break_call(fallocate_call, EOPNOTSUPP)) ||
      (no_landlock && !break_call(landlock_call, ENOSYS)) ||
      (no_openat2 && !break_call(openat2_call, ENOSYS))) {
    fputs("adverse_start: cannot make that system call fail here\n", stderr);
    return 77;
  }
  execvp(argv[i], argv + i);
  fprintf(stderr, "adverse_start: %s: %s\n", argv[i], strerror(errno));
  return 127;
}
