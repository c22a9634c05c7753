// The expansion of a text macro's body: its references to the arguments
// ($0 to $N, $#, $* and $@) replaced by what they stand for, and the
// writing of argument lists that $* and $@ share with builtins.
#pragma once

#include "common.h"

struct obstack;
struct symbol;

// Appends the expansion of the body of the text macro `sym` called with
// `argc` arguments (the name counted) in `argv`.
void expand_user_macro(obstack *obs, symbol *sym, int argc, token_value **argv);
// Appends arguments 1 to argc - 1, joined by `sep`, each in the current
// quotes when `quoted`; a builtin reference is empty text.
void dump_args(obstack *obs, int argc, token_value **argv, const char *sep, bool quoted);
