// The builtins of input control and tracing: dnl, changequote, changecom,
// qxwrap, qxexit, errprint, traceon, traceoff, debugmode, debugfile and
// the location macros __file__, __line__ and __program__.
#include "builtins.h"

#include "../../lib/error.h"
#include "../../lib/obstack.h"
#include "../common.h"
#include "../messages.h"
#include "../input.h"
#include "../symtab.h"
#include "../builtin.h"
#include "../macro_body.h"
#include "../number_text.h"
#include "../debug.h"
#include "../output_file.h"
#include "../safety.h"
#include "../profile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// An unusable status becomes 1, so a bad argument cannot pass for success. The order counts: debug
// output and the profile are finished first, because they may still change how the run ends.
void qx_qxexit(obstack *, int argc, token_value **argv) {
  // The result can be ignored: argc counts the macro name, so the minimum of 1 holds, and an
  // excess argument only draws a warning.
  bad_argc(argv[0], argc, 1, 2);
  int status = 0;
  // An empty argument is not a failure here: numeric_arg warns, stores 0 and returns true.
  if (argc >= 2 && !numeric_arg(argv[0], arg_text(argv, 1), &status)) status = 1;
  // Exit statuses keep only 8 bits, so 256 would otherwise reach the parent process as 0.
  if (status < 0 || status > 255) {
    qx_error(warning_status, 0, "exit status out of range: `%d'", status);
    status = 1;
  }
  debug_set_output(nullptr);
  debug_flush_files();
  // The profile is written now, so that a failure to write it fails the run.
  profile_finish();
  // A nonzero status given by the template wins over retcode, which only replaces a 0.
  if (status == 0 && retcode) status = retcode;
  if (status) exit_failure = status;
  exit(finish_run(status));
}

void qx_errprint(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 0)) return;
  dump_args(obs, argc, argv, " ", false);
  // Measured before the terminating NUL is added, so the NUL is not written out.
  size_t len = obstack_object_size(obs);
  obstack_1grow(obs, '\0');
  // Finishing the object takes the text off `obs`, so the call expands to nothing.
  char *text = static_cast<char *>(obstack_finish(obs));
  std::string shown;
  // `len` goes in by address and may change; the charge and the write below both use the length of
  // the text as shown.
  const char *out = stderr_text(text, &len, &shown);
  if (stream_charge) stream_charge(stderr, len);
  debug_flush_files();
  fwrite(out, 1, len, stderr);
  fflush(stderr);
}

// ---------------------------------------------------------------- tracing

void qx_traceon(obstack *, int argc, token_value **argv) {
  if (argc == 1) {
    hack_all_symbols(set_trace, argv);
    return;
  }
  for (int i = 1; i < argc; i++) {
    const char *name = arg_text(argv, i);
    symbol *s = lookup_symbol(name, lookup_find);
    // A name without a record gets one, so that a macro can be traced before it is defined.
    if (!s) s = lookup_symbol(name, lookup_insert);
    set_trace(s, argv);
  }
}

void qx_traceoff(obstack *, int argc, token_value **argv) {
  if (argc == 1) {
    hack_all_symbols(set_trace, nullptr);
    return;
  }
  for (int i = 1; i < argc; i++) {
    // Only looked up, unlike in traceon: a name without a record has no trace mark to clear.
    symbol *s = lookup_symbol(arg_text(argv, i), lookup_find);
    if (s) set_trace(s, nullptr);
  }
}

