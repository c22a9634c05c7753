// The sandbox switch and the limits of a run.  The limits end the run like
// a fatal signal: a message naming the limit, the clean-up actions (spill
// files, a file being replaced, child processes), status 1.
#include "safety.h"

#include "../lib/error.h"
#include "../lib/fatal_signal.h"
#include "../lib/kernel_wall.h"
#include "../lib/platform.h"
#include "../lib/xalloc.h"
#include "common.h"
#include "debug.h"
#include "messages.h"
#include "output.h"
#include "spill.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

bool sandbox_mode;

namespace {

// 0: not given.
unsigned long long max_time, max_wall_time, max_memory, max_output;
bool max_output_given;

// The messages of the time limits, made when they are set: they are
// written from a signal handler, whole, however long the program's name.
struct signal_text {
  char *text;
  size_t length;
};
signal_text time_message, wall_message;
char memory_text[64];
char output_limit_text[64];

// The kernel's kill stands behind each time limit this many seconds later,
// should the limit's own ending not come (its signal kept from the process
// by code that took it over, or its message stuck on a full pipe).
constexpr unsigned backstop_seconds = 2;

// The time limits' handlers and timers take numbers of seconds up to this.
constexpr unsigned long long longest_timer = 0x7fffffff;

void make_signal_text(signal_text &m, const char *what, unsigned long long seconds) {
  static const char format[] = "%s: %s time limit of %llu s exceeded\n";
  int len = snprintf(nullptr, 0, format, program_name, what, seconds);
  if (len < 0) len = 0;
  m.text = static_cast<char *>(xmalloc(static_cast<size_t>(len) + 1));
  snprintf(m.text, static_cast<size_t>(len) + 1, format, program_name, what, seconds);
  m.length = strlen(m.text);
}

// A size as the messages show it: in the largest unit that divides it.
void describe_size(char *buf, size_t size, unsigned long long n) {
  static const char *const units[] = {"GiB", "MiB", "KiB"};
  static const int shifts[] = {30, 20, 10};
  for (int i = 0; i < 3; i++) {
    unsigned long long unit = 1ULL << shifts[i];
    if (n % unit == 0) {
      snprintf(buf, size, "%llu %s", n / unit, units[i]);
      return;
    }
  }
  snprintf(buf, size, "%llu byte%s", n, n == 1 ? "" : "s");
}

// A time limit is up: the process is ended here, in the signal handler,
// with only what is safe there.  The clean-up comes before the message, so
// that it is done even when the message cannot be written (standard error
// a pipe that nobody reads: the backstop then ends the process).  Buffered
// output is lost, as on any fatal signal.
[[noreturn]] void end_by_signal(const signal_text &m) {
  run_fatal_signal_actions();
  ssize_t r = write(STDERR_FILENO, m.text, m.length);
  (void)r;
  _exit(1);
}

void time_exceeded(int) {
  end_by_signal(time_message);
}

void wall_time_exceeded(int) {
  end_by_signal(wall_message);
}

// Catches `sig` whatever the parent left: a handler replaces an ignored
// signal's disposition, and a signal blocked by the inherited mask is
// unblocked.
void catch_signal(int sig, void (*handler)(int)) {
  struct sigaction act;
  memset(&act, 0, sizeof act);
  sigfillset(&act.sa_mask);
  act.sa_handler = handler;
  sigaction(sig, &act, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Sets the soft limit of `resource` to `value` and the hard one to `value`
// plus `margin`, so that nothing in the process can raise them again.  A
// lower hard limit left by the parent stays, with the soft one `margin`
// below it where it leaves room.
void set_limit(int resource, unsigned long long value, unsigned long long margin) {
  struct rlimit rl;
  if (getrlimit(resource, &rl) != 0) error(1, errno, "%s", "cannot set a resource limit");
  const unsigned long long top =
      static_cast<unsigned long long>(static_cast<rlim_t>(RLIM_INFINITY)) - 1;
  if (value > top - margin) value = top - margin;
  unsigned long long hard = value + margin;
  if (rl.rlim_max != RLIM_INFINITY && hard > static_cast<unsigned long long>(rl.rlim_max)) {
    hard = static_cast<unsigned long long>(rl.rlim_max);
    if (value > hard) value = hard > margin ? hard - margin : hard;
  }
  rl.rlim_cur = static_cast<rlim_t>(value);
  rl.rlim_max = static_cast<rlim_t>(hard);
  if (setrlimit(resource, &rl) != 0) error(1, errno, "%s", "cannot set a resource limit");
}

// Messages, debug and trace text count against the output limit wherever
// they go: standard error, standard output (where the debug stream is
// standard output's file) or a debug file.  Other streams (a frozen file)
// do not.
void charge_diagnostics(FILE *stream, size_t bytes) {
  if (stream == stderr || stream == stdout || stream == debug) output_charge(bytes);
}

}  // namespace

bool sandbox_checks() {
#ifdef QX_WALL_TEST
  // QX_WALL_CHECKS puts the checks back, for the test that lists what the
  // wall would refuse of the program as it is.
  static const bool checks = getenv("QX_WALL_CHECKS") != nullptr;
  return checks && sandbox_mode;
#else
  return sandbox_mode;
#endif
}

void sandbox_wall_test_options(wall_rules &rules) {
#ifdef QX_WALL_TEST
  // QX_WALL_NO_LANDLOCK leaves Landlock out, as on a kernel without it;
  // QX_WALL_REPORT names a file to which the system calls that the filter
  // refuses are appended.
  if (getenv("QX_WALL_NO_LANDLOCK")) rules.landlock = false;
  const char *report = getenv("QX_WALL_REPORT");
  if (!report) return;
  int fd = open(report, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // Never on a standard descriptor that the run was given closed.
  if (fd >= 0 && fd <= 2) {
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = high;
  }
  rules.report_fd = fd;
#else
  (void)rules;
#endif
}

void sandbox_wall_installed(const wall_result &wall) {
#ifdef QX_WALL_TEST
  fprintf(stderr, "wall:%s%s%s%s\n", wall.no_new_privs ? " no_new_privs" : "",
          wall.exec_filter ? " exec_filter" : "", wall.allow_list ? " allow_list" : "",
          wall.file_rules ? " file_rules" : "");
#else
  (void)wall;
#endif
}

bool sandbox_refuses(const char *name, const char *builtin) {
  if (!sandbox_checks()) return false;
  bool own_name =
      strcmp(name, builtin) == 0 ||
      (prefix_all_builtins && strncmp(name, "qx_", 3) == 0 && strcmp(name + 3, builtin) == 0);
  if (own_name)
    qx_error(warning_status, 0, "Warning: builtin `%s' is not allowed under --sandbox", name);
  else
    qx_error(warning_status, 0,
             "Warning: builtin `%s' (a copy of `%s') is not allowed under --sandbox", name,
             builtin);
  retcode = 1;
  return true;
}

bool limit_option(int kind, const char *value) {
  if (*value < '0' || *value > '9') return false;
  unsigned long long n = 0;
  const char *p = value;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (n > (~0ULL - 9) / 10) return false;
    n = n * 10 + static_cast<unsigned>(*p - '0');
  }
  int shift = 0;
  bool time = kind == 't' || kind == 'w';
  if (!time && *p) {
    switch (*p++) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      default:
        return false;
    }
  }
  if (*p || n == 0 || n > (~0ULL >> (shift + 1))) return false;
  n <<= shift;
  if (kind == 't') max_time = n;
  if (kind == 'w') max_wall_time = n;
  if (kind == 'm') max_memory = n;
  if (kind == 'o') {
    max_output = n;
    max_output_given = true;
  }
  return true;
}

void limits_apply() {
  if (max_time) {
    make_signal_text(time_message, "processor", max_time);
    catch_signal(SIGXCPU, time_exceeded);
    set_limit(RLIMIT_CPU, max_time, backstop_seconds);
  }
  if (max_wall_time) {
    make_signal_text(wall_message, "wall-clock", max_wall_time);
    catch_signal(SIGALRM, wall_time_exceeded);
    unsigned long long seconds = max_wall_time < longest_timer ? max_wall_time : longest_timer;
    if (start_wall_clock_timers(static_cast<unsigned>(seconds), backstop_seconds) != 0)
      error(1, errno, "%s", "cannot set a wall-clock timer");
  }
  if (max_memory) {
    char size[32];
    describe_size(size, sizeof size, max_memory);
    snprintf(memory_text, sizeof memory_text, "memory limit of %s exceeded", size);
    xalloc_set_die_text(memory_text);
    set_limit(RLIMIT_AS, max_memory, 0);
    // The spill file is memory too where TMPDIR is a tmpfs.
    spill_set_limit(max_memory, memory_text);
  }
  if (max_output_given) {
    describe_size(output_limit_text, sizeof output_limit_text, max_output);
    output_set_limit(max_output, output_limit_text);
    stream_charge = charge_diagnostics;
  }
}
