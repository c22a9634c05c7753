// The text of numbers: signed 32-bit values written in radixes 2 to 36,
// for the builtins, the sync lines of the output and the trace lines.
#pragma once

#include <cstdint>

struct obstack;

// The digits of numbers in radixes up to 36.
extern const char digits[];

// The text of `value` in `radix` (2 to 36), lower-case letters above 9, in
// a static buffer valid until the next call.
const char *ntoa(int32_t value, int radix);
// Appends the decimal text of `value` to `obs`.
void shipout_int(obstack *obs, int value);