void qx_debugmode(obstack *, int argc, token_value **argv) {
  bad_argc(argv[0], argc, 1, 2);
  if (argc == 1) {
    debug_level &= debug_profile;
    return;
  }
  const char *text = arg_text(argv, 1);
  int level;
  if (text[0] == '+' || text[0] == '-') {
    level = debug_decode(text + 1);
    // With debug_level 3 and decoded flags 6, `+` gives 7 and `-` gives 1. A negative result must
    // skip this step: for `-`, ~(-1) is 0, so bad flags would clear the level instead of being
    // reported.
    if (level >= 0) level = text[0] == '+' ? (debug_level | level) : (debug_level & ~level);
  } else {
    level = debug_decode(text);
  }
  // Bad flags leave debug_level as it was. Otherwise the profile bit, if on, is carried over, so
  // no template can switch profiling off halfway.
  if (level < 0)
    qx_error(warning_status, 0, "Debugmode: bad debug flags: `%s'", text);
  else
    debug_level = level | (debug_level & debug_profile);
}

void qx_debugfile(obstack *, int argc, token_value **argv) {
  bad_argc(argv[0], argc, 1, 2);
  if (argc == 1) {
    debug_set_output(nullptr);
  } else if (arg_len(argv, 1) != 0 && sandbox_refuses(argv[0]->text, "debugfile")) {
    // A file name is the one thing refused: standard error and discarding
    // open nothing.
  } else if (!debug_set_output(arg_text(argv, 1))) {
    qx_error(warning_status, errno, "cannot set debug file `%s'", arg_text(argv, 1));
  }
}

// ---------------------------------------------------------------- input control

void qx_dnl(obstack *, int argc, token_value **argv) {
  // Arguments only cause a warning; the line is skipped all the same.
  if (bad_argc(argv[0], argc, 1, 1)) return;
  skip_line();
}

void qx_changequote(obstack *, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 1, 3)) return;
  // An omitted argument is passed as null and an empty one as an empty text, so set_quotes can
  // tell them apart.
  set_quotes(argc >= 2 ? arg_text(argv, 1) : nullptr, argc >= 3 ? arg_text(argv, 2) : nullptr);
}

void qx_changecom(obstack *, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 1, 3)) return;
  set_comment(argc >= 2 ? arg_text(argv, 1) : nullptr, argc >= 3 ? arg_text(argv, 2) : nullptr);
}

void qx_qxwrap(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 0)) return;
  // For `qxwrap(a,b)` this saves `a` without the extensions and `a b` with them.
  if (no_vek_extensions)
    obstack_grow(obs, arg_text(argv, 1), arg_len(argv, 1));
  else
    dump_args(obs, argc, argv, " ", false);
  // push_wrapup is given no length, so the text needs its NUL.
  obstack_1grow(obs, '\0');
  push_wrapup(static_cast<char *>(obstack_finish(obs)));
}

namespace {

// Uses the quotes in force at the time of the call, so after a changequote the result still reads
// as quoted text and names inside it are not expanded.
void shipout_quoted(obstack *obs, const char *text) {
  obstack_grow(obs, lquote.string, lquote.length);
  obstack_str_grow(obs, text);
  obstack_grow(obs, rquote.string, rquote.length);
}

}  // namespace

void qx___file__(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 1, 1)) return;
  shipout_quoted(obs, current_file);
}

void qx___line__(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 1, 1)) return;
  shipout_int(obs, current_line);
}

void qx___program__(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 1, 1)) return;
  shipout_quoted(obs, program_name);
}

// name, extension, builtin args, needs parens, handler; a null name ends
// the part.
const builtin input_control_builtins[] = {
    {"__file__", true, false, false, qx___file__},
    {"__line__", true, false, false, qx___line__},
    {"__program__", true, false, false, qx___program__},
    {"changecom", false, false, false, qx_changecom},
    {"changequote", false, false, false, qx_changequote},
    {"debugmode", true, false, false, qx_debugmode},
    {"debugfile", true, false, false, qx_debugfile},
    {"dnl", false, false, false, qx_dnl},
    {"errprint", false, false, true, qx_errprint},
    {"qxexit", false, false, false, qx_qxexit},
    {"qxwrap", false, false, true, qx_qxwrap},
    {"traceoff", false, false, false, qx_traceoff},
    {"traceon", false, false, false, qx_traceon},
    {nullptr, false, false, false, nullptr},
};
