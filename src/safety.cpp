// The sandbox switch and the limits of a run.  The limits end the run like
// a fatal signal: a message naming the limit, the clean-up actions (spill
// files, a file being replaced, child processes), status 1.
#include "safety.h"

#include "../lib/error.h"
#include "../lib/fatal_signal.h"
#include "../lib/sandbox.h"
#include "../lib/xalloc.h"
#include "common.h"
#include "messages.h"
#include "output.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

bool sandbox_mode;

namespace {

// 0: not given.
unsigned long long max_time, max_memory, max_output;
bool max_output_given;

// The texts that name the limits, made when they are set: the processor
// time one is written from a signal handler, whole, however long the
// program's name.
char *time_message;
size_t time_message_length;
char memory_text[64];
char output_limit_text[64];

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

// Processor time is up: the process is ended here, in the signal handler,
// with only what is safe there.  Buffered output is lost, as on any fatal
// signal.
void time_exceeded(int) {
  ssize_t r = write(STDERR_FILENO, time_message, time_message_length);
  (void)r;
  run_fatal_signal_actions();
  _exit(1);
}

void set_limit(int resource, unsigned long long value) {
  struct rlimit rl;
  if (getrlimit(resource, &rl) != 0) return;
  rlim_t want = static_cast<rlim_t>(value);
  if (rl.rlim_max != RLIM_INFINITY && want > rl.rlim_max) want = rl.rlim_max;
  rl.rlim_cur = want;
  if (setrlimit(resource, &rl) != 0) error(1, errno, "%s", "cannot set a resource limit");
}

}  // namespace

bool sandbox_checks() {
#ifdef QX_WALL_TEST
  return false;
#else
  return sandbox_mode;
#endif
}

void sandbox_wall_installed(const wall_result &wall) {
#ifdef QX_WALL_TEST
  fprintf(stderr, "wall:%s%s%s\n", wall.no_new_privs ? " no_new_privs" : "",
          wall.exec_filter ? " exec_filter" : "", wall.file_rules ? " file_rules" : "");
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
  if (kind != 't' && *p) {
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
  if (kind == 'm') max_memory = n;
  if (kind == 'o') {
    max_output = n;
    max_output_given = true;
  }
  return true;
}

void limits_apply() {
  if (max_time) {
    static const char format[] = "%s: processor time limit of %llu s exceeded\n";
    int len = snprintf(nullptr, 0, format, program_name, max_time);
    if (len < 0) len = 0;
    time_message = static_cast<char *>(xmalloc(static_cast<size_t>(len) + 1));
    snprintf(time_message, static_cast<size_t>(len) + 1, format, program_name, max_time);
    time_message_length = strlen(time_message);
    struct sigaction act;
    memset(&act, 0, sizeof act);
    sigfillset(&act.sa_mask);
    act.sa_handler = time_exceeded;
    sigaction(SIGXCPU, &act, nullptr);
    set_limit(RLIMIT_CPU, max_time);
  }
  if (max_memory) {
    char size[32];
    describe_size(size, sizeof size, max_memory);
    snprintf(memory_text, sizeof memory_text, "memory limit of %s exceeded", size);
    xalloc_set_die_text(memory_text);
    set_limit(RLIMIT_AS, max_memory);
  }
  if (max_output_given) {
    describe_size(output_limit_text, sizeof output_limit_text, max_output);
    output_set_limit(max_output, output_limit_text);
  }
}
