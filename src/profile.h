// The profiler: where a run spends its time.  --profile writes a table of
// every definition called (calls, inclusive and self time, bytes of
// arguments and expansion, deepest nesting, where it was defined) or the
// folded stacks that flame-graph tools read; --time-trace writes a Chrome
// trace-event file of the calls and the files read, as clang's
// -ftime-trace does.
//
// The call path pays nothing while no profiling option is given: the
// profiler sets the flag debug_profile in debug_level, which the call path
// tests together with the flags of tracing, and only a profiled call goes
// to the hooks below.  The report is written whatever ends the run: at
// exit, and from the fatal-signal layer's clean-up (a signal, the limit on
// processor time), where only what is safe in a signal handler runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common.h"

struct symbol;

// The options: `kind` is 'p' (--profile, `value` the file or null for
// standard error), 'f' (--profile-format), 't' (--time-trace) or 'g'
// (--time-trace-granularity).  False when the value is not one the option
// takes.
bool profile_option(int kind, const char *value);
// Opens the files asked for and starts the profiler; after the options,
// before anything is defined or read.  Nothing when no option was given.
void profile_start();
// Writes the reports at the normal end of the run; a file that could not
// be written makes the run fail.
void profile_finish();

// What a profiled call tells the profiler when it ends: its arguments
// (element 0 the name; the texts of a call made in place need not end in
// a NUL byte) and the bytes of its expansion.
struct profile_call {
  int argc = 0;
  token_value *const *argv = nullptr;
  size_t expansion = 0;
  // The expansion is the text at `expansion_text` and holds
  // forwarded-argument markers; its length counts the text they stand for.
  const char *expansion_text = nullptr;
};

// A call of `sym` begins: its name was just read, at `current_file` and
// `current_line`.
void profile_call_begin(const symbol *sym);
// The call begun last ends.
void profile_call_end(const profile_call &call);

// A new definition of `sym`, made at `current_file` and `current_line`.
void profile_definition(const symbol *sym);

// An input file `source` named `name` is pushed / popped.  The frozen
// state read with -R and written with -F is a file event of its own.
void profile_file_pushed(const void *source, const char *name);
void profile_file_popped(const void *source);
void profile_frozen_begin(const char *name, bool writing);
void profile_frozen_end();
