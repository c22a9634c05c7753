// The expansion loop: reads tokens, recognises macro calls, collects and
// expands their arguments and calls the macro, whose expansion is read
// again as input.
#pragma once

#include "common.h"

struct obstack;
struct symbol;

extern int expansion_level;

void expand_input();
void call_macro(symbol *sym, int argc, token_value **argv, obstack *expansion);
