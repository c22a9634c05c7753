// The safety options: --sandbox, under which the input can neither run a
// program nor touch a file that the command line did not give it, and the
// limits on processor time, wall-clock time, memory and output.
#pragma once

extern bool sandbox_mode;  // --sandbox

// Whether the builtins themselves refuse what the sandbox forbids: true
// under --sandbox, except in the test build that shows the kernel's wall
// holding alone.
bool sandbox_checks();

struct wall_rules;
struct wall_result;
// Called with the wall about to be put up; the test build sets there what
// its environment asks for (QX_WALL_CHECKS, QX_WALL_NO_LANDLOCK,
// QX_WALL_REPORT).
void sandbox_wall_test_options(wall_rules &rules);
// Called with what the kernel's wall put up; the test build without the
// checks of the program's own tells it on standard error, so that its
// tests know what to expect of the kernel.
void sandbox_wall_installed(const wall_result &wall);

// Under the sandbox: warns that the builtin `builtin`, called as `name`
// (its own name, or another that a definition or a frozen file gave it),
// is not allowed, makes the run fail and returns true.  False otherwise.
bool sandbox_refuses(const char *name, const char *builtin);

// The limit options: `kind` is 't' (--max-time), 'w' (--max-wall-time),
// 'm' (--max-memory) or 'o' (--max-output).  False when the value is not a
// positive number with an optional K, M or G (for times, seconds without a
// suffix).
bool limit_option(int kind, const char *value);
// Puts the limits given into force; before any input is read.
void limits_apply();
