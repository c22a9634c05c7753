// The shell and temporary-file builtins: syscmd and esyscmd run a shell
// command, sysval gives its status, mkstemp and maketemp make files of
// unique names.
#include "builtins.h"

#include "../../lib/obstack.h"
#include "../../lib/platform.h"
#include "../../lib/subprocess.h"
#include "../common.h"
#include "../messages.h"
#include "../input.h"
#include "../builtin.h"
#include "../number_text.h"
#include "../debug.h"
#include "../safety.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace {

// Turns macro calls into shell runs and temporary files, appending results to the caller's
// obstack. Both command builtins pass through command_to_run, which screens the call and flushes
// the streams, then start the shell and hand its outcome to record_status; sysval keeps it for a
// later qx_sysval. qx_esyscmd also reads the child's output into the expansion. Files are created
// by mkstemp_helper, shared by qx_mkstemp and one mode of qx_maketemp.
int sysval;

// Sets sysval from a command's status and reports a shell that could not
// run it.
void record_status(const char *cmd, int status, int sig) {
  // Signals are scaled out of the range of exit codes: a command ended by signal 9 gives 9 * 256 =
  // 2304.
  if (sig) {
    sysval = sig * 256;
    return;
  }
  // Relies on the callers having cleared errno. A 127 with errno still 0 is stored silently, since
  // a shell also exits with 127 for a command it cannot find.
  if (status == 127 && errno != 0) qx_error(warning_status, errno, "cannot run command `%s'", cmd);
  sysval = status;
}

// The command of a syscmd or esyscmd call, with the program's streams
// flushed for the child; null, with sysval 0, when there is nothing to run.
const char *command_to_run(int argc, token_value **argv, const char *builtin) {
  if (bad_argc(argv[0], argc, 2, 2)) {
    sysval = 0;
    return nullptr;
  }
  // Under the sandbox nothing runs, as if the shell could not be started.
  if (sandbox_refuses(argv[0]->text, builtin)) {
    sysval = 127;
    return nullptr;
  }
  if (arg_len(argv, 1) == 0) {
    sysval = 0;
    return nullptr;
  }
  debug_flush_files();
  // Flushing can itself set errno, so the reset comes after it.
  errno = 0;
  return arg_text(argv, 1);
}

}  // namespace

void qx_syscmd(obstack *, int argc, token_value **argv) {
  const char *cmd = command_to_run(argc, argv, "syscmd");
  if (!cmd) return;
  char *const args[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(cmd),
                        nullptr};
  int sig = 0;
  int status =
      execute(argv[0]->text, shell_path(), args, false, false, false, false, true, false, &sig);
  record_status(cmd, status, sig);
}

void qx_esyscmd(obstack *obs, int argc, token_value **argv) {
  const char *cmd = command_to_run(argc, argv, "esyscmd");
  if (!cmd) return;
  char *const args[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(cmd),
                        nullptr};
  int fd[1];
  pid_t child = create_pipe_in(argv[0]->text, shell_path(), args, nullptr, false, true, false, fd);
  if (child == -1) {
    qx_error(warning_status, errno, "cannot run command `%s'", cmd);
    sysval = 127;
    return;
  }
  FILE *pipe = fdopen(fd[0], "r");
  if (!pipe) {
    qx_error(warning_status, errno, "cannot run command `%s'", cmd);
    sysval = 127;
    close(fd[0]);
    return;
  }
  // Reads straight into the obstack's free space; a short read ends the loop. With no room, fread
  // of 0 bytes would return 0, never less than room, and loop forever, so one byte from getc makes
  // the obstack grow instead.
  while (true) {
    size_t room = obstack_room(obs);
    if (room) {
      size_t n = fread(obstack_next_free(obs), 1, room, pipe);
      obstack_blank_fast(obs, n);
      if (n < room) break;
    } else {
      int c = getc(pipe);
      if (c == EOF) break;
      obstack_1grow(obs, c);
    }
  }
  if (ferror(pipe) || fclose(pipe) != 0) qx_error(1, errno, "%s", "cannot read pipe");
  // Drops any errno left by the reading. The wait comes after the pipe is drained, since a child
  // blocked on a full pipe would never exit.
  errno = 0;
  int sig = 0;
  int status = wait_subprocess(child, argv[0]->text, false, true, true, false, &sig);
  record_status(cmd, status, sig);
}

void qx_sysval(obstack *obs, int, token_value **) {
  shipout_int(obs, sysval);
}

namespace {

void mkstemp_helper(obstack *obs, const char *me, const char *templ, size_t len) {
  obstack_grow(obs, lquote.string, lquote.length);
  // Kept as an offset because growing can move the object; the pointer is taken after the last
  // growth.
  size_t start = obstack_object_size(obs);
  obstack_grow(obs, templ, len);
  size_t x = 0;
  while (x < 6 && x < len && templ[len - 1 - x] == 'X') x++;
  // Pads to six trailing X: `fooXX' has x = 2 and gets four more.
  for (; x < 6; x++) obstack_1grow(obs, 'X');
  obstack_1grow(obs, '\0');
  errno = 0;
  char *name = obstack_base(obs) + start;
  int fd = mkstemp_safer(name);
  if (fd < 0) {
    qx_error(0, errno, "%s: cannot create tempfile `%s'", me, templ);
    obstack_shrink(obs, obstack_object_size(obs));
    return;
  }
  close(fd);
  // Drops the NUL that mkstemp_safer needed, so that it stays out of the expansion.
  obstack_shrink(obs, 1);
  obstack_grow(obs, rquote.string, rquote.length);
}

}  // namespace

void qx_mkstemp(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 2) || sandbox_refuses(argv[0]->text, "mkstemp")) return;
  mkstemp_helper(obs, argv[0]->text, arg_text(argv, 1), arg_len(argv, 1));
}

void qx_maketemp(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 2)) return;
  if (!no_vek_extensions) {
    if (sandbox_refuses(argv[0]->text, "maketemp")) return;
    mkstemp_helper(obs, argv[0]->text, arg_text(argv, 1), arg_len(argv, 1));
    return;
  }
  // From here on a name is only computed; no file is created.
  qx_error(warning_status, 0, "%s", "recommend using mkstemp instead");
  const char *templ = arg_text(argv, 1);
  size_t n = arg_len(argv, 1);
  size_t i = n;
  while (i > 1 && templ[i - 1] == 'X') i--;
  obstack_grow(obs, templ, i);
  char pid[32];
  int len = snprintf(pid, sizeof pid, "%lu", static_cast<unsigned long>(getpid()));
  size_t want = n - i;
  size_t digits_len = static_cast<size_t>(len);
  // For `aXXX', want is 3: process id 123456 gives `a456', and process id 7 gives `a007'.
  if (digits_len > want) {
    obstack_grow(obs, pid + (digits_len - want), want);
  } else {
    for (size_t k = digits_len; k < want; k++) obstack_1grow(obs, '0');
    obstack_grow(obs, pid, digits_len);
  }
}

// name, extension, builtin args, needs parens, handler; a null name ends
// the part.
const builtin shell_builtins[] = {
    {"esyscmd", true, false, true, qx_esyscmd},  {"maketemp", false, false, true, qx_maketemp},
    {"mkstemp", false, false, true, qx_mkstemp}, {"syscmd", false, false, true, qx_syscmd},
    {"sysval", false, false, false, qx_sysval},  {nullptr, false, false, false, nullptr},
};
