// The driver: the command line, the start-up and shut-down order, the
// report on fatal signals; it sits on top of every other unit.
#include "../lib/error.h"
#include "../lib/platform.h"
#include "../lib/xalloc.h"
#include "common.h"
#include "messages.h"
#include "input.h"
#include "symtab.h"
#include "macro.h"
#include "builtin.h"
#include "output.h"
#include "path.h"
#include "debug.h"
#include "freeze.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "../lib/c_stack.h"
#include "../lib/fatal_signal.h"
#include "depfile.h"
#include "output_file.h"
#include "safety.h"
#include "spill.h"
#include "profile.h"
#include "../lib/kernel_wall.h"
#include "../lib/replace_file.h"
#include "../lib/supervisor.h"

// These settings are written mainly by the option loop of qx_main, before the input, output and
// symbol units are initialised. Two of them change elsewhere as well: install_fault_handlers may
// set nesting_limit to 0, and sync_output is set only when the deferred -s is reached.
int nesting_limit = 1024;
unsigned hash_table_size = 509;
int no_vek_extensions;
int prefix_all_builtins;
int suppress_warnings;
int debug_level;
int max_debug_argument_length;
int sync_output;

namespace {

// Built at start-up by install_fault_handlers, since a signal handler cannot format or allocate.
// fault_handler prints it as it stands.
char *program_error_message;
// Indexed by signal number, so 45 is the highest that fits. Entries stay null for signals that
// were not prepared, and fault_handler tests for both.
const char *signal_message[46];

// Command-line actions applied after the builtins are installed, in the
// order they were given.
struct deferred_option {
  // What getopt_long returned: an option letter, a value of the enum below, or 1 for a file name
  // that stands among the options.
  int code;
  // Points into argv and is not owned. It is null where the option carries no value, as for -s or
  // a bare --debugfile.
  const char *arg;
};
// Filled by the option loop and read twice: start_sandbox picks out the file names it must grant,
// then qx_main carries the actions out and clears the list.
std::vector<deferred_option> deferred;

const char default_macro_sequence[] = "\\$\\({[^}]*}\\|[0-9][0-9]+\\)";

// Codes for options that have only a long form. They start at 128, above the ASCII letters, so
// none can collide with a short option in the switch. MAX_TIME_OPTION to MAX_WALL_TIME_OPTION and
// PROFILE_OPTION to TIME_TRACE_GRANULARITY_OPTION must stay consecutive and in this order, because
// qx_main subtracts the first of each group to index its tables.
enum {
  DEBUGFILE_OPTION = 128,
  DIVERSIONS_OPTION,
  WARN_MACRO_SEQUENCE_OPTION,
  HELP_OPTION,
  VERSION_OPTION,
  WORD_REGEXP_OPTION,
  DEPFILE_OPTION,
  DEPTARGET_OPTION,
  PHONY_TARGETS_OPTION,
  OUTPUT_OPTION,
  SANDBOX_OPTION,
  MAX_TIME_OPTION,
  MAX_MEMORY_OPTION,
  MAX_OUTPUT_OPTION,
  MAX_WALL_TIME_OPTION,
  PROFILE_OPTION,
  PROFILE_FORMAT_OPTION,
  TIME_TRACE_OPTION,
  TIME_TRACE_GRANULARITY_OPTION,
};

// A long name with a short equivalent carries its letter, so both spellings reach the same case in
// qx_main. The all-null entry at the end stops both getopt_long and the loops of option_complaint.
const struct option long_options[] = {
    {"arglength", required_argument, nullptr, 'l'},
    {"debug", optional_argument, nullptr, 'd'},
    {"define", required_argument, nullptr, 'D'},
    {"error-output", required_argument, nullptr, 'o'},
    {"fatal-warnings", no_argument, nullptr, 'E'},
    {"freeze-state", required_argument, nullptr, 'F'},
    {"vek", no_argument, nullptr, 'g'},
    {"hashsize", required_argument, nullptr, 'H'},
    {"include", required_argument, nullptr, 'I'},
    {"interactive", no_argument, nullptr, 'i'},
    {"nesting-limit", required_argument, nullptr, 'L'},
    {"prefix-builtins", no_argument, nullptr, 'P'},
    {"quiet", no_argument, nullptr, 'Q'},
    {"reload-state", required_argument, nullptr, 'R'},
    {"silent", no_argument, nullptr, 'Q'},
    {"synclines", no_argument, nullptr, 's'},
    {"trace", required_argument, nullptr, 't'},
    {"traditional", no_argument, nullptr, 'G'},
    {"undefine", required_argument, nullptr, 'U'},
    {"word-regexp", required_argument, nullptr, WORD_REGEXP_OPTION},
    {"debugfile", optional_argument, nullptr, DEBUGFILE_OPTION},
    {"diversions", required_argument, nullptr, DIVERSIONS_OPTION},
    {"warn-macro-sequence", optional_argument, nullptr, WARN_MACRO_SEQUENCE_OPTION},
    {"help", no_argument, nullptr, HELP_OPTION},
    {"version", no_argument, nullptr, VERSION_OPTION},
    {"depfile", required_argument, nullptr, DEPFILE_OPTION},
    {"deptarget", required_argument, nullptr, DEPTARGET_OPTION},
    {"phony-targets", no_argument, nullptr, PHONY_TARGETS_OPTION},
    {"output", required_argument, nullptr, OUTPUT_OPTION},
    {"sandbox", no_argument, nullptr, SANDBOX_OPTION},
    {"max-time", required_argument, nullptr, MAX_TIME_OPTION},
    {"max-memory", required_argument, nullptr, MAX_MEMORY_OPTION},
    {"max-output", required_argument, nullptr, MAX_OUTPUT_OPTION},
    {"max-wall-time", required_argument, nullptr, MAX_WALL_TIME_OPTION},
    {"profile", optional_argument, nullptr, PROFILE_OPTION},
    {"profile-format", required_argument, nullptr, PROFILE_FORMAT_OPTION},
    {"time-trace", required_argument, nullptr, TIME_TRACE_OPTION},
    {"time-trace-granularity", required_argument, nullptr, TIME_TRACE_GRANULARITY_OPTION},
    {nullptr, 0, nullptr, 0},
};

// The leading `-' makes getopt_long return each plain argument in its place as code 1, instead of
// moving file names to the end. That is how `qx a -DX b' can define X after a is read and before
// b. One colon marks a required argument, two an optional one.
const char short_options[] = "-B:D:EF:GH:I:L:N:PQR:S:T:U:d::egil:o:st:";

// The complaint about the option at `arg` that the parser rejected, in the
// same words on every C library (whose parsers word them differently);
// `letter` is the rejected short option.
void option_complaint(const char *arg, int letter) {
  // The parser says only that the option was rejected, so the reason is worked out again here by
  // repeating its prefix match over long_options.
  if (arg && arg[0] == '-' && arg[1] == '-') {
    const char *name = arg + 2;
    // Only the part before `=' is the name: `--max-t=5' gives a length of 5 and matches max-time
    // alone.
    size_t length = strcspn(name, "=");
    const option *found = nullptr;
    bool ambiguous = false;
    for (const option *o = long_options; o->name; o++) {
      if (strncmp(o->name, name, length) != 0) continue;
      // An exact name wins over longer names that begin with it, so `--debug' is not ambiguous
      // although `--debugfile' exists.
      if (strlen(o->name) == length) {
        found = o;
        ambiguous = false;
        break;
      }
      // Several matches are ambiguous only if they differ in meaning. Names with the same argument
      // rule and the same code are synonyms, and either will do.
      if (found && (found->has_arg != o->has_arg || found->val != o->val)) ambiguous = true;
      if (!found) found = o;
    }
    if (!found) {
      fprintf(stderr, "%s: unrecognized option '%s'\n", program_name, arg);
    } else if (ambiguous) {
      fprintf(stderr, "%s: option '%s' is ambiguous; possibilities:", program_name, arg);
      for (const option *o = long_options; o->name; o++)
        if (strncmp(o->name, name, length) == 0) fprintf(stderr, " '--%s'", o->name);
      putc('\n', stderr);
    } else if (name[length] == '=') {
      fprintf(stderr, "%s: option '--%s' doesn't allow an argument\n", program_name, found->name);
    } else {
      fprintf(stderr, "%s: option '--%s' requires an argument\n", program_name, found->name);
    }
    return;
  }
  // The search starts past the leading `-', which is a mode flag and not an option. A rejected
  // letter that is in the list must have lacked its argument; one that is not there is unknown. A
  // colon is found too, but it is syntax, so it counts as unknown.
  const char *spec = letter > 0 ? strchr(short_options + 1, letter) : nullptr;
  if (spec && *spec != ':')
    fprintf(stderr, "%s: option requires an argument -- '%c'\n", program_name, letter);
  else
    fprintf(stderr, "%s: invalid option -- '%c'\n", program_name, letter);
}

// Must run before anything that prints a message, fault_handler included, as they all start with
// program_name. The name is kept as a pointer into argv[0], with its directory unless the libtool
// case below applies.
void set_program_name(const char *argv0) {
  if (!argv0) {
    fputs("A NULL argv[0] was passed through an exec system call.\n", stderr);
    abort();
  }
  const char *slash = strrchr(argv0, '/');
  const char *base = slash ? slash + 1 : argv0;
  // Libtool runs an uninstalled program from a .libs directory, perhaps with lt- before its name.
  // Both are dropped so that messages show the plain name: `/b/.libs/lt-qx' becomes `qx'. The
  // length test comes first because the comparison looks 7 bytes back from the base name.
  if (base - argv0 >= 7 && strncmp(base - 7, "/.libs/", 7) == 0) {
    argv0 = base;
    if (strncmp(base, "lt-", 3) == 0) argv0 = base + 3;
  }
  program_name = argv0;
}

// Used in the signal handler, where stdio must not be entered: the signal may have interrupted it
// halfway through an operation. The result is dropped, since there is nowhere left to report a
// failure.
void write_fd2(const char *s) {
  ssize_t r = write(STDERR_FILENO, s, strlen(s));
  (void)r;
}

// After the report the spill files are removed through the fatal-signal
// actions, since the process ends without running the at-exit handlers.
void fault_handler(int sig) {
  // A signal number of 0 returns to the caller with no report and without ending the process.
  if (sig == 0) return;
  write_fd2(program_name);
  write_fd2(": ");
  write_fd2(program_error_message);
  if (sig > 0 && sig < 46 && signal_message[sig]) {
    write_fd2(": ");
    write_fd2(signal_message[sig]);
  }
  write_fd2("\n");
  run_fatal_signal_actions();
  // Leaves with status 2 at once; exit would run the at-exit handlers and flush stdio buffers from
  // inside a signal handler.
  _exit(2);
}

// A nonzero status means a bad command line: one line goes to standard error and the long text is
// left out. Only status 0 prints the full help. Neither path returns, which the cases of qx_main
// that end in this call rely on.
[[noreturn]] void usage(int status) {
  if (status != 0) {
    fprintf(stderr, "Try `%s --help' for more information.\n", program_name);
    exit(status);
  }
  xprintf(
      "Usage: %s [OPTION]... [FILE]...\n"
      "Process macros in FILEs.  If no FILE or if FILE is `-', standard input\n"
      "is read.\n"
      "\n"
      "Mandatory or optional arguments to long options are mandatory or optional\n"
      "for short options too.\n"
      "\n"
      "Operation modes:\n"
      "      --help                   display this help and exit\n"
      "      --version                output version information and exit\n"
      "  -E, --fatal-warnings         once: warnings become errors, twice: stop\n"
      "                                 execution at first error\n"
      "  -i, --interactive            unbuffer output, ignore interrupts\n"
      "  -P, --prefix-builtins        force a `qx_' prefix to all builtins\n"
      "  -Q, --quiet, --silent        suppress some warnings for builtins\n"
      "      --warn-macro-sequence[=REGEXP]\n"
      "                               warn if macro definition matches REGEXP,\n"
      "                                 default %s\n"
      "\n",
      program_name, default_macro_sequence);
  // The nesting limit shown is the current one, not a fixed default: `qx -L 50 --help' prints 50,
  // and 0 appears when install_fault_handlers has lifted the limit. The hash size shown is plain
  // text and must be kept equal to the initial hash_table_size.
  xprintf(
      "Preprocessor features:\n"
      "  -D, --define=NAME[=VALUE]    define NAME as having VALUE, or empty\n"
      "  -I, --include=DIRECTORY      append DIRECTORY to include path\n"
      "  -s, --synclines              generate `#line NUM \"FILE\"' lines\n"
      "  -U, --undefine=NAME          undefine NAME\n"
      "\n"
      "Limits control:\n"
      "  -g, --vek                    override -G to re-enable VEK extensions\n"
      "  -G, --traditional            suppress all VEK extensions\n"
      "  -H, --hashsize=PRIME         set symbol lookup hash table size [509]\n"
      "  -L, --nesting-limit=NUMBER   change nesting limit, 0 for unlimited [%d]\n"
      "\n"
      "Frozen state files:\n"
      "  -F, --freeze-state=FILE      produce a frozen state on FILE at end\n"
      "  -R, --reload-state=FILE      reload a frozen state from FILE at start\n"
      "\n"
      "Dependency files:\n"
      "      --depfile=FILE           at the end of a successful run, write to FILE\n"
      "                                 a make rule naming every file read\n"
      "      --deptarget=NAME         name NAME as the rule's target (repeatable;\n"
      "                                 default: FILE without its `.d')\n"
      "      --phony-targets          add an empty rule for each file read\n"
      "      --output=FILE            write the output to FILE, replacing it only\n"
      "                                 when the run succeeds\n"
      "\n"
      "Safety:\n"
      "      --sandbox                run no commands, create no files, read only\n"
      "                                 beneath the include path\n"
      "      --max-time=SECONDS       end the run after SECONDS of processor time\n"
      "      --max-wall-time=SECONDS  end the run SECONDS after it started, even\n"
      "                                 while it waits\n"
      "      --max-memory=SIZE        end the run when it needs more than SIZE\n"
      "                                 of memory (K, M, G: KiB, MiB, GiB)\n"
      "      --max-output=SIZE        end the run when its output, diversions,\n"
      "                                 messages and traces grow beyond SIZE\n"
      "\n",
      nesting_limit);
  xprintf(
      "Debugging:\n"
      "  -d, --debug[=FLAGS]          set debug level (no FLAGS implies `aeq')\n"
      "      --debugfile[=FILE]       redirect debug and trace output to FILE\n"
      "                                 (default stderr, discard if empty string)\n"
      "  -l, --arglength=NUM          restrict macro tracing size\n"
      "  -t, --trace=NAME             trace NAME when it is defined\n"
      "      --profile[=FILE]         at the end, write to FILE (default stderr) a\n"
      "                                 table of the calls of every macro and their\n"
      "                                 times, or with FILE.folded folded stacks\n"
      "      --profile-format=FORMAT  `table' or `folded' (for flame graphs)\n"
      "      --time-trace=FILE        write a Chrome trace-event file of the calls\n"
      "                                 and the files read to FILE\n"
      "      --time-trace-granularity=MICROSECONDS\n"
      "                               leave shorter calls out of the trace [50]\n"
      "\n"
      "FLAGS is any of:\n"
      "  a   show actual arguments\n"
      "  c   show before collect, after collect and after call\n"
      "  e   show expansion\n"
      "  f   say current input file name\n"
      "  i   show changes in input files\n"
      "  l   say current input line number\n"
      "  p   show results of path searches\n"
      "  q   quote values as necessary, with a or e flag\n"
      "  t   trace for all macro calls, not only traceon'ed\n"
      "  x   add a unique macro call id, useful with c flag\n"
      "  V   shorthand for all of the above flags\n"
      "\n"
      "If defined, the environment variable `QXPATH' is a colon-separated list\n"
      "of directories included after any specified by `-I'.\n"
      "\n"
      "Exit status is 0 for success, 1 for failure, 63 for frozen file version\n"
      "mismatch, or whatever value was passed to the qxexit macro.\n");
  xprintf(
      "\n"
      "Report bugs to: %s\n"
      "qx home page: <https://qx.invalid/>\n"
      "General help using qx: run `qx --help' or read the qx(1) manual page.\n",
      QX_BUGREPORT);
  exit(0);
}

[[noreturn]] void version() {
  xprintf(
      "%s (qx) %s\n"
      "Copyright (C) 2026 the qx developers.\n"
      "License MIT: <https://opensource.org/licenses/MIT>.\n"
      "This is free software: you are free to change and redistribute it.\n"
      "There is NO WARRANTY, to the extent permitted by law.\n"
      "\n"
      "Written by the qx developers.\n",
      program_name, QX_VERSION);
  exit(0);
}

// Reads one input file to its end before returning, so definitions and options that come later on
// the command line do not affect it. A file that cannot be used sets retcode to 1 and is skipped;
// the run goes on with the next one.
void process_file(const char *name) {
  if (strcmp(name, "-") == 0) {
    // Reading the file the run is writing would feed its output back as input, so it is refused
    // before it is pushed.
    if (is_output_file(stdin)) {
      error(0, 0, "input file `%s' is output file", name);
      retcode = 1;
      return;
    }
    push_file(stdin, "stdin", false);
  } else {
    char *full = nullptr;
    FILE *fp = qx_path_search(name, &full);
    if (!fp) {
      error(0, errno, "cannot open `%s'", name);
      retcode = 1;
      return;
    }
    // The file was opened by the search but will not be pushed, so both the stream and the path
    // found must be released here.
    if (is_output_file(fp)) {
      error(0, 0, "input file `%s' is output file", name);
      retcode = 1;
      fclose(fp);
      free(full);
      return;
    }
    push_file(fp, full, true);
    free(full);
  }
  expand_input();
}

// Prepares everything the handler prints while allocation is still possible. It runs before the
// options are parsed, so a later -L overrides the nesting limit set at its end.
void install_fault_handlers() {
  static const int sigs[] = {SIGSEGV, SIGABRT, SIGILL, SIGFPE, SIGBUS};
  if (asprintf(&program_error_message, "internal error detected; please report this bug to <%s>",
               QX_BUGREPORT) < 0)
    xalloc_die();
  // The text is copied because strsignal may reuse its buffer on the next call.
  for (int s : sigs) signal_message[s] = xstrdup(strsignal(s));
  struct sigaction act;
  memset(&act, 0, sizeof act);
  sigemptyset(&act.sa_mask);
  // SA_RESETHAND restores the default action on entry, so a second fault of the same kind inside
  // the handler kills the process instead of entering the handler again. SA_NODEFER leaves the
  // signal unblocked meanwhile.
  act.sa_flags = SA_NODEFER | SA_RESETHAND;
  act.sa_handler = fault_handler;
  for (int s : sigs) sigaction(s, &act, nullptr);
  // When stack overflow can be caught and reported, the limit on nesting is lifted (0 is
  // unlimited). Otherwise the default of 1024 stays.
  if (c_stack_action(fault_handler) == 0) nesting_limit = 0;
}

// Reads as far as the digits go and reports no error: `12x' gives 12 and `x' gives 0. For -H a 0
// becomes 509, and for -L it means no limit.
int decimal(const char *s) {
  return static_cast<int>(strtol(s, nullptr, 10));
}

// What the command line gave a sandboxed run: the wall lets the process
// reach these and nothing else.
struct sandbox_grants {
  const char *frozen_to_read = nullptr;
  const char *frozen_to_write = nullptr;
  const char *depfile = nullptr;
  const char *debugfile = nullptr;
};

// Puts up the kernel's wall around the rest of the run.
void start_sandbox(const sandbox_grants &g, int argc, char **argv) {
  // Every path the run will read by name has to be in these rules before the wall goes up. The
  // include directories are complete by now, because qx_main calls include_env_init first. A `-'
  // needs no entry, since standard input is already open.
  wall_rules rules;
  rules.read_dirs.emplace_back(".");
  for (const std::string &dir : include_directories()) rules.read_dirs.push_back(dir);
  if (g.frozen_to_read) rules.read_files.emplace_back(g.frozen_to_read);
  for (const deferred_option &d : deferred) {
    if (d.code == 1 && strcmp(d.arg, "-") != 0) rules.read_files.emplace_back(d.arg);
  }
  // File names after a `--' are not in the deferred list; getopt_long leaves them in argv from
  // optind on.
  for (int i = optind; i < argc; i++)
    if (strcmp(argv[i], "-") != 0) rules.read_files.emplace_back(argv[i]);
  // Nothing is granted for writing: the files that replace others were
  // made before the supervisor forked, which puts them in place; the file
  // of -o is open already, the spill file (which has no name) and the
  // debug files are opened now.
  spill_open();
  // The deferred loop switches to these files only later, behind the wall, when they could no
  // longer be opened by name.
  for (const deferred_option &d : deferred)
    if (d.code == DEBUGFILE_OPTION && d.arg && *d.arg) debug_open_early(d.arg);
  sandbox_wall_test_options(rules);
  sandbox_wall_installed(kernel_wall_install(rules));
}

// A sandboxed run that replaces files leaves putting them in place to a
// supervisor outside its wall (lib/supervisor.h), which forks here: the
// files are made now, before the wall, and the sandboxed child from here
// on needs to create, rename, remove or truncate nothing by name.
void supervise_sandboxed_run(const char *frozen, const char *depfile) {
  // Static, because the entries of files keep pointers into these strings, which must stay valid
  // after this function returns.
  static std::string messages[2];
  // Room for the three files a run can replace: frozen state, dependency file and output. Only the
  // first is created in this function; qx_main calls output_file_open and depfile_open beforehand.
  supervised_file files[3];
  int n = 0;
  if (frozen) {
    // A failure is reported where the state is written, as without the
    // sandbox.
    replace_file_create(frozen, replace_may_write_in_place);
    files[n++] = {frozen, "unable to create frozen state"};
  }
  if (depfile) {
    messages[0] = std::string("cannot write dependency file `") + depfile + "'";
    files[n++] = {depfile, messages[0].c_str()};
  }
  if (const char *output = output_file_name()) {
    messages[1] = std::string("cannot write output file `") + output + "'";
    files[n++] = {output, messages[1].c_str()};
  }
  // With nothing to put in place no supervisor is needed, and the run goes on in the process it
  // started in.
  if (n > 0) supervise(files, n);
}

}  // namespace

