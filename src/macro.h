// The expansion loop: reads tokens, recognises macro calls, collects and
// expands their arguments and calls the macro, whose expansion is read
// again as input.
#pragma once

#include <cstdint>

#include "../lib/obstack.h"
#include "common.h"
#include "symtab.h"

extern int expansion_level;

void expand_input();
void call_macro(symbol *sym, int argc, token_value **argv, obstack *expansion);

// For the fast paths of fast_scan.cpp, which make calls of their own.
// The number of the last call, for the trace lines: a 64-bit count, which
// no run wraps.
extern uint64_t macro_call_id;
// Collects the arguments of the call of `sym` whose name was just read
// and calls it.  Its expansion is pushed as input, or, with a `sink` (the
// argument being collected, for a numeric builtin), written there when it
// reads back as plain text there.
void expand_macro(symbol *sym, obstack *sink);
// Reads the next token of the argument being collected in `obs` (begun at
// `file`:`line`, at parenthesis depth `*depth`, its leading blanks dropped
// while `*skipping`) and appends its expansion.  True when the token ended
// the argument, which is then finished in `*argp`; `*more` then tells
// whether an argument follows.
bool argument_token(obstack *obs, token_value *argp, int *depth, bool *skipping, const char *file,
                    int line, bool *more);

// Ends the argument collected in `obs` as the value `*argp`, unless that
// is already a builtin reference.
inline void finish_argument(obstack *obs, token_value *argp) {
  size_t len = obstack_object_size(obs);
  obstack_1grow(obs, '\0');
  char *text = static_cast<char *>(obstack_finish(obs));
  if (argp->kind == value_void) {
    argp->kind = value_text;
    argp->text = text;
    argp->len = len;
  } else {
    argp->marked = false;
  }
}

// Pushes a pointer to the argument value `p` onto `argv_stack`.
inline void push_arg_pointer(obstack *argv_stack, token_value *p) {
  if (obstack_room(argv_stack) < sizeof p) obstack_newchunk(argv_stack, sizeof p);
  *reinterpret_cast<token_value **>(obstack_next_free(argv_stack)) = p;
  obstack_blank_fast(argv_stack, sizeof p);
}

// Pushes a copy of `v`, made in `obs`, as an argument of the call.
inline void push_arg(obstack *obs, obstack *argv_stack, const token_value &v) {
  auto *p = static_cast<token_value *>(obstack_alloc(obs, sizeof v));
  *p = v;
  push_arg_pointer(argv_stack, p);
}

// Pushes the name of the call of `sym`, its argument 0.
inline void push_name(obstack *obs, obstack *argv_stack, const symbol *sym) {
  token_value name;
  name.kind = value_text;
  name.text = sym->name;
  name.len = sym->name_len;
  push_arg(obs, argv_stack, name);
}

// Pushes the collected argument `arg` of the call of `sym`: a builtin
// reference becomes empty text unless `sym` takes them.
inline void push_argument(obstack *obs, obstack *argv_stack, const symbol *sym, token_value arg) {
  if (!sym->builtin_args && arg.kind == value_builtin) {
    arg.kind = value_text;
    arg.text = "";
    arg.len = 0;
  }
  push_arg(obs, argv_stack, arg);
}
