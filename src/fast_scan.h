// The fast paths of the expansion loop (fast_scan.cpp): what the loop of
// macro.cpp tries before it reads a token the plain way.  Each function
// gives what the token-by-token engine gives for the same input.
//
// The two units call each other: macro.cpp tries these paths first, and a
// scan here that meets a call hands it to expand_macro, unless it can make
// the call directly.  They are one engine, cut so that macro.cpp can be
// read on its own as the token-by-token engine.  The plain build
// (QX_PLAIN_ENGINE) compiles without fast_scan.cpp: the functions below are
// then stubs that take no fast path, and the loop never calls them.
#pragma once

#include <cstddef>

#include "common.h"

struct obstack;
struct symbol;

#if !defined(QX_PLAIN_ENGINE)

// Ships plain text at top level straight from the top source, and calls
// the macros it meets, until the scanner is needed.
void ship_plain_runs();
// Collects the arguments of a call of `sym`, whose name was just read, as
// the token-by-token collection of macro.cpp does (their values in `obs`,
// pointers to them on `argv_stack`, `*marked` telling whether some argument
// holds markers), taking plain text, quoted strings and forwarded
// arguments straight from the input where it can.  Returns the argument
// vector instead when the whole list was one forwarded reference whose
// arguments lie together: a slice of its block, the name in the slot before
// it, the count in `*argc` (the caller puts back the slot's value, left in
// `*saved`).
token_value **fast_collect_arguments(symbol *sym, obstack *obs, obstack *argv_stack, int *argc,
                                     token_value **saved, bool *marked);
// Writes the expansion under construction in `expansion` straight to the
// output and drops it, when reading it back at top level would ship it as
// it is.  False when it must be read back.
bool ship_expansion(obstack *expansion);
// Keeps the expansion written at `start` of the argument in `obs` there
// when it reads back as plain text inside the argument; otherwise moves it
// into pushed input.
void keep_in_argument(obstack *obs, size_t start);
// The argument arenas of calls nested in an argument being collected: one
// for each level, kept for the run; released to `mark` when their call
// ends, and freed at the end of the input.
obstack *acquire_nested_args();
void release_nested_args(obstack *obs, void *mark);
void free_nested_args();

#else

inline void ship_plain_runs() {}
inline token_value **fast_collect_arguments(symbol *, obstack *, obstack *, int *, token_value **,
                                            bool *) {
  return nullptr;
}
inline bool ship_expansion(obstack *) {
  return false;
}
inline void keep_in_argument(obstack *, size_t) {}
inline obstack *acquire_nested_args() {
  return nullptr;
}
inline void release_nested_args(obstack *, void *) {}
inline void free_nested_args() {}

#endif