// Start-up order matters throughout: parse the options, open the files to be written, fork the
// supervisor, start the profiler and limits, initialise the units, put up the wall, load the
// builtins or a frozen state, and only then act on the deferred options and read input. It ends in
// exit and does not return.
int qx_main(int argc, char **argv) {
  // A run keeps most of what it allocates (definitions) to its end.
  tune_allocator();
  set_program_name(argv[0]);
  retcode = 0;
  atexit(close_stdin);
  include_init();
  debug_init();
  install_fault_handlers();
  // A failing operator new then ends the run through xalloc_die, the same way other failed
  // allocations here do.
  std::set_new_handler(xalloc_die);
  // A buffer of our own: the C library takes the size alone as a hint
  // (glibc writes 4 KiB at a time, musl keeps 1 KiB).
  static char stdout_buffer[1 << 16];
  // Must come before the first output to stdout. The buffer of 65536 bytes is static, so it is
  // still there for the flush at exit. A terminal keeps the library's own buffering.
  if (!isatty(STDOUT_FILENO)) setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);

  bool interactive = false;
  const char *frozen_file_to_read = nullptr;
  const char *frozen_file_to_write = nullptr;
  const char *debugfile = nullptr;
  const char *macro_sequence = "";
  sandbox_grants grants;
  int optchar;
  int longindex = -1;
  // Silences the parser's own messages; option_complaint words them instead.
  opterr = 0;
  for (;;) {
    // Remembered before the call, since getopt_long may move optind past the argument it rejects,
    // and the complaint must quote that argument.
    int at = optind;
    optchar = getopt_long(argc, argv, short_options, long_options, &longindex);
    if (optchar == -1) break;
    switch (optchar) {
      default:
        if (optchar == '?') option_complaint(at < argc ? argv[at] : nullptr, optopt);
        usage(1);
      case 'B':
      case 'S':
      case 'T':
        error(0, 0, "warning: `qx -%c' may be removed in a future release", optchar);
        break;
      case 'N':
      case DIVERSIONS_OPTION:
        error(0, 0, "warning: `qx %s' is deprecated", optchar == 'N' ? "-N" : "--diversions");
        break;
      case 'D':
      case 'U':
      case 's':
      case 't':
      case 1:
      case DEBUGFILE_OPTION:
        // These need the symbol table, the builtins or the input units, none of which is ready
        // yet. Keeping them in order preserves their position relative to the file names.
        deferred.push_back({optchar, optarg});
        break;
      case 'E':
        // The first -E sets fatal_warnings; a second one sets warning_status to 1, the status
        // later passed to qx_error.
        if (!fatal_warnings)
          fatal_warnings = true;
        else
          warning_status = 1;
        break;
      case 'F':
        frozen_file_to_write = optarg;
        break;
      case 'G':
        no_vek_extensions = 1;
        break;
      case 'g':
        no_vek_extensions = 0;
        break;
      case 'H':
        hash_table_size = static_cast<unsigned>(decimal(optarg));
        if (hash_table_size == 0) hash_table_size = 509;
        break;
      case 'I':
        add_include_directory(optarg);
        break;
      case 'L':
        nesting_limit = decimal(optarg);
        break;
      case 'P':
        prefix_all_builtins = 1;
        break;
      case 'Q':
        suppress_warnings = 1;
        break;
      case 'R':
        frozen_file_to_read = optarg;
        break;
      case 'd':
        // Replaces the whole level, so the last -d wins. Bad flags are reported, the level falls
        // back to 0 and the run continues.
        debug_level = debug_decode(optarg);
        if (debug_level < 0) {
          error(0, 0, "bad debug flags: `%s'", optarg);
          debug_level = 0;
        }
        break;
      case 'e':
        error(0, 0, "%s", "warning: `qx -e' is deprecated, use `-i' instead");
        interactive = true;
        break;
      case 'i':
        interactive = true;
        break;
      case 'l':
        max_debug_argument_length = decimal(optarg);
        if (max_debug_argument_length <= 0) max_debug_argument_length = 0;
        break;
      case 'o':
        debugfile = optarg;
        break;
      case WARN_MACRO_SEQUENCE_OPTION:
        macro_sequence = optarg;
        break;
      case HELP_OPTION:
        usage(0);
      case VERSION_OPTION:
        version();
      case DEPFILE_OPTION:
        // Recorded twice: for the dependency file unit, and for supervise_sandboxed_run, which has
        // to put the file in place.
        grants.depfile = optarg;
        depfile_set_file(optarg);
        break;
      case DEPTARGET_OPTION:
        depfile_add_target(optarg);
        break;
      case PHONY_TARGETS_OPTION:
        depfile_set_phony(true);
        break;
      case OUTPUT_OPTION:
        output_file_set(optarg);
        break;
      case SANDBOX_OPTION:
        // Only a flag here. What it brings about is done after the loop, so --sandbox works the
        // same wherever it stands among the options.
        sandbox_mode = true;
        break;
      case MAX_TIME_OPTION:
      case MAX_MEMORY_OPTION:
      case MAX_OUTPUT_OPTION:
      case MAX_WALL_TIME_OPTION: {
        static const char kinds[] = {'t', 'm', 'o', 'w'};
        static const char *const names[] = {"--max-time", "--max-memory", "--max-output",
                                            "--max-wall-time"};
        // The offset in the enum picks both the kind and the name: MAX_OUTPUT_OPTION is 2 past
        // MAX_TIME_OPTION, giving 'o' and "--max-output". A new limit must be added to the enum
        // and both tables at the same place.
        int k = optchar - MAX_TIME_OPTION;
        if (!limit_option(kinds[k], optarg)) {
          error(0, 0, "invalid value `%s' for %s", optarg, names[k]);
          usage(1);
        }
        break;
      }
      case PROFILE_OPTION:
      case PROFILE_FORMAT_OPTION:
      case TIME_TRACE_OPTION:
      case TIME_TRACE_GRANULARITY_OPTION: {
        static const char kinds[] = {'p', 'f', 't', 'g'};
        static const char *const names[] = {"--profile", "--profile-format", "--time-trace",
                                            "--time-trace-granularity"};
        // Same scheme as for the limits: TIME_TRACE_OPTION is 2 past PROFILE_OPTION and gives 't'.
        int k = optchar - PROFILE_OPTION;
        if (!profile_option(kinds[k], optarg)) {
          error(0, 0, "invalid value `%s' for %s", optarg, names[k]);
          usage(1);
        }
        break;
      }
    }
    longindex = -1;
  }
  // A sandboxed run keeps none of the files its parent left open, before
  // it opens any of its own: the input can reach no file through them.
  if (sandbox_mode) close_inherited_descriptors();
  // Nor can its text steer the terminal through standard error.
  escape_stderr_controls = sandbox_mode;
  const char *output_name = output_file_name();
  if (output_name && !*output_name) {
    error(0, 0, "%s", "empty file name for `--output'");
    usage(1);
  }
  // Option errors are settled before any file is opened, so a bad command line leaves existing
  // files alone.
  if (!depfile_check_options(output_name)) usage(1);
  // The files the run writes are opened from here on; under --sandbox all
  // of them before the supervisor forks (those it puts in place) or in the
  // child before its wall goes up.
  output_file_open();
  depfile_open();
  if (sandbox_mode) {
    // Interrupts are ignored by the supervisor too.
    if (interactive) signal(SIGINT, SIG_IGN);
    supervise_sandboxed_run(frozen_file_to_write, grants.depfile);
  }
  // The profiler's files are opened by the run itself (under --sandbox by
  // the child of the supervisor, which never writes them), before the wall.
  profile_start();
  // After the fork, so under a supervisor the limits are applied in the child that does the work.
  limits_apply();

  // The file of -o is in effect from here on, whatever its position on the command line, while
  // --debugfile waits its turn in the deferred list. The last -o wins.
  if (debugfile && !debug_set_output(debugfile))
    qx_error(warning_status, errno, "cannot set debug file `%s'", debugfile);

  input_init();
  output_init();
  symtab_init();
  set_macro_sequence(macro_sequence);
  // Called after the option loop so that the directories from the environment come after those
  // given with -I.
  include_env_init();
  if (sandbox_mode) {
    // Has to happen while the wall is still down.
    include_open_directories();
    grants.frozen_to_read = frozen_file_to_read;
    grants.frozen_to_write = frozen_file_to_write;
    grants.debugfile = debugfile;
    start_sandbox(grants, argc, argv);
  }
  // A frozen state takes the place of installing the builtins. Either way the deferred -D, -U and
  // -t come afterwards and act on the resulting table.
  if (frozen_file_to_read) {
    if (debug_level & debug_profile) profile_frozen_begin(frozen_file_to_read, false);
    reload_frozen_state(frozen_file_to_read);
    if (debug_level & debug_profile) profile_frozen_end();
  } else {
    builtin_init();
  }

  if (interactive) {
    signal(SIGINT, SIG_IGN);
    setvbuf(stdout, nullptr, _IONBF, 0);
    output_buffering_changed();
  } else {
    output_claim_stdout();
  }

  bool file_seen = false;
  // Carries out the actions strictly from left to right. With `qx a -s b', a is read without sync
  // lines and b with them.
  for (const deferred_option &d : deferred) {
    switch (d.code) {
      case 1:
        file_seen = true;
        process_file(d.arg);
        break;
      case 'D': {
        // A copy, because the `=' is overwritten to end the name. Only the first `=' splits:
        // `X=a=b' defines X as `a=b'. Without one the value is null with length 0.
        char *copy = xstrdup(d.arg);
        char *eq = strchr(copy, '=');
        if (eq) *eq++ = '\0';
        define_user_macro(copy, eq, eq ? strlen(eq) : 0, lookup_insert);
        free(copy);
        break;
      }
      case 'U':
        lookup_symbol(d.arg, lookup_delete);
        break;
      case 's':
        sync_output = 1;
        break;
      case 't':
        // Inserts the name if need be, so a macro can be marked for tracing before the input
        // defines it.
        lookup_symbol(d.arg, lookup_insert)->traced = true;
        break;
      case DEBUGFILE_OPTION:
        if (!debug_set_output(d.arg))
          qx_error(warning_status, errno, "cannot set debug file `%s'", d.arg);
        break;
      default:
        qx_error(0, 0, "%s", "INTERNAL ERROR: bad code in deferred arguments");
        // Raises SIGABRT, so the run ends through fault_handler with its report and status 2.
        abort();
    }
  }
  deferred.clear();

  // Standard input is read only if no file was named at all: file_seen covers names among the
  // options, optind those after a `--'. Thus `qx -DX' reads standard input, while `qx a' and `qx
  // -- a' do not.
  if (optind == argc && !file_seen)
    process_file("-");
  else
    for (; optind < argc; optind++) process_file(argv[optind]);

  while (pop_wrapup()) expand_input();

  // Waits until the wrapped-up text has been expanded, so its traces still go to the chosen debug
  // file.
  debug_set_output(nullptr);
  if (frozen_file_to_write) {
    if (debug_level & debug_profile) profile_frozen_begin(frozen_file_to_write, true);
    produce_frozen_state(frozen_file_to_write);
    if (debug_level & debug_profile) profile_frozen_end();
  } else {
    // Back to diversion 0 first, so that the pending diversions are brought into the main output.
    // With -F this step is left out and the state is written instead.
    make_diversion(0);
    undivert_all();
  }
  output_exit();
  free_macro_sequence();
  // Comes before the exit status is settled, because a report that cannot be written must still
  // make the run fail.
  profile_finish();
  // finish_run turns retcode into the final status; exit then runs close_stdin and flushes the
  // streams.
  exit(finish_run(retcode));
}
