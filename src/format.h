// The format engine of `format': printf-style conversions of the macro
// arguments.
#pragma once

#include "common.h"

struct obstack;

void expand_format(obstack *obs, int argc, token_value **argv);
