// Debug flags, the debug stream and the trace lines of macro calls.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common.h"

struct symbol;

enum debug_flag {
  debug_trace_args = 0x001,       // a
  debug_trace_expansion = 0x002,  // e
  debug_trace_quote = 0x004,      // q
  debug_trace_all = 0x008,        // t
  debug_trace_line = 0x010,       // l
  debug_trace_file = 0x020,       // f
  debug_trace_path = 0x040,       // p
  debug_trace_call = 0x080,       // c
  debug_trace_input = 0x100,      // i
  debug_trace_callid = 0x200,     // x
  debug_trace_verbose = 0x3ff,    // V
  debug_trace_default = 0x007,    // aeq
  // Not a letter: set for the whole run while the profiler records calls
  // (profile.h), so that the one test of the call path for tracing also
  // sends a profiled call to the path with the profiler's hooks.  The
  // debugmode builtin keeps it.
  debug_profile = 0x400,
};

extern FILE *debug;

void debug_init();
int debug_decode(const char *text);
bool debug_set_output(const char *name);
// Opens the debug file `name` now, for a later debug_set_output(name) to
// use (a sandboxed run opens no file by name once its wall is up); a
// failure is kept for that call to report.
void debug_open_early(const char *name);
void debug_flush_files();
void debug_message_prefix();
void trace_prepre(const char *name, uint64_t id);
void trace_pre(const char *name, uint64_t id, int argc, token_value **argv);
void trace_post(const char *name, uint64_t id, int argc, const char *expansion);
void set_trace(symbol *sym, void *data);
