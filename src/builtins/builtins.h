// The parts of the builtin table, one per theme file in this folder; the
// registry in builtin.cpp puts them together.  Each part is ended by a
// record with a null name.
#pragma once

#include "../builtin.h"

extern const builtin definition_builtins[];     // definitions.cpp
extern const builtin conditional_builtins[];    // conditionals.cpp
extern const builtin arithmetic_builtins[];     // arithmetic.cpp
extern const builtin text_builtins[];           // text.cpp
extern const builtin file_builtins[];           // files.cpp
extern const builtin shell_builtins[];          // shell.cpp
extern const builtin input_control_builtins[];  // input_control.cpp
